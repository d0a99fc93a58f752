// Which shared libraries each one-shot mode maps: HTTP (libcurl, its TLS
// stack and libcrypto) and Qt only come in when a mode needs them.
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
};

class OneShotMode : public ::testing::TestWithParam<LoadCase> {};

TEST_P(OneShotMode, LoadsNeitherHttpNorQt) {
    TempDir home;
    std::vector<std::string> argv = {VARNHOLD_BINARY};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // The dynamic linker names every object it maps on standard error.
    auto r = runProcess(
        argv, {{"HOME", home.path().string()}, {"LD_DEBUG", "files"}, {"DISPLAY", std::nullopt}});
    ASSERT_NE(r.err.find("file="), std::string::npos) << "no loader trace:\n" << r.err;
    for (const char* lib :
         {"file=libcurl", "file=libssl", "file=libcrypto", "file=libQt6", "file=libvarnhold_http"})
        EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded";
}

INSTANTIATE_TEST_SUITE_P(Modes, OneShotMode,
                         ::testing::Values(LoadCase{"version", {"--version"}},
                                           LoadCase{"help", {"--help"}},
                                           LoadCase{"selftest", {"--selftest"}},
                                           LoadCase{"detect", {"--detect"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
