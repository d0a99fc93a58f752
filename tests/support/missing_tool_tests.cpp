// What a test does when a tool or app it needs is missing, and how an app
// is found installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "support/missing_tool.h"
#include "support/real_apps.h"
#include "support/temp_dir.h"

namespace {
namespace vt = varnhold::testing;
using vt::WhenMissing;

struct DecisionCase {
    const char* name;
    bool ci, listed, present;
    WhenMissing want;
};

class MissingTool : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(MissingTool, RunsSkipsOrFails) {
    const auto& c = GetParam();
    EXPECT_EQ(vt::whenMissing(c.present, c.ci, c.listed), c.want);
}

// All eight combinations of the three flags; the one that fails is CI, listed and absent. Each
// row's name becomes the last part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Decisions, MissingTool,
    ::testing::Values(DecisionCase{"ci_listed_present", true, true, true, WhenMissing::run},
                      DecisionCase{"ci_listed_absent", true, true, false, WhenMissing::fail},
                      DecisionCase{"ci_unlisted_present", true, false, true, WhenMissing::run},
                      DecisionCase{"ci_unlisted_absent", true, false, false, WhenMissing::skip},
                      DecisionCase{"local_listed_present", false, true, true, WhenMissing::run},
                      DecisionCase{"local_listed_absent", false, true, false, WhenMissing::skip},
                      DecisionCase{"local_unlisted_present", false, false, true, WhenMissing::run},
                      DecisionCase{"local_unlisted_absent", false, false, false,
                                   WhenMissing::skip}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MissingTool, ACiRunIsCiSetToTrue) {
    const struct {
        std::optional<std::string> value;
        bool ci;
    } cases[] = {{std::nullopt, false}, {"", false},      {"true", true},
                 {"1", true},           {"false", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(vt::ciRun(c.value), c.ci);
    }
}

TEST(MissingTool, PackageListsSkipCommentsAndBlankLines) {
    // The text holds each form the parser must cope with: a whole-line comment, a blank line, an
    // indented name with a trailing comment, and a '#' with no space after it. Names come back in
    // file order.
    EXPECT_EQ(vt::listedPackages("# tests\nxvfb\n\n  openbox  # the window manager\n#sway\n"),
              (std::vector<std::string>{"xvfb", "openbox"}));
}

// Reads the real lists under scripts, so dropping xvfb from them or adding gedit fails here until
// this table is changed too.
TEST(MissingTool, TheInstallListsNameWhatCiInstalls) {
    const struct {
        const char* package;
        bool listed;
    } cases[] = {{"xvfb", true},        {"openbox", true}, {"kwin-wayland", true},
                 {"gnome-shell", true}, {"gedit", false},  {"real-desktop", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        EXPECT_EQ(vt::listedForInstall(c.package), c.listed);
    }
}

// A command of that name on PATH is not the app: an alternative may stand
// there for another one.
TEST(RealApps, ACommandOnPathIsNotAnInstalledApp) {
    vt::TempDir bin;
    // realApp has no row for this made-up name, so installed looks for a package or desktop entry
    // called just that, and the file on PATH must not count as either.
    const auto fake = bin.write("varnhold-absent-editor", "#!/bin/sh\nexit 0\n");
    ::chmod(fake.c_str(), 0755);
    const char* was = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. The old directories stay
    // behind the new one, so dpkg-query can still be found.
    const std::string path = was ? was : "/usr/bin:/bin";
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    // Both lookups read PATH when called, so they must run before it is put back.
    const bool onPath = vt::onPath("varnhold-absent-editor");
    const bool found = vt::installed(vt::realApp("varnhold-absent-editor"));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(onPath);
    EXPECT_FALSE(found);
}

} // namespace
