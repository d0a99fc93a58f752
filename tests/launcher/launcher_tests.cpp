#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>

#include "launcher/catalog_search.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold::launcher;
using varnhold::testing::TempDir;

struct ArgCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> value;
};

class ArgValue : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgValue, TakesTheElementAfterTheFirstMatch) {
    EXPECT_EQ(argValue(GetParam().args, "--catalog"), GetParam().value);
}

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

TEST(ProcessValues, EnvironmentKeepsEmptyValues) {
    char a[] = "BRINDO_APP_NO_PERSIST=";
    char b[] = "HOME=/home/u";
    char c[] = "HOME=/second";
    char d[] = "MALFORMED";
    char* envp[] = {a, b, c, d, nullptr};
    Environment env = environmentFrom(envp);
    EXPECT_TRUE(env.contains("BRINDO_APP_NO_PERSIST"));
    EXPECT_EQ(env.at("HOME"), "/home/u");
    EXPECT_FALSE(env.contains("MALFORMED"));
    EXPECT_EQ(&kEnv(), &kEnv());
}

TEST(Paths, HomeFromEnvironment) {
    EXPECT_EQ(homeFrom({{"HOME", "/tmp/h"}}), "/tmp/h");
    EXPECT_EQ(homeFrom({{"HOME", "rel/dir"}}), "rel/dir"); // taken as it stands
    auto fallback = homeFrom({{"HOME", ""}});
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(fallback, homeFrom({}));
}

TEST(Shell, ReturnsTheCommandsStatus) {
    EXPECT_EQ(sh("exit 7"), 7);
    EXPECT_EQ(sh("true"), 0);
    EXPECT_EQ(sh("kill -TERM $$"), 15);
    TempDir dir;
    // The command line is given to the shell whole.
    EXPECT_EQ(sh("echo hi > '" + (dir.path() / "out").string() + "' && test -s '" +
                 (dir.path() / "out").string() + "'"),
              0);
}

class CatalogSearch : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path cache = dir.path() / "home/.cache/varnhold";
    std::filesystem::path brindo = dir.path() / "home/.brindo";
    std::filesystem::path resources = dir.path() / "share/varnhold";
    std::ostringstream warnings;

    static std::string doc(const std::string& version) {
        return R"({"version":")" + version + R"(","apps":[{"id":"a","name":"A"}]})";
    }
    std::string versionFound(const std::optional<std::string>& explicitPath) {
        return loadCatalogFrom(explicitPath, {cache, brindo}, resources, warnings).version();
    }
};

