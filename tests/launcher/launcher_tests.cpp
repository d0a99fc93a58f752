/*
 * Tests the launcher's building blocks in this process: reading arguments and the environment,
 * finding the home and cache directories, running shell commands, typing files by extension and
 * choosing the app catalog. Arguments and environments are passed in as values, so most cases need
 * no change to the real process environment. Catalog tests write files into a temporary directory
 * and tell by the version string which of them was loaded. The search tries an explicit path, then
 * the stored copies in order, then the bundled file, except that a bundled file with a higher
 * version beats a stored one. Copies it passes over leave no warning; only ending with no catalog
 * at all does.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>

#include "launcher/catalog_search.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "launcher/text_types.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold::launcher;
using varnhold::testing::TempDir;

struct ArgCase {
    const char* name;
    std::vector<std::string> args;
    // Has no value when the flag is absent or is the last element.
    std::optional<std::string> value;
};

class ArgValue : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgValue, TakesTheElementAfterTheFirstMatch) {
    EXPECT_EQ(argValue(GetParam().args, "--catalog"), GetParam().value);
}

// The element after the flag is taken whatever it looks like, so --detect can be a value. The
// search starts at element 0, the program's own place, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgValue,
    ::testing::Values(ArgCase{"absent", {"prog", "--selftest"}, std::nullopt},
                      ArgCase{"last", {"prog", "--catalog"}, std::nullopt},
                      ArgCase{"given", {"prog", "--catalog", "a.json"}, "a.json"},
                      ArgCase{"twice_first_wins", {"p", "--catalog", "a", "--catalog", "b"}, "a"},
                      ArgCase{"value_looks_like_flag", {"p", "--catalog", "--detect"}, "--detect"},
                      ArgCase{"case_sensitive", {"p", "--Catalog", "a"}, std::nullopt},
                      ArgCase{"program_path_takes_part", {"--catalog", "x"}, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first of two equal names wins, an entry without "=" is dropped, and an empty value is kept,
// so a variable that is set but empty can still be told from one that is missing.
TEST(ProcessValues, EnvironmentKeepsEmptyValues) {
    char a[] = "BRINDO_APP_NO_PERSIST=";
    char b[] = "HOME=/home/u";
    char c[] = "HOME=/second";
    char d[] = "MALFORMED";
    // The null pointer ends the list, as in the environment the system hands to a program; without
    // it the reader would run past the array.
    char* envp[] = {a, b, c, d, nullptr};
    Environment env = environmentFrom(envp);
    EXPECT_TRUE(env.contains("BRINDO_APP_NO_PERSIST"));
    EXPECT_EQ(env.at("HOME"), "/home/u");
    EXPECT_FALSE(env.contains("MALFORMED"));
    // Both calls must give the same object, so references into it stay good and are not to a
    // temporary copy.
    EXPECT_EQ(&kEnv(), &kEnv());
}

TEST(Paths, HomeFromEnvironment) {
    EXPECT_EQ(homeFrom({{"HOME", "/tmp/h"}}), "/tmp/h");
    EXPECT_EQ(homeFrom({{"HOME", "rel/dir"}}), "rel/dir"); // taken as it stands
    // An empty HOME counts as unset: both must give the same fallback, and it must not be empty.
    auto fallback = homeFrom({{"HOME", ""}});
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(fallback, homeFrom({}));
}

// A home that cannot be used, and why; the home itself is never created.
TEST(Paths, HomeProblems) {
    TempDir dir;
    const auto file = dir.write("file", "x");
    struct Case {
        const char* name;
        Environment env;
        std::optional<std::string> problem;
    };
    // "." exists as a directory and is refused all the same, so being absolute is a condition of
    // its own and not part of the check for existence.
    const Case cases[] = {
        {"existing", {{"HOME", dir.path().string()}}, std::nullopt},
        {"relative",
         {{"HOME", "rel/dir"}},
         "HOME is not an absolute path (\"rel/dir\"); set it to your home directory"},
        {"dot",
         {{"HOME", "."}},
         "HOME is not an absolute path (\".\"); set it to your home directory"},
        {"missing",
         {{"HOME", (dir.path() / "none").string()}},
         "the home directory " + (dir.path() / "none").string() +
             " does not exist; set HOME to your home directory"},
        {"a_file",
         {{"HOME", file.string()}},
         "the home directory " + file.string() +
             " is not a directory; set HOME to your home directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(homeProblemFrom(c.env), c.problem) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
    // Unset or empty: the password database's home, which exists here.
    EXPECT_EQ(homeProblemFrom({{"HOME", ""}}), std::nullopt);
}

TEST(Shell, ReturnsTheCommandsStatus) {
    // The wait status of a process holds its exit code shifted, 7 as 1792 on Linux, so this fails
    // if the raw status is returned.
    EXPECT_EQ(sh("exit 7"), 7);
    EXPECT_EQ(sh("true"), 0);
    // A signal is not an exit status: killed by SIGTERM is not "exit 15".
    EXPECT_EQ(sh("kill -TERM $$"), 128 + 15);
    // Together with the line above: death by signal 15 gives 143, a plain exit with 15 stays 15.
    EXPECT_EQ(sh("exit 15"), 15);
    // The command needs a real shell for its redirection, quotes and &&. test -s succeeds only on
    // a file that is not empty, so 0 means that both halves ran.
    TempDir dir;
    // The command line is given to the shell whole.
    EXPECT_EQ(sh("echo hi > '" + (dir.path() / "out").string() + "' && test -s '" +
                 (dir.path() / "out").string() + "'"),
              0);
}

// The extensions the type and the modality once disagreed on, and some that
// always agreed, for contrast.
struct TextTypeCase {
    const char* file;
    std::optional<TextType> type;
};

TEST(TextTypes, TypeAndModalityComeFromOneRow) {
    // The type and the modality are compared as one value, so a row with just one of them right
    // fails. Upper case is treated as lower case, and a name with no known extension gives no type
    // at all.
    const TextTypeCase cases[] = {
        {"init.lua", TextType{"text/x-lua", "code"}},
        {"app.mjs", TextType{"application/javascript", "code"}},
        {"view.hh", TextType{"text/x-c++hdr", "code"}},
        {"build.bash", TextType{"application/x-shellscript", "code"}},
        {"index.htm", TextType{"text/html", "code"}},
        {"feed.xml", TextType{"application/xml", "text"}},
        {"index.html", TextType{"text/html", "code"}},
        {"notes.md", TextType{"text/markdown", "document"}},
        {"INIT.LUA", TextType{"text/x-lua", "code"}},
        {"notes.txt", std::nullopt},
        {"Makefile", std::nullopt},
        {".lua", std::nullopt}, // a hidden file named so, no extension
    };
    for (const auto& c : cases)
        EXPECT_EQ(textTypeFor(c.file), c.type) << c.file;
}

class CatalogSearch : public ::testing::Test {
  protected:
    // Declared before the paths because they are built from it. The directories they name do not
    // exist until a test writes a file there.
    TempDir dir;
    std::filesystem::path cache = dir.path() / "home/.cache/varnhold";
    std::filesystem::path brindo = dir.path() / "home/.brindo";
    std::filesystem::path resources = dir.path() / "share/varnhold";
    // Collects over all searches of a test, so one check at the end covers them all.
    std::ostringstream warnings;

    // About the smallest catalog that loads: a version to recognise it by and one app with an id
    // and a name.
    static std::string doc(const std::string& version) {
        return R"({"version":")" + version + R"(","apps":[{"id":"a","name":"A"}]})";
    }
    // Here the order of the stored directories is fixed: the cache comes before the other one.
    std::string versionFound(const std::optional<std::string>& explicitPath) {
        return loadCatalogFrom(explicitPath, {cache, brindo}, resources, warnings).version();
    }
};

// The versions are words, not numbers, so the comparison of versions cannot step in and only the
// order of places decides.
TEST_F(CatalogSearch, FirstLoadableLocationWins) {
    auto explicitFile = dir.write("explicit.json", doc("explicit"));
    dir.write("home/.brindo/app-catalog.json", doc("brindo"));
    dir.write("share/varnhold/app-catalog.json", doc("bundle"));
    EXPECT_EQ(versionFound(explicitFile.string()), "explicit");
    // The cache has no file yet, so the second stored place wins; once one is written there, the
    // same search gives "cache".
    EXPECT_EQ(versionFound(std::nullopt), "brindo");
    dir.write("home/.cache/varnhold/app-catalog.json", doc("cache"));
    EXPECT_EQ(versionFound(std::nullopt), "cache");
    EXPECT_EQ(warnings.str(), "");
}

TEST_F(CatalogSearch, MalformedStoredCopiesAreSkippedSilently) {
    dir.write("home/.cache/varnhold/app-catalog.json", "{not json");
    dir.write("home/.brindo/app-catalog.json", "{not json");
    dir.write("share/varnhold/app-catalog.json", doc("bundle"));
    EXPECT_EQ(versionFound(std::nullopt), "bundle");
    EXPECT_EQ(warnings.str(), "");
}

// A --catalog that cannot be used is passed over without a word.
struct RejectCase {
    const char* name;
    // A function, not a path: the parameters are made when the tests are registered, long before
    // the temporary directory of a test exists.
    std::function<std::filesystem::path(const TempDir&)> make;
    // Shown in the message of a failing case, not compared with anything.
    std::string why;
};

class CatalogRejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(CatalogRejected, TheSearchGoesOnSilently) {
    TempDir dir;
    dir.write("share/varnhold/app-catalog.json",
              R"({"version":"bundle","apps":[{"id":"a","name":"A"}]})");
    const auto path = GetParam().make(dir);
    std::ostringstream warnings;
    // The stored directory does not exist, so the bundled file is the next one that can load.
    auto c = loadCatalogFrom(path.string(), {dir.path() / "none"}, dir.path() / "share/varnhold",
                             warnings);
    EXPECT_EQ(c.version(), "bundle");
    EXPECT_EQ(warnings.str(), "") << GetParam().why;
}

// In the last two cases the JSON is well formed but a field is missing or of the wrong type. That
// rejects the whole file, not just the one app.
INSTANTIATE_TEST_SUITE_P(
    Paths, CatalogRejected,
    ::testing::Values(
        RejectCase{"missing", [](const TempDir& d) { return d.path() / "missing.json"; },
                   "No such file or directory"},
        RejectCase{"directory", [](const TempDir& d) { return d.path(); }, "not a regular file"},
        RejectCase{"fifo",
                   [](const TempDir& d) {
                       // Opening a FIFO with no writer would block, so a search that opened it
                       // like a normal file would hang here instead of failing.
                       auto p = d.path() / "fifo.json";
                       ::mkfifo(p.c_str(), 0600);
                       return p;
                   },
                   "not a regular file"},
        RejectCase{"too_large",
                   [](const TempDir& d) {
                       // One byte over the limit.
                       return d.write("big.json", std::string(kCatalogReadLimit + 1, ' '));
                   },
                   "larger than the read limit"},
        RejectCase{"app_without_name",
                   [](const TempDir& d) { return d.write("bad.json", R"({"apps":[{"id":"x"}]})"); },
                   "missing \"name\""},
        RejectCase{
            "numeric_version",
            [](const TempDir& d) { return d.write("bad.json", R"({"version":2,"apps":[]})"); },
            "\"version\" is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// A published catalog of 100 000 apps, each written as the shipped file
// writes one (some 44 MB in all), loads through the path it is given.
TEST(CatalogSize, AHundredThousandAppsLoadThroughTheirPath) {
    TempDir dir;
    std::string doc = R"({"version":"big","apps":[)";
    for (int i = 0; i < 100000; ++i) {
        const std::string n = std::to_string(i);
        // A comma goes before each app but the first, since JSON allows none after the last.
        if (i) doc += ",";
        doc += R"(
    {
      "id": "app_)" +
               n + R"(",
      "name": "Application )" +
               n + R"(",
      "category": "design",
      "vertical": "design",
      "bundle_ids": ["com.vendor.Application)" +
               n + R"(", "io.github.vendor.application_)" + n + R"(", "application-)" + n + R"("],
      "web_hosts": ["application)" +
               n + R"(.example.com"],
      "modalities": ["ui_ux", "image"],
      "primary_modality": "ui_ux",
      "capture": "screenshot",
      "connector": "native_gui",
      "tier": "visual",
      "workflow_nodes": ["design", "prototype"]
    })";
    }
    doc += "]}";
    // 40 << 20 is 41,943,040 bytes. Should the entry above be shortened, this stops the test
    // before it passes on a file too small to mean anything.
    ASSERT_GT(doc.size(), std::size_t{40} << 20);
    const auto path = dir.write("big.json", doc);
    std::ostringstream warnings;
    // There is no stored directory, and the resource directory does not exist, so "big" can come
    // only from the given path. The read limit has to stay above the size of this file.
    auto c = loadCatalogFrom(path.string(), {}, dir.path() / "none", warnings);
    EXPECT_EQ(c.version(), "big");
    EXPECT_EQ(c.apps().size(), 100000u);
    EXPECT_EQ(warnings.str(), "");
}

struct VersionCase {
    const char* name;
    std::string stored, bundled, expected;
};

class CatalogVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CatalogVersions, ANewerBundledCatalogWinsOverTheStoredOne) {
    TempDir dir;
    // Both files differ in nothing but the version, so the result names the one that was chosen.
    auto doc = [](const std::string& v) {
        return R"({"version":")" + v + R"(","apps":[{"id":"a","name":"A"}]})";
    };
    dir.write("cache/app-catalog.json", doc(GetParam().stored));
    dir.write("share/app-catalog.json", doc(GetParam().bundled));
    std::ostringstream warnings;
    EXPECT_EQ(loadCatalogFrom(std::nullopt, {dir.path() / "cache"}, dir.path() / "share", warnings)
                  .version(),
              GetParam().expected);
}

// Parts are compared as numbers: 3 is below 12 and 9 below 10, although as text both would be
// above. 2026.12 is older than 2026.12.1. A stored version that is not made of numbers, like
// "beta", cannot be ranked and stays.
INSTANTIATE_TEST_SUITE_P(
    Versions, CatalogVersions,
    ::testing::Values(VersionCase{"stored_newer", "2026.12.2", "2026.12.1", "2026.12.2"},
                      VersionCase{"bundled_newer", "2026.3.1", "2026.12.1", "2026.12.1"},
                      VersionCase{"numeric_not_textual", "9.1", "10.0", "10.0"},
                      VersionCase{"shorter_is_older", "2026.12", "2026.12.1", "2026.12.1"},
                      VersionCase{"same", "2026.12.1", "2026.12.1", "2026.12.1"},
                      VersionCase{"unknown_form_keeps_stored", "beta", "2026.12.1", "beta"}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative or empty XDG_CACHE_HOME is passed over in favour of HOME, while a relative HOME is
// taken as it stands. /h need not exist, since only a path is worked out.
TEST(Paths, CacheFollowsXdgCacheHome) {
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}}), "/h/.cache/varnhold");
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}}), "/c/varnhold");
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}, {"XDG_CACHE_HOME", "rel"}}),
              "/h/.cache/varnhold");
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}), "/h/.cache/varnhold");
}

TEST_F(CatalogSearch, NothingLoadsGivesWarningAndEmptyCatalog) {
    // Calls the loader directly because versionFound() gives back just the version, and the list
    // of apps matters here. No file has been written, so each place fails.
    auto c = loadCatalogFrom(std::nullopt, {cache, brindo}, resources, warnings);
    EXPECT_TRUE(c.apps().empty());
    // The empty catalog still has a version, "0", so callers can read it without a special case.
    EXPECT_EQ(c.version(), "0");
    EXPECT_EQ(warnings.str(), "varnhold: WARNING \u2014 app-catalog.json failed to load; running "
                              "with an empty catalog (Grade disabled).\n");
}

TEST(ProcessValues, TheConnectPageSaysWhereTheUserComesFrom) {
    // Just the end of the address is fixed here, so the host may change without breaking the test,
    // but the path and the origin may not.
    EXPECT_TRUE(std::string_view(kConnectURL).ends_with("/connect?from=linux-app")) << kConnectURL;
}

} // namespace
