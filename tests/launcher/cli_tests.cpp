#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::ProcessResult;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;

std::string shippedCatalog() {
    std::ifstream in(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Cli : public ::testing::Test {
  protected:
    TempDir home;
    ProcessResult run(std::vector<std::string> args, const std::string& binary = VARNHOLD_BINARY) {
        args.insert(args.begin(), binary);
        return runProcess(args, {{"HOME", home.path().string()}});
    }
};

int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(Cli, SelftestPassesOnTheShippedCatalog) {
    auto r = run({"--selftest"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(countLines(r.out, "PASS  "), 23) << r.out;
    EXPECT_EQ(countLines(r.out, "FAIL"), 0);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("\n\nselftest: ALL PASS \\((\\d+) apps\\)\n$")))
        << r.out;
    EXPECT_GE(std::stoi(m[1]), 90);
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, SelftestAgainstAnEmptyCatalog) {
    auto path = home.write("empty.json", R"({"apps":[]})");
    auto r = run({"--selftest", "--catalog", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(countLines(r.out, "FAIL  "), 11) << r.out;
    EXPECT_NE(r.out.find("FAIL  catalog has >= 50 apps (0)\n"), std::string::npos);
    EXPECT_NE(r.out.find("PASS  unknown bundle -> nil\n"), std::string::npos);
    EXPECT_NE(r.out.find("PASS  all primary_modalities valid\n"), std::string::npos);
    EXPECT_NE(r.out.find("FAIL  workflow node from current app\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nselftest: 11 FAILURE(S)\n")) << r.out;
}

TEST_F(Cli, SelftestWith49GoodAppsFailsOnlyTheCount) {
    auto doc = nlohmann::ordered_json::parse(shippedCatalog());
    auto& apps = doc["apps"];
    const std::vector<std::string> needed = {"figma",       "figjam",       "vscode",
                                             "notion",      "premiere",     "jetbrains",
                                             "google_docs", "google_sheets"};
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    auto isNeeded = [&](const nlohmann::ordered_json& a) {
        return std::find(needed.begin(), needed.end(), a["id"].get<std::string>()) != needed.end();
    };
    for (const auto& a : apps)
        if (isNeeded(a)) kept.push_back(a);
    for (const auto& a : apps)
        if (kept.size() < 49 && !isNeeded(a)) kept.push_back(a);
    doc["apps"] = kept;
    auto path = home.write("49.json", doc.dump());
    auto r = run({"--selftest", "--catalog", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.starts_with("FAIL  catalog has >= 50 apps (49)\n")) << r.out;
    EXPECT_EQ(countLines(r.out, "PASS  "), 22) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nselftest: 1 FAILURE(S)\n"));
}

TEST_F(Cli, MalformedBrindoCatalogFallsBackSilently) {
    home.write(".brindo/app-catalog.json", "{broken");
    auto r = run({"--selftest", "--detect"}); // the self-test wins over the probe
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("selftest: ALL PASS"), std::string::npos);
}

TEST_F(Cli, FindsResourcesBesideAnInstalledCopyAndWarnsWithout) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    auto exe = prefix.path() / "bin/varnhold";
    std::filesystem::copy_file(VARNHOLD_BINARY, exe);
    auto bare = run({"--selftest"}, exe.string());
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_EQ(bare.err, "varnhold: WARNING \u2014 app-catalog.json failed to load; running with "
                        "an empty catalog (Grade disabled).\n");
    EXPECT_TRUE(bare.out.ends_with("selftest: 11 FAILURE(S)\n"));

    prefix.write("share/varnhold/app-catalog.json", shippedCatalog());
    auto installed = run({"--selftest"}, exe.string());
    EXPECT_EQ(installed.exitCode, 0) << installed.out;
    EXPECT_EQ(installed.err, "");
}

TEST_F(Cli, HelpAndVersion) {
    auto help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--selftest"), std::string::npos);
    auto version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // A release, or a build N commits after one: X.Y.Z+gitN.<commit>.
    EXPECT_TRUE(std::regex_match(
        version.out, std::regex("varnhold \\d+\\.\\d+\\.\\d+(\\+git\\d+\\.[0-9a-f]{8,})?\n")))
        << version.out;
    EXPECT_EQ(version.out, std::string("varnhold ") + varnhold::config::kVersion + "\n");
}

// Nothing of the tray, and nothing written to HOME, for a command line this
// program does not understand.
struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string diagnostic;
};

// The program with `args`, a fresh HOME, a display nobody serves and no
// first-run side effects.
ProcessResult runInFreshHome(const TempDir& home, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VARNHOLD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, {{"HOME", home.path().string()},
                             {"DISPLAY", ":9753"},
                             {"BRINDO_APP_NO_OPEN", "1"},
                             {"BRINDO_APP_NO_PERSIST", "1"}});
}

class CliUsage : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(CliUsage, UsageOnStandardErrorAndStatus2) {
    TempDir home;
    auto r = runInFreshHome(home, GetParam().args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(GetParam().diagnostic + "\n\nUsage: varnhold")) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliUsage,
    ::testing::Values(
        BadCommandLine{"misspelt_version", {"--verison"}, "varnhold: unknown option '--verison'"},
        BadCommandLine{
            "unknown_with_a_mode", {"--detect", "--jsno"}, "varnhold: unknown option '--jsno'"},
        BadCommandLine{
            "catalog_without_value", {"--catalog"}, "varnhold: option --catalog needs a value"},
        BadCommandLine{
            "render_without_value", {"--render"}, "varnhold: option --render needs a value"},
        BadCommandLine{"grade_intent_without_value",
                       {"--grade", "f.txt", "--intent"},
                       "varnhold: option --intent needs a value"},
        BadCommandLine{
            "stray_argument", {"notes.txt"}, "varnhold: unexpected argument 'notes.txt'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, HelpListsEveryOptionVariableAndStatus) {
    auto help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"--selftest", "--detect", "--render", "--demo", "--grade", "--catalog", "--modality",
          "--intent", "--version", "BRINDO_API_KEY", "BRINDO_API_BASE", "BRINDO_POLICY_ID",
          "BRINDO_APP_NO_OPEN", "BRINDO_APP_NO_PERSIST", "CODEX_HOME", "XDG_CACHE_HOME", "DISPLAY",
          "Exit status", "  2  usage error"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// A DISPLAY that names no running server: a plain message and status 1,
// before Qt or the first run could do anything.
struct DeadDisplayCase {
    const char* name;
    std::vector<std::string> args;
    bool printsProbeLine;
};

class DeadDisplay : public ::testing::TestWithParam<DeadDisplayCase> {};

TEST_P(DeadDisplay, SaysTheDisplayCannotBeOpened) {
    TempDir home;
    auto r = runInFreshHome(home, GetParam().args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "varnhold: cannot open the X display \":9753\" (is its X server running, and "
                     "may this user reach it?)\n");
    EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos);
    if (GetParam().printsProbeLine) {
        auto line = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << r.out;
        EXPECT_EQ(line["frontmost_bundle"], "");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".brindo")); // no first run
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DeadDisplay,
                         ::testing::Values(DeadDisplayCase{"tray", {}, false},
                                           DeadDisplayCase{"demo", {"--demo"}, false},
                                           DeadDisplayCase{"detect", {"--detect"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// FIFOs where the program reads files: --detect ends at once all the same.
TEST_F(Cli, DetectDoesNotHangOnFifos) {
    for (const char* rel :
         {".codex/config.toml", ".claude/settings.json", ".mcp.json", ".cursor/mcp.json",
          ".openclaw/openclaw.json", ".brindo/app-catalog.json", ".cache/varnhold/app-catalog.json",
          "given.json"}) {
        const auto p = home.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << rel;
    }
    auto r = runProcess({"timeout", "20", VARNHOLD_BINARY, "--detect", "--catalog",
                         (home.path() / "given.json").string()},
                        {{"HOME", home.path().string()},
                         {"DISPLAY", std::nullopt},
                         {"XDG_CACHE_HOME", std::nullopt},
                         {"CODEX_HOME", std::nullopt}});
    ASSERT_NE(r.exitCode, 124) << "--detect hung on a FIFO";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "varnhold: ignoring the catalog " + (home.path() / "given.json").string() +
                         ": not a regular file\n");
    auto line = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << r.out;
    EXPECT_GT(line["catalog_apps"], 50); // the shipped catalog
    int harnesses = 0;
    for (const auto& agent : line["agents"]) {
        harnesses += agent["wired"].is_boolean();
        EXPECT_NE(agent["wired"], true) << agent.dump(); // a FIFO reads as empty text
    }
    EXPECT_EQ(harnesses, 4) << r.out; // every configuration directory is there
}

TEST_F(Cli, ARejectedCatalogSaysWhy) {
    auto bad = home.write("bad.json", R"({"apps":[{"id":"x"}]})");
    auto r = run({"--detect", "--catalog", bad.string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "varnhold: ignoring the catalog " + bad.string() + ": missing \"name\"\n");
}

TEST_F(Cli, ABundledCatalogNewerThanTheDownloadedOneWins) {
    home.write(".cache/varnhold/app-catalog.json",
               R"({"version":"2000.1.1","apps":[{"id":"old","name":"Old"}]})");
    auto r = runProcess({VARNHOLD_BINARY, "--detect"}, {{"HOME", home.path().string()},
                                                        {"DISPLAY", std::nullopt},
                                                        {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_GT(nlohmann::json::parse(r.out)["catalog_apps"], 50) << r.out;

    home.write(".cache/varnhold/app-catalog.json",
               R"({"version":"9999.1.1","apps":[{"id":"new","name":"New"}]})");
    r = runProcess({VARNHOLD_BINARY, "--detect"}, {{"HOME", home.path().string()},
                                                   {"DISPLAY", std::nullopt},
                                                   {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_EQ(nlohmann::json::parse(r.out)["catalog_apps"], 1) << r.out;
}

} // namespace
