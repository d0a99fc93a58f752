// Which shared libraries each one-shot mode maps: HTTP (libcurl, its TLS
// stack and libcrypto) and Qt only come in when a mode needs them, and the
// desktop libraries (X11, Wayland, GIO) only with the modes that look at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;

struct LoadCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> alsoUnloaded; // beyond HTTP and Qt
};

// Nor ICU, loaded only for text that is not ASCII.
const std::vector<std::string> kDesktopLibs = {"libX11",
                                               "libwayland",
                                               "libxkbcommon",
                                               "libgio",
                                               "libglib",
                                               "libvarnhold_probe",
                                               "libicuuc",
                                               "libvarnhold_gnome_probe",
                                               "libvarnhold_x11_probe"};

class OneShotMode : public ::testing::TestWithParam<LoadCase> {};

TEST_P(OneShotMode, LoadsNeitherHttpNorQt) {
    TempDir home;
    std::vector<std::string> argv = {VARNHOLD_BINARY};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // The dynamic linker names every object it maps on standard error.
    auto r = runProcess(argv, {{"HOME", home.path().string()},
                               {"LD_DEBUG", "files"},
                               {"DISPLAY", std::nullopt},
                               {"XDG_CURRENT_DESKTOP", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_NE(r.err.find("file="), std::string::npos) << "no loader trace:\n" << r.err;
    for (const char* lib :
         {"file=libcurl", "file=libssl", "file=libcrypto", "file=libQt6", "file=libvarnhold_http"})
        EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded";
    for (const auto& lib : GetParam().alsoUnloaded)
        EXPECT_EQ(r.err.find("file=" + lib), std::string::npos) << lib << " was loaded";
}

INSTANTIATE_TEST_SUITE_P(Modes, OneShotMode,
                         ::testing::Values(LoadCase{"version", {"--version"}, kDesktopLibs},
                                           LoadCase{"help", {"--help"}, kDesktopLibs},
                                           LoadCase{"selftest", {"--selftest"}, kDesktopLibs},
                                           // Not a Wayland session: no GIO, no Wayland.
                                           LoadCase{"detect",
                                                    {"--detect"},
                                                    {"libgio", "libglib", "libwayland",
                                                     "libxkbcommon", "libvarnhold_probe",
                                                     "libvarnhold_gnome_probe"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
