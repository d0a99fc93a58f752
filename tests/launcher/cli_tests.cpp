/*
 * Starts the built launcher as a child process and compares its exit code, standard output and
 * standard error with expected texts. A new Cli fixture, and with it a new home directory, is
 * built for each of its tests, which put catalogs or configuration there before they start the
 * program. The parameterised suites push rows of arguments and expected results through one body,
 * with a display number nobody serves, so a mode that needs a window ends there. App counts are
 * measured against the catalog in the source tree, while the number of self-test checks is written
 * out and must follow the self-test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using varnhold::testing::ProcessResult;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;

// Reads the catalog from the source tree, not from a place the program searches, so expectations
// built on it do not depend on the program's own lookup.
std::string shippedCatalog() {
    return varnhold::files::readFile(VARNHOLD_SOURCE_DIR "/resources/app-catalog.json").value();
}

class Cli : public ::testing::Test {
  protected:
    TempDir home;
    // The arguments are taken by value because the binary is inserted in front of them. Passing
    // another binary runs a copy placed elsewhere, which changes where the program looks for its
    // resources.
    ProcessResult run(std::vector<std::string> args, const std::string& binary = VARNHOLD_BINARY) {
        args.insert(args.begin(), binary);
        return runProcess(args, {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt}});
    }
};

// Counts the lines that begin with the prefix. Of "PASS  a", "FAIL  b" and "selftest: 1
// FAILURE(S)", only the second counts for "FAIL", since the summary has the word further in.
int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    // Searching backwards from position 0 can match only at the start of the line, and the
    // comparison adds 1 or 0.
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(Cli, SelftestPassesOnTheShippedCatalog) {
    auto r = run({"--selftest"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The self-test makes 23 checks. The test with 49 apps splits the same total into 22 passes
    // and 1 failure, so a new check changes both numbers.
    EXPECT_EQ(countLines(r.out, "PASS  "), 23) << r.out;
    EXPECT_EQ(countLines(r.out, "FAIL"), 0);
    std::smatch m;
    // The blank line before the summary is part of the pattern, and group 1 captures the app
    // count. A failed match has to end the test here, because the next step converts that group to
    // a number and std::stoi throws on empty text.
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("\n\nselftest: ALL PASS \\((\\d+) apps\\)\n$")))
        << r.out;
    // A lower bound lets the catalog grow without a change here.
    EXPECT_GE(std::stoi(m[1]), 90);
    EXPECT_EQ(r.err, "");
}

// A well-formed catalog with no apps loads, so the exit code of 1 comes from the checks
// themselves. Checks that look something up in the catalog fail, while those that hold for an
// empty list still pass.
TEST_F(Cli, SelftestAgainstAnEmptyCatalog) {
    auto path = home.write("empty.json", R"({"apps":[]})");
    auto r = run({"--selftest", "--catalog", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(countLines(r.out, "FAIL  "), 11) << r.out;
    // The closing newline pins the end of the line, so the count in brackets must be exactly 0.
    EXPECT_NE(r.out.find("FAIL  catalog has >= 50 apps (0)\n"), std::string::npos);
    EXPECT_NE(r.out.find("PASS  unknown bundle -> nil\n"), std::string::npos);
    // With no apps there is no modality that could be invalid, so this check passes on an empty
    // catalog.
    EXPECT_NE(r.out.find("PASS  all primary_modalities valid\n"), std::string::npos);
    EXPECT_NE(r.out.find("FAIL  workflow node from current app\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nselftest: 11 FAILURE(S)\n")) << r.out;
}

// Cuts the shipped catalog to one app below the limit of 50. The apps that other checks look up
// must survive the cut, or more than the count would fail.
TEST_F(Cli, SelftestWith49GoodAppsFailsOnlyTheCount) {
    auto doc = nlohmann::ordered_json::parse(shippedCatalog());
    auto& apps = doc["apps"];
    // These ids are kept whatever their place in the catalog. A self-test check that comes to rely
    // on another app needs its id added here.
    const std::vector<std::string> needed = {"figma",       "figjam",       "vscode",
                                             "notion",      "premiere",     "jetbrains",
                                             "google_docs", "google_sheets"};
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    auto isNeeded = [&](const nlohmann::ordered_json& a) {
        return std::find(needed.begin(), needed.end(), a["id"].get<std::string>()) != needed.end();
    };
    // The needed apps go in first. A single pass that stopped at 49 could drop those that stand
    // late in the catalog.
    for (const auto& a : apps)
        if (isNeeded(a)) kept.push_back(a);
    // Fills up with other apps in catalog order. With the 8 needed ones present once each, 41 more
    // are taken, and the size test then turns the rest away.
    for (const auto& a : apps)
        if (kept.size() < 49 && !isNeeded(a)) kept.push_back(a);
    // This must wait until both loops are done, because apps refers to the very array that is
    // replaced here.
    doc["apps"] = kept;
    auto path = home.write("49.json", doc.dump());
    auto r = run({"--selftest", "--catalog", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    // Anchoring at the start also fixes the order: the count is the first check printed.
    EXPECT_TRUE(r.out.starts_with("FAIL  catalog has >= 50 apps (49)\n")) << r.out;
    EXPECT_EQ(countLines(r.out, "PASS  "), 22) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nselftest: 1 FAILURE(S)\n"));
}

// A broken catalog under HOME causes neither a warning nor a failure: the self-test passes, so it
// ran on another catalog that did load.
TEST_F(Cli, MalformedBrindoCatalogFallsBackSilently) {
    home.write(".brindo/app-catalog.json", "{broken");
    auto r = run({"--selftest", "--detect"}); // the self-test wins over the probe
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("selftest: ALL PASS"), std::string::npos);
}

// The copy in bin finds its catalog in share/varnhold under the same prefix. The bare run has to
// come before that file is written, since it shows what happens when no catalog is found.
TEST_F(Cli, FindsResourcesBesideAnInstalledCopyAndWarnsWithout) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    auto exe = prefix.path() / "bin/varnhold";
    std::filesystem::copy_file(VARNHOLD_BINARY, exe);
    auto bare = run({"--selftest"}, exe.string());
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_EQ(bare.err, "varnhold: WARNING \u2014 app-catalog.json failed to load; running with "
                        "an empty catalog (Grade disabled).\n");
    // A missing catalog gives the same 11 failures as one with an empty app list. What tells them
    // apart is the warning on standard error.
    EXPECT_TRUE(bare.out.ends_with("selftest: 11 FAILURE(S)\n"));

    prefix.write("share/varnhold/app-catalog.json", shippedCatalog());
    auto installed = run({"--selftest"}, exe.string());
    // The binary and HOME are the same as in the bare run, so the added file alone accounts for
    // the change from 1 to 0.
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
    // The pattern above checks the form, so "1.4.0" and "1.4.0+git12.0a1b2c3d" pass while a commit
    // of 7 digits does not. This comparison then ties the output to the version this build was
    // configured with.
    EXPECT_EQ(version.out, std::string("varnhold ") + varnhold::config::kVersion + "\n");
}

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

// The program quotes the display back, so the number here must be the one runInFreshHome sets. The
// comparison covers the whole of standard error, including the newline.
constexpr const char* kDeadDisplay = "varnhold: cannot open the X display \":9753\" (is its X "
                                     "server running, and may this user reach it?)\n";

// Counted at run time, so tests that expect the shipped catalog follow its size.
std::size_t shippedApps() {
    return nlohmann::json::parse(shippedCatalog())["apps"].size();
}

// Arguments the program does not know, and options without their value, are
// passed over: the mode is chosen by the rest of the command line.
struct IgnoredCase {
    // Becomes part of the gtest name, so it must be unique in the suite and use only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string outStart; // empty: no output
    // Compared in full, unlike outStart, so an empty string demands a silent standard error.
    std::string err;
};

class IgnoredArguments : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredArguments, TheRestOfTheCommandLineDecides) {
    TempDir home;
    const auto& c = GetParam();
    auto r = runInFreshHome(home, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Any text starts with an empty string, so the empty case needs its own comparison to demand
    // that nothing was printed.
    if (c.outStart.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
}

// The tray cases end at the dead display, which shows the tray was chosen.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, IgnoredArguments,
    ::testing::Values(
        IgnoredCase{"misspelt_version_starts_the_tray", {"--verison"}, 1, "", kDeadDisplay},
        IgnoredCase{"stray_argument_starts_the_tray", {"notes.txt"}, 1, "", kDeadDisplay},
        IgnoredCase{"render_without_value_starts_the_tray", {"--render"}, 1, "", kDeadDisplay},
        IgnoredCase{"unknown_beside_detect",
                    {"--detect", "--jsno"},
                    0,
                    R"({"frontmost_bundle":"",)",
                    kDeadDisplay},
        IgnoredCase{"stray_and_single_dash_beside_selftest",
                    {"notes.txt", "--selftest", "-x"},
                    0,
                    "PASS  ",
                    ""},
        IgnoredCase{
            "session_restart_argument", {"-session", "10d2e3", "--version"}, 0, "varnhold ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// "--catalog" with nothing after it names no file: the usual search runs.
TEST_F(Cli, CatalogAsTheLastArgumentSearchesFromTheDefault) {
    // The shipped catalog holds far more than two apps, so a count of 2 shows that this file was
    // found and read.
    home.write(".brindo/app-catalog.json",
               R"({"version":"9999.1","apps":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
    auto r = run({"--detect", "--catalog"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(r.out)["catalog_apps"], 2) << r.out;
    EXPECT_EQ(r.err, "");
}

// Unlike --render, which is passed over when its value is missing, --grade stops the program with
// status 2 and prints nothing on standard output.
TEST_F(Cli, GradeWithoutAFileIsAUsageError) {
    auto r = run({"--intent", "x", "--grade"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("varnhold: --grade needs a file")) << r.err;
}

TEST_F(Cli, HelpListsEveryOptionVariableAndStatus) {
    auto help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The last entry is the start of a row in the exit status table, with its spacing, and matches
    // the status that the test above expects.
    for (const char* word :
         {"--selftest", "--detect", "--render", "--demo", "--grade", "--catalog", "--modality",
          "--intent", "--version", "BRINDO_API_KEY", "BRINDO_API_BASE", "BRINDO_POLICY_ID",
          "BRINDO_APP_NO_OPEN", "BRINDO_APP_NO_PERSIST", "CODEX_HOME", "XDG_CACHE_HOME", "DISPLAY",
          "Exit status", "  2  --grade without a file"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// A DISPLAY that names no running server: a plain message, before Qt or the
// first run could do anything; --detect still answers with its line.
struct DeadDisplayCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // True when standard output must still carry the JSON line, although standard error reports
    // the dead display.
    bool printsProbeLine;
};

class DeadDisplay : public ::testing::TestWithParam<DeadDisplayCase> {};

TEST_P(DeadDisplay, SaysTheDisplayCannotBeOpened) {
    TempDir home;
    auto r = runInFreshHome(home, GetParam().args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode);
    EXPECT_EQ(r.err, kDeadDisplay);
    EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos);
    if (GetParam().printsProbeLine) {
        // With exceptions turned off, bad JSON comes back as a discarded value. The assertion then
        // ends the test with the raw output before the fields are read.
        auto line = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << r.out;
        EXPECT_EQ(line["frontmost_bundle"], "");
        EXPECT_EQ(line["detected_app"], "");
        EXPECT_EQ(line["supported"], false);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".brindo")); // no first run
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DeadDisplay,
                         ::testing::Values(DeadDisplayCase{"tray", {}, 1, false},
                                           DeadDisplayCase{"demo", {"--demo"}, 1, false},
                                           DeadDisplayCase{"detect", {"--detect"}, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A HOME that is relative, or names no directory, is never created or filled:
// the modes that write there or read the user's files from it refuse (or,
// for --detect, answer with nothing detected); the others run.
struct BadHomeCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string outStart; // empty: no output
    // why expects exactly the message for the kind of HOME under test, nothing expects silence,
    // and anything leaves standard error unchecked.
    enum { why, nothing, anything } err;
};

enum class HomeKind { missing, relative, file };

// Supplies the second half of the test names. The file case leaves the switch for the final
// return, so a value is returned on every path.
std::string homeKindName(HomeKind kind) {
    switch (kind) {
    case HomeKind::missing:
        return "missing";
    case HomeKind::relative:
        return "relative";
    case HomeKind::file:
        break;
    }
    return "file";
}

class BadHome : public ::testing::TestWithParam<std::tuple<BadHomeCase, HomeKind>> {};

// Runs one mode with one kind of unusable HOME, then looks at the disk for anything the program
// may have created.
TEST_P(BadHome, NothingIsCreatedAndTheModeSaysWhy) {
    const auto& [c, kind] = GetParam();
    TempDir root;
    // The program is started in this directory, so a relative HOME would resolve to a place inside
    // it, where the checks at the end can see it.
    const auto work = root.path() / "work";
    std::filesystem::create_directories(work);
    std::string homeValue;
    std::string reason;
    switch (kind) {
    case HomeKind::missing:
        // The parent is missing as well, so the later check for "gone" notices even a partly
        // created path.
        homeValue = (root.path() / "gone/home").string();
        reason = "varnhold: the home directory " + homeValue +
                 " does not exist; set HOME to your home directory\n";
        break;
    case HomeKind::relative:
        homeValue = "rel/home";
        reason = "varnhold: HOME is not an absolute path (\"rel/home\"); set it to your home "
                 "directory\n";
        break;
    case HomeKind::file:
        homeValue = root.write("plain-file", "x").string();
        reason = "varnhold: the home directory " + homeValue +
                 " is not a directory; set HOME to your home directory\n";
        break;
    }
    // Lies inside the working directory, which makes it the one entry expected there after the
    // run. Its full path is passed on, so it can be read from any directory.
    const auto given = root.write("work/given.txt", "Some text to grade.\n");
    // The shell takes the first argument after the script as $0 and the rest as $@. For --demo it
    // changes to the work directory and then runs the binary with --demo. Because of exec the
    // program replaces the shell, so the exit code is its own.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", work.string(),
                                     VARNHOLD_BINARY};
    // The real paths exist only once the temporary directory does, so the table holds
    // placeholders. The picture goes beside the work directory, which keeps it out of the listing
    // below.
    for (const auto& a : c.args)
        argv.push_back(a == "<file>"  ? given.string()
                       : a == "<png>" ? (root.path() / "demo.png").string()
                                      : a);
    // With the XDG variables unset, their standard defaults lie under HOME. BRINDO_APP_NO_PERSIST
    // is not set here, unlike in runInFreshHome, so the absence of new files cannot be put down to
    // that switch.
    auto r = runProcess(argv, {{"HOME", homeValue},
                               {"DISPLAY", ":9753"},
                               {"BRINDO_API_KEY", std::nullopt},
                               {"XDG_CACHE_HOME", std::nullopt},
                               {"XDG_CONFIG_HOME", std::nullopt},
                               {"XDG_DATA_HOME", std::nullopt},
                               {"BRINDO_APP_NO_OPEN", "1"}});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.outStart.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    if (c.err == BadHomeCase::why) {
        // The display is dead here too, yet its message must not appear: the complaint about HOME
        // is the whole of standard error.
        EXPECT_EQ(r.err, reason);
    } else if (c.err == BadHomeCase::nothing) {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "gone"));
    EXPECT_FALSE(std::filesystem::exists(work / "rel"));
    // Listing the directory catches a stray file of whatever name. One entry is expected, so the
    // unspecified order of the iterator does not matter.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"given.txt"}));
}

// Combines 8 modes with 3 kinds of HOME into 24 tests. The expected probe line stops before the
// app count, which depends on the shipped catalog.
INSTANTIATE_TEST_SUITE_P(
    Modes, BadHome,
    ::testing::Combine(
        ::testing::Values(
            BadHomeCase{"tray", {}, 1, "", BadHomeCase::why},
            BadHomeCase{"demo", {"--demo"}, 1, "", BadHomeCase::why},
            BadHomeCase{
                "grade_reading_the_key_file", {"--grade", "<file>"}, 1, "", BadHomeCase::why},
            // Its own usage error comes first.
            BadHomeCase{"grade_without_a_file", {"--grade"}, 2, "", BadHomeCase::anything},
            BadHomeCase{"detect",
                        {"--detect"},
                        0,
                        R"({"frontmost_bundle":"","detected_app":"","app_name":"","modality":"",)"
                        R"("supported":false,"catalog_apps":)",
                        BadHomeCase::why},
            BadHomeCase{"selftest", {"--selftest"}, 0, "PASS  ", BadHomeCase::nothing},
            BadHomeCase{"version", {"--version"}, 0, "varnhold ", BadHomeCase::nothing},
            // Qt may speak of its runtime directory.
            BadHomeCase{"render", {"--render", "<png>"}, 0, "rendered -> ", BadHomeCase::anything}),
        ::testing::Values(HomeKind::missing, HomeKind::relative, HomeKind::file)),
    [](const auto& info) {
        // Yields names such as tray_missing and detect_relative.
        return std::string(std::get<0>(info.param).name) + "_" +
               homeKindName(std::get<1>(info.param));
    });

// FIFOs where the program reads files: --detect ends at once all the same.
TEST_F(Cli, DetectDoesNotHangOnFifos) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The list covers agent configuration as well as the catalog under .brindo, the cached one and
    // the one given on the command line.
    for (const char* rel :
         {".codex/config.toml", ".claude/settings.json", ".mcp.json", ".cursor/mcp.json",
          ".openclaw/openclaw.json", ".brindo/app-catalog.json", ".cache/varnhold/app-catalog.json",
          "given.json"}) {
        const auto p = home.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        // Without the FIFO the run would prove nothing about hanging, so a failure here ends the
        // test.
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << rel;
    }
    // The timeout command kills the program after 20 seconds and then exits with 124, which turns
    // a hang into a failure that can be told from other errors.
    auto r = runProcess({"timeout", "20", VARNHOLD_BINARY, "--detect", "--catalog",
                         (home.path() / "given.json").string()},
                        {{"HOME", home.path().string()},
                         {"DISPLAY", std::nullopt},
                         {"XDG_CACHE_HOME", std::nullopt},
                         {"CODEX_HOME", std::nullopt}});
    ASSERT_NE(r.exitCode, 124) << "--detect hung on a FIFO";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, ""); // a given catalog that cannot be read is passed over silently
    auto line = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << r.out;
    EXPECT_GT(line["catalog_apps"], 50); // the shipped catalog
    int harnesses = 0;
    for (const auto& agent : line["agents"]) {
        // wired is true or false for coding harnesses and null for other agents, so counting the
        // booleans counts the harnesses.
        harnesses += agent["wired"].is_boolean();
        EXPECT_NE(agent["wired"], true) << agent.dump(); // a FIFO reads as empty text
    }
    EXPECT_EQ(harnesses, 4) << r.out; // every configuration directory is there
}

// Tries an app entry without a name, a path that does not exist and a directory. Each must lead to
// the shipped catalog, and no warning is due because a catalog was loaded in the end.
TEST_F(Cli, ARejectedCatalogIsPassedOverWithoutAWord) {
    const std::vector<std::string> given = {
        home.write("bad.json", R"({"apps":[{"id":"x"}]})").string(),
        (home.path() / "missing.json").string(), home.path().string()};
    for (const auto& path : given) {
        auto r = run({"--detect", "--catalog", path});
        EXPECT_EQ(r.exitCode, 0) << path;
        EXPECT_EQ(r.err, "") << path;
        EXPECT_EQ(nlohmann::json::parse(r.out)["catalog_apps"], shippedApps()) << path;
    }
}

// Checks both directions of the version comparison: the cached catalog loses while its version is
// the lower one and wins once it is the higher one.
TEST_F(Cli, ABundledCatalogNewerThanTheDownloadedOneWins) {
    home.write(".cache/varnhold/app-catalog.json",
               R"({"version":"2000.1.1","apps":[{"id":"old","name":"Old"}]})");
    // Calls runProcess directly because XDG_CACHE_HOME must be unset too. Otherwise the cache
    // could be looked for outside this HOME.
    auto r = runProcess({VARNHOLD_BINARY, "--detect"}, {{"HOME", home.path().string()},
                                                        {"DISPLAY", std::nullopt},
                                                        {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_GT(nlohmann::json::parse(r.out)["catalog_apps"], 50) << r.out;

    // Replaces the first cached file. It holds a single app, so a count of 1 can only come from
    // here.
    home.write(".cache/varnhold/app-catalog.json",
               R"({"version":"9999.1.1","apps":[{"id":"new","name":"New"}]})");
    r = runProcess({VARNHOLD_BINARY, "--detect"}, {{"HOME", home.path().string()},
                                                   {"DISPLAY", std::nullopt},
                                                   {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_EQ(nlohmann::json::parse(r.out)["catalog_apps"], 1) << r.out;
}

} // namespace
