/*
 * Runs the catalog self-test against small hand-built catalogs and checks both its return status
 * and the text it prints. Each parameterized case pairs a catalog with the status and the exact
 * failure labels it should give; the labels are parsed back out of the captured stream. A separate
 * test pins the closing summary for a passing and a failing run. Labels and line counts are
 * compared literally, so rewording, reordering or adding a check means updating the expectations
 * here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "selftest/self_test.h"

namespace {
using varnhold::catalog::AppCatalog;
using varnhold::catalog::CatalogApp;

CatalogApp app(std::string id, std::vector<std::string> bundles, std::vector<std::string> hosts,
               std::string modality = "text", std::vector<std::string> nodes = {}) {
    CatalogApp a;
    // The assignment runs right to left: name takes the moved string, then id copies it from name,
    // so both hold the same text.
    a.id = a.name = std::move(id);
    a.bundleIds = std::move(bundles);
    a.webHosts = std::move(hosts);
    a.modalities = {modality};
    a.primaryModality = modality;
    a.workflowNodes = std::move(nodes);
    return a;
}

// The smallest catalog that meets every expectation, padded to `count` apps.
AppCatalog minimal(std::size_t count, std::string paddingModality = "text") {
    std::vector<CatalogApp> apps = {
        app("figma", {"com.figma.Desktop"}, {"figma.com"}),
        app("figjam", {}, {"figma.com/board"}),
        app("vscode", {"com.microsoft.VSCode"}, {}, "code", {"build"}),
        app("notion", {"notion.id"}, {}),
        app("premiere", {"com.adobe.PremierePro"}, {}),
        app("jetbrains", {"com.jetbrains"}, {}),
        app("google_docs", {}, {"docs.google.com/document"}),
        app("google_sheets", {}, {"docs.google.com/spreadsheets"}),
    };
    // Padding ids follow the current size, so they run from pad8 to pad49 for a count of 50 and
    // stay unique. Padding has no bundles or hosts. A count below 8 still yields the eight base
    // apps.
    while (apps.size() < count)
        apps.push_back(app("pad" + std::to_string(apps.size()), {}, {}, paddingModality));
    return AppCatalog(apps, "1", {"text", "code"});
}

// Keeps the printed order, which matters because the result is compared as a vector. The summary
// line is not picked up, since it starts with "selftest:" rather than the six-character "FAIL  "
// prefix.
std::vector<std::string> failedLabels(const std::string& out) {
    std::vector<std::string> failed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("FAIL  ", 0) == 0) failed.push_back(line.substr(6));
    return failed;
}

struct SelfTestCase {
    const char* name;
    AppCatalog catalog;
    int status;
    std::vector<std::string> failed;
};

class SelfTestRun : public ::testing::TestWithParam<SelfTestCase> {};

TEST_P(SelfTestRun, ReportsEveryCheck) {
    std::ostringstream out;
    EXPECT_EQ(varnhold::selftest::SelfTest::run(GetParam().catalog, out), GetParam().status);
    EXPECT_EQ(failedLabels(out.str()), GetParam().failed) << out.str();
    int lines = 0;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        ++lines;
    // The total holds for failing catalogs too, so a failed check must not cut the run short.
    EXPECT_EQ(lines, 25); // 23 checks, a blank line and the summary
}

// The empty catalog does not list "all primary_modalities valid", as there is no app to break it.
INSTANTIATE_TEST_SUITE_P(
    Catalogs, SelfTestRun,
    ::testing::Values(
        SelfTestCase{"complete", minimal(50), 0, {}},
        SelfTestCase{"one_short", minimal(49), 1, {"catalog has >= 50 apps (49)"}},
        SelfTestCase{
            "undeclared_modality", minimal(50, "video"), 1, {"all primary_modalities valid"}},
        SelfTestCase{"no_declared_modalities",
                     AppCatalog(minimal(50).apps()),
                     1,
                     {"catalog declares modalities", "all primary_modalities valid"}},
        SelfTestCase{"empty",
                     AppCatalog(),
                     1,
                     {"catalog has >= 50 apps (0)", "catalog declares modalities",
                      "exact: com.figma.Desktop -> figma", "exact: com.microsoft.VSCode -> vscode",
                      "exact: notion.id -> notion", "prefix: com.adobe.PremierePro.24 -> premiere",
                      "prefix: com.jetbrains.intellij -> jetbrains",
                      "url figma.com/board -> figjam",
                      "url docs.google.com/document -> google_docs",
                      "url docs.google.com/spreadsheets -> google_sheets",
                      "workflow node from current app"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelfTestSummary, NamesTheCountOrTheFailures) {
    std::ostringstream pass, fail;
    varnhold::selftest::SelfTest::run(minimal(50), pass);
    EXPECT_TRUE(
        pass.str().ends_with("PASS  multi-modal detected\n\nselftest: ALL PASS (50 apps)\n"));
    // The 11 matches the number of labels in the "empty" case above; change them together.
    varnhold::selftest::SelfTest::run(AppCatalog(), fail);
    EXPECT_TRUE(fail.str().ends_with("\n\nselftest: 11 FAILURE(S)\n"));
}

} // namespace
