/*
 * Checks how a reported bundle identifier and application name, either of which may be missing,
 * resolve to a catalog entry. Every case goes through the same small catalog of one browser and
 * one other application, and the raw strings are expected back even when no entry matches.
 */
#include <gtest/gtest.h>

#include "detection/app_detector.h"

namespace {
using namespace varnhold::detection;
using varnhold::catalog::AppCatalog;
using varnhold::catalog::CatalogApp;

const AppCatalog& catalog() {
    // Built on the first call and kept until the program ends, so all cases resolve against the
    // same catalog object.
    static const AppCatalog c = [] {
        CatalogApp chrome;
        chrome.id = "chrome";
        chrome.name = "Google Chrome";
        chrome.bundleIds = {"com.google.Chrome"};
        chrome.isBrowser = true;
        CatalogApp premiere;
        premiere.id = "premiere";
        premiere.name = "Premiere";
        premiere.bundleIds = {"com.adobe.PremierePro"};
        return AppCatalog({chrome, premiere});
    }();
    return c;
}

struct ResolveCase {
    const char* name;
    // Empty optionals stand for values that were not reported; the raw fields then hold an empty
    // string, except that a missing name falls back to the identifier, as in id_without_name.
    std::optional<std::string> bundleId, appName;
    std::string rawBundleId, rawName;
    std::optional<std::string> appId;
    bool isBrowser;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, Detects) {
    const auto& c = GetParam();
    auto d = AppDetector::resolve(c.bundleId, c.appName, catalog());
    EXPECT_EQ(d.rawBundleId, c.rawBundleId);
    EXPECT_EQ(d.rawName, c.rawName);
    // Wrapping the id in an optional lets a result without an application compare equal to
    // nullopt, with no dereference of an empty `app`.
    EXPECT_EQ(d.app ? std::optional(d.app->id) : std::nullopt, c.appId);
    EXPECT_EQ(d.supported(), c.appId.has_value());
    EXPECT_EQ(d.isBrowser(), c.isBrowser);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"nothing_in_front", std::nullopt, std::nullopt, "", "", std::nullopt, false},
        ResolveCase{"name_only", std::nullopt, "Thing", "", "Thing", std::nullopt, false},
        ResolveCase{"id_without_name", "com.google.Chrome", std::nullopt, "com.google.Chrome",
                    "com.google.Chrome", "chrome", true},
        ResolveCase{"browser", "com.google.Chrome", "Chrome", "com.google.Chrome", "Chrome",
                    "chrome", true},
        ResolveCase{"by_prefix", "com.adobe.PremierePro.24", "Pr", "com.adobe.PremierePro.24", "Pr",
                    "premiere", false},
        ResolveCase{"unknown", "org.example.x", "X", "org.example.x", "X", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resolve, EqualityFollowsNameAndApp) {
    auto a = AppDetector::resolve("com.google.Chrome", "Chrome", catalog());
    EXPECT_EQ(a, AppDetector::resolve("com.google.Chrome", "Chrome", catalog()));
    // Both sides resolve to the chrome entry, so the differing name alone must make them unequal.
    EXPECT_NE(a, AppDetector::resolve("com.google.Chrome", "Chromium", catalog()));
}

} // namespace