TEST_F(CatalogSearch, FirstLoadableLocationWins) {
    auto explicitFile = dir.write("explicit.json", doc("explicit"));
    dir.write("home/.brindo/app-catalog.json", doc("brindo"));
    dir.write("share/varnhold/app-catalog.json", doc("bundle"));
    EXPECT_EQ(versionFound(explicitFile.string()), "explicit");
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

// A --catalog that cannot be used says which file and why, then the search goes on.
struct RejectCase {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> make;
    std::string reason;
};

class CatalogRejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(CatalogRejected, SaysWhyOnStandardError) {
    TempDir dir;
    dir.write("share/varnhold/app-catalog.json",
              R"({"version":"bundle","apps":[{"id":"a","name":"A"}]})");
    const auto path = GetParam().make(dir);
    std::ostringstream warnings;
    auto c = loadCatalogFrom(path.string(), {dir.path() / "none"}, dir.path() / "share/varnhold",
                             warnings);
    EXPECT_EQ(c.version(), "bundle");
    EXPECT_EQ(warnings.str(),
              "varnhold: ignoring the catalog " + path.string() + ": " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CatalogRejected,
    ::testing::Values(
        RejectCase{"missing", [](const TempDir& d) { return d.path() / "missing.json"; },
                   "No such file or directory"},
        RejectCase{"directory", [](const TempDir& d) { return d.path(); }, "not a regular file"},
        RejectCase{"fifo",
                   [](const TempDir& d) {
                       auto p = d.path() / "fifo.json";
                       ::mkfifo(p.c_str(), 0600);
                       return p;
                   },
                   "not a regular file"},
        RejectCase{"too_large",
                   [](const TempDir& d) {
                       return d.write("big.json", std::string(kCatalogReadLimit + 1, ' '));
                   },
                   "larger than 8 MiB"},
        RejectCase{"app_without_name",
                   [](const TempDir& d) { return d.write("bad.json", R"({"apps":[{"id":"x"}]})"); },
                   "missing \"name\""},
        RejectCase{
            "numeric_version",
            [](const TempDir& d) { return d.write("bad.json", R"({"version":2,"apps":[]})"); },
            "\"version\" is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    std::string stored, bundled, expected;
};

class CatalogVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CatalogVersions, ANewerBundledCatalogWinsOverTheStoredOne) {
    TempDir dir;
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

INSTANTIATE_TEST_SUITE_P(
    Versions, CatalogVersions,
    ::testing::Values(VersionCase{"stored_newer", "2026.12.2", "2026.12.1", "2026.12.2"},
                      VersionCase{"bundled_newer", "2026.3.1", "2026.12.1", "2026.12.1"},
                      VersionCase{"numeric_not_textual", "9.1", "10.0", "10.0"},
                      VersionCase{"shorter_is_older", "2026.12", "2026.12.1", "2026.12.1"},
                      VersionCase{"same", "2026.12.1", "2026.12.1", "2026.12.1"},
                      VersionCase{"unknown_form_keeps_stored", "beta", "2026.12.1", "beta"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Paths, CacheFollowsXdgCacheHome) {
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}}), "/h/.cache/varnhold");
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}}), "/c/varnhold");
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}, {"XDG_CACHE_HOME", "rel"}}),
              "/h/.cache/varnhold");
    EXPECT_EQ(catalogCacheDirFrom({{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}), "/h/.cache/varnhold");
}

TEST_F(CatalogSearch, NothingLoadsGivesWarningAndEmptyCatalog) {
    auto c = loadCatalogFrom(std::nullopt, {cache, brindo}, resources, warnings);
    EXPECT_TRUE(c.apps().empty());
    EXPECT_EQ(c.version(), "0");
    EXPECT_EQ(warnings.str(), "varnhold: WARNING \u2014 app-catalog.json failed to load; running "
                              "with an empty catalog (Grade disabled).\n");
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> error;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, UnknownOptionsAndMissingValues) {
    EXPECT_EQ(usageError(GetParam().args), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Usage,
    ::testing::Values(
        UsageCase{"tray", {"varnhold"}, std::nullopt},
        UsageCase{"every_mode",
                  {"v", "--selftest", "--detect", "--demo", "--version", "--help", "-h"},
                  std::nullopt},
        UsageCase{"values",
                  {"v", "--grade", "f", "--modality", "code", "--intent", "x", "--catalog", "c",
                   "--render", "r"},
                  std::nullopt},
        UsageCase{"restarted_by_the_session_manager", {"v", "-session", "10d2e3"}, std::nullopt},
        UsageCase{"value_looks_like_an_option", {"v", "--catalog", "--verison"}, std::nullopt},
        UsageCase{"misspelt", {"v", "--verison"}, "varnhold: unknown option '--verison'"},
        UsageCase{"single_dash", {"v", "-x"}, "varnhold: unknown option '-x'"},
        UsageCase{"unknown_after_known",
                  {"v", "--detect", "--json"},
                  "varnhold: unknown option '--json'"},
        UsageCase{"stray_argument", {"v", "file.txt"}, "varnhold: unexpected argument 'file.txt'"},
        UsageCase{"catalog_last",
                  {"v", "--detect", "--catalog"},
                  "varnhold: option --catalog needs a value"},
        UsageCase{"render_last", {"v", "--render"}, "varnhold: option --render needs a value"},
        UsageCase{"intent_last",
                  {"v", "--grade", "f", "--intent"},
                  "varnhold: option --intent needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessValues, TheConnectPageSaysWhereTheUserComesFrom) {
    EXPECT_TRUE(std::string_view(kConnectURL).ends_with("/connect?from=linux-app")) << kConnectURL;
}

} // namespace
