#include <gtest/gtest.h>

#include <sstream>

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
    std::filesystem::path brindo = dir.path() / "home/.brindo";
    std::filesystem::path resources = dir.path() / "share/varnhold";
    std::ostringstream warnings;

    static std::string doc(const std::string& version) {
        return R"({"version":")" + version + R"(","apps":[{"id":"a","name":"A"}]})";
    }
    std::string versionFound(const std::optional<std::string>& explicitPath) {
        return loadCatalogFrom(explicitPath, brindo, resources, warnings).version();
    }
};

TEST_F(CatalogSearch, FirstLoadableLocationWins) {
    auto explicitFile = dir.write("explicit.json", doc("explicit"));
    dir.write("home/.brindo/app-catalog.json", doc("brindo"));
    dir.write("share/varnhold/app-catalog.json", doc("bundle"));
    EXPECT_EQ(versionFound(explicitFile.string()), "explicit");
    EXPECT_EQ(versionFound(std::nullopt), "brindo");
    EXPECT_EQ(versionFound((dir.path() / "missing.json").string()), "brindo");
    EXPECT_EQ(versionFound(dir.path().string()), "brindo"); // a directory is skipped
    EXPECT_EQ(warnings.str(), "");
}

TEST_F(CatalogSearch, MalformedCopiesAreSkippedSilently) {
    auto bad = dir.write("bad.json", R"({"apps":[{"id":"x"}]})");
    dir.write("home/.brindo/app-catalog.json", "{not json");
    dir.write("share/varnhold/app-catalog.json", doc("bundle"));
    EXPECT_EQ(versionFound(bad.string()), "bundle");
    EXPECT_EQ(warnings.str(), "");
}

TEST_F(CatalogSearch, NothingLoadsGivesWarningAndEmptyCatalog) {
    auto c = loadCatalogFrom(std::nullopt, brindo, resources, warnings);
    EXPECT_TRUE(c.apps().empty());
    EXPECT_EQ(c.version(), "0");
    EXPECT_EQ(warnings.str(), "Varnhold: WARNING \u2014 app-catalog.json failed to load; running "
                              "with an empty catalog (Grade disabled).\n");
}

} // namespace
