/*
 * Builds a throwaway home directory for each case and checks which harnesses count as present
 * there and which as wired. The two answers are compared separately because neither implies the
 * other: a bare .openclaw directory is present only, while a home-level .mcp.json wires claude
 * without making it present. Unreadable or odd configuration must lead to an ordinary answer, not
 * an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "detection/harness_config.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold::detection;
using varnhold::testing::TempDir;

struct File {
    // The ending picks what is created: "/" makes a directory, "|fifo" a named pipe, and anything
    // else a regular file with `content`.
    const char* path;
    std::string content;
};

struct HarnessCase {
    const char* name;
    std::vector<File> files;
    StringSet present, wired;
    // Three states matter: nullopt leaves CODEX_HOME unset, "" sets it to an empty string, and any
    // other value is joined to the temporary home.
    std::optional<std::string> codexHome = std::nullopt; // below the home directory
};

class Harness : public ::testing::TestWithParam<HarnessCase> {};

TEST_P(Harness, PresentAndWired) {
    TempDir home;
    for (const auto& f : GetParam().files) {
        const std::string path = f.path;
        if (path.ends_with("/")) {
            std::filesystem::create_directories(home.path() / path);
        } else if (path.ends_with("|fifo")) {
            // Drops the five characters of "|fifo", so ".cursor/mcp.json|fifo" becomes
            // ".cursor/mcp.json".
            const auto p = home.path() / path.substr(0, path.size() - 5);
            // mkfifo does not create missing parent directories.
            std::filesystem::create_directories(p.parent_path());
            // Nothing ever writes to this pipe, so a plain blocking open for reading would hang
            // the test.
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        } else
            home.write(f.path, f.content);
    }
    std::optional<std::string> codexHome;
    if (GetParam().codexHome)
        codexHome =
            GetParam().codexHome->empty() ? "" : (home.path() / *GetParam().codexHome).string();
    // Answers only for CODEX_HOME, which keeps the variables of the machine running the tests out
    // of the result. It captures `codexHome` by reference, so that variable must outlive both
    // calls below.
    const varnhold::platform::EnvLookup env = [&](const std::string& name) {
        return name == "CODEX_HOME" ? codexHome : std::nullopt;
    };
    EXPECT_EQ(HarnessConfig::present(home.path(), env), GetParam().present);
    EXPECT_EQ(HarnessConfig::wired(home.path(), env), GetParam().wired);
}

// Matching differs by harness: codex needs the exact table header, so "[mcp_servers.Quorvel]" does
// not count, while for cursor the word anywhere in the file is enough, unless the file is not
// valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Homes, Harness,
    ::testing::Values(
        HarnessCase{"empty_home", {}, {}, {}},
        HarnessCase{"claude_json_only", {{".claude.json", "{}"}}, {"claude"}, {}},
        HarnessCase{
            "claude_hook",
            {{".claude/settings.json", R"({"cmd":"python3 validate.py --harness claude"})"}},
            {"claude"},
            {"claude"}},
        HarnessCase{"validate_without_harness_arg",
                    {{".claude/settings.json", "validate.py"}},
                    {"claude"},
                    {}},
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
                    {{".cursor/mcp.json", R"({"note":"see quorvel docs"})"}},
                    {"cursor"},
                    {"cursor"}},
        HarnessCase{"openclaw_dir_only", {{".openclaw/", ""}}, {"openclaw"}, {}},
        HarnessCase{"config_is_directory", {{".cursor/mcp.json/", ""}}, {"cursor"}, {}},
        HarnessCase{"not_utf8", {{".cursor/mcp.json", "quorvel \xff"}}, {"cursor"}, {}},
        HarnessCase{"codex_home_wired",
                    {{"elsewhere/config.toml", "[mcp_servers.quorvel]\n"}, {".codex/", ""}},
                    {"codex"},
                    {"codex"},
                    "elsewhere"},
        HarnessCase{"codex_home_instead_of_dot_codex",
                    {{".codex/config.toml", "[mcp_servers.quorvel]\n"}},
                    {},
                    {},
                    "missing"},
        HarnessCase{"empty_codex_home_is_unset",
                    {{".codex/config.toml", "[mcp_servers.quorvel]\n"}},
                    {"codex"},
                    {"codex"},
                    ""},
        HarnessCase{"fifo_config_reads_as_empty",
                    {{".cursor/mcp.json|fifo", ""}, {".codex/config.toml|fifo", ""}},
                    {"codex", "cursor"},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Harness, MissingHomeReadsAsNothing) {
    EXPECT_TRUE(HarnessConfig::present("/nonexistent/home").empty());
    EXPECT_TRUE(HarnessConfig::wired("/nonexistent/home").empty());
}

} // namespace
