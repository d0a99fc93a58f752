#include <gtest/gtest.h>

#include "detection/harness_config.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold::detection;
using varnhold::testing::TempDir;

struct File {
    const char* path;
    std::string content;
};

struct HarnessCase {
    const char* name;
    std::vector<File> files;
    StringSet present, wired;
};

class Harness : public ::testing::TestWithParam<HarnessCase> {};

TEST_P(Harness, PresentAndWired) {
    TempDir home;
    for (const auto& f : GetParam().files) {
        if (std::string(f.path).ends_with("/"))
            std::filesystem::create_directories(home.path() / f.path);
        else
            home.write(f.path, f.content);
    }
    EXPECT_EQ(HarnessConfig::present(home.path()), GetParam().present);
    EXPECT_EQ(HarnessConfig::wired(home.path()), GetParam().wired);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, Harness,
    ::testing::Values(
        HarnessCase{"empty_home", {}, {}, {}},
        HarnessCase{"claude_json_only", {{".claude.json", "{}"}}, {"claude"}, {}},
        HarnessCase{"claude_hook",
                    {{".claude/settings.json", R"({"cmd":"python3 validate.py --harness claude"})"}},
                    {"claude"},
                    {"claude"}},
        HarnessCase{"validate_without_harness_arg",
                    {{".claude/settings.json", "validate.py"}}, {"claude"}, {}},
        HarnessCase{"claude_via_home_mcp", {{".mcp.json", R"({"quorvel":{}})"}}, {}, {"claude"}},
        HarnessCase{"codex_exact_header",
                    {{".codex/config.toml", "[mcp_servers.quorvel]\ncommand = \"x\"\n"}},
                    {"codex"},
                    {"codex"}},
        HarnessCase{"codex_other_case_or_key",
                    {{".codex/config.toml", "[mcp_servers.Quorvel]\n[mcp_servers]\nquorvel = 1\n"}},
                    {"codex"},
                    {}},
        HarnessCase{"cursor_anywhere",
                    {{".cursor/mcp.json", R"({"note":"see quorvel docs"})"}}, {"cursor"}, {"cursor"}},
        HarnessCase{"openclaw_dir_only", {{".openclaw/", ""}}, {"openclaw"}, {}},
        HarnessCase{"config_is_directory", {{".cursor/mcp.json/", ""}}, {"cursor"}, {}},
        HarnessCase{"not_utf8", {{".cursor/mcp.json", "quorvel \xff"}}, {"cursor"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Harness, MissingHomeReadsAsNothing) {
    EXPECT_TRUE(HarnessConfig::present("/nonexistent/home").empty());
    EXPECT_TRUE(HarnessConfig::wired("/nonexistent/home").empty());
}

} // namespace
