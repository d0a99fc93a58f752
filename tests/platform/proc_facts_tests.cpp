/*
 * Builds a throwaway directory laid out like /proc, runs addProcFacts on it, and compares the
 * Flatpak id, snap name and executable it fills in. Each table row says which of the process's
 * files exist, so missing, malformed and oversized input go through the same test body as the
 * ordinary cases. A separate test covers facts that carry no pid.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/linux/proc_facts.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// One process of a made-up /proc, pid 4242.
struct ProcCase {
    const char* name;
    // nullopt leaves the file out altogether, which is a different case from a file with nothing
    // useful in it.
    std::optional<std::string> flatpakInfo; // root/.flatpak-info
    std::optional<std::string> label;       // attr/current
    std::string exeTarget;                  // exe link; empty: none
    std::string flatpakId, snapName, executable;
};

class ProcFacts : public ::testing::TestWithParam<ProcCase> {};

TEST_P(ProcFacts, Read) {
    const auto& c = GetParam();
    vt::TempDir proc;
    const auto dir = proc.path() / "4242";
    // Needed before the symlink below, which does not create its parent; in the nothing_readable
    // case the directory stays empty.
    std::filesystem::create_directories(dir);
    if (c.flatpakInfo) proc.write("4242/root/.flatpak-info", *c.flatpakInfo);
    if (c.label) proc.write("4242/attr/current", *c.label);
    // The target need not exist: a dangling link is enough for /usr/bin/foot to give "foot".
    if (!c.exeTarget.empty()) std::filesystem::create_symlink(c.exeTarget, dir / "exe");
    xdg::WindowFacts f;
    f.pid = 4242;
    xdg::addProcFacts(f, proc.path());
    EXPECT_EQ(f.flatpakId, c.flatpakId);
    EXPECT_EQ(f.snapName, c.snapName);
    EXPECT_EQ(f.executable, c.executable);
}

// The second name= sits in another group, so a parser that ignored group headers could report
// "other".
const std::string kFlatpakInfo = "[Application]\nname=org.gnome.TextEditor\nruntime=x\n"
                                 "[Instance]\nname=other\n";

// Both oversized rows start with valid content, so reading just a truncated prefix would yield an
// id and fail; the label, for one, is 20 + 5000 = 5020 bytes.
INSTANTIATE_TEST_SUITE_P(
    Processes, ProcFacts,
    ::testing::Values(ProcCase{"plain", std::nullopt, "unconfined\n", "/usr/bin/foot", "", "",
                               "foot"},
                      ProcCase{"flatpak", kFlatpakInfo, std::nullopt, "/app/bin/gnome-text-editor",
                               "org.gnome.TextEditor", "", "gnome-text-editor"},
                      ProcCase{"flatpak_info_with_crlf", "[Application]\r\nname=org.x.App\r\n",
                               std::nullopt, "", "org.x.App", "", ""},
                      ProcCase{"flatpak_info_without_the_group", "[Instance]\nname=other\n",
                               std::nullopt, "", "", "", ""},
                      // Far larger than any real one: not read, whichever backend asks.
                      ProcCase{"oversized_flatpak_info", kFlatpakInfo + std::string(70u << 10, '#'),
                               std::nullopt, "", "", "", ""},
                      ProcCase{"snap", std::nullopt, "snap.firefox.firefox (enforce)\n",
                               "/snap/x/firefox", "", "firefox", "firefox"},
                      ProcCase{"oversized_label", std::nullopt,
                               "snap.firefox.firefox" + std::string(5000, ' '), "", "", "", ""},
                      ProcCase{"nothing_readable", std::nullopt, std::nullopt, "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcFacts, NothingWithoutAPid) {
    vt::TempDir proc;
    // Planted under 0 so that an unset pid taken as process 0 would find an id.
    proc.write("0/root/.flatpak-info", kFlatpakInfo);
    xdg::WindowFacts f;
    f.executable = "kept";
    xdg::addProcFacts(f, proc.path());
    EXPECT_EQ(f.executable, "kept");
    EXPECT_EQ(f.flatpakId, "");
}

} // namespace
