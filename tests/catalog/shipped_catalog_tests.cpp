/*
 * Loads the catalog from the source tree and checks its data rather than the loader. The tests
 * take it from shipped(), so whichever runs first triggers the load and the others reuse the
 * result. They check its size, that the names apps refer to are declared, that identifiers are not
 * repeated, and that chosen identities reach the expected app. A change to the JSON alone can
 * therefore make them fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include "catalog/app_catalog.h"

namespace {
using varnhold::catalog::AppCatalog;

const AppCatalog& shipped() {
    static const AppCatalog catalog = [] {
        std::ifstream in(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json");
        std::stringstream ss;
        ss << in.rdbuf();
        auto result = AppCatalog::load(ss.str());
        if (!std::holds_alternative<AppCatalog>(result)) {
            ADD_FAILURE() << std::get<varnhold::catalog::LoadError>(result).message;
            // The failure is reported only in the test that loads first. Later tests get this
            // empty catalog, over which the loops below run zero times and pass.
            return AppCatalog();
        }
        return std::get<AppCatalog>(result);
    }();
    return catalog;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(ShippedCatalog, KeepsThePopoverPromise) {
    EXPECT_GE(shipped().apps().size(), 90u);
}

TEST(ShippedCatalog, EveryModalityDeclaredAndCategoryKnown) {
    std::set<std::string> categoryIds;
    for (const auto& c : shipped().categories())
        categoryIds.insert(c.id);
    for (const auto& app : shipped().apps()) {
        EXPECT_TRUE(contains(shipped().modalities(), app.primaryModality)) << app.id;
        // The primary modality must be in the app's own list as well as the catalog's, so an app
        // relying on the default must list that too.
        EXPECT_TRUE(contains(app.modalities, app.primaryModality)) << app.id;
        for (const auto& m : app.modalities)
            EXPECT_TRUE(contains(shipped().modalities(), m)) << app.id << ": " << m;
        EXPECT_TRUE(categoryIds.contains(app.category)) << app.id;
        EXPECT_FALSE(app.workflowNodes.empty()) << app.id;
        EXPECT_TRUE(app.capture == "selection" || app.capture == "screenshot" ||
                    app.capture == "export")
            << app.id;
        EXPECT_FALSE(app.bundleIds.empty() && app.webHosts.empty()) << app.id << " is unreachable";
    }
}

TEST(ShippedCatalog, NoIdentifierListedTwice) {
    std::map<std::string, std::string> appIds, bundles, hosts;
    for (const auto& app : shipped().apps()) {
        EXPECT_TRUE(appIds.emplace(app.id, app.id).second) << "app id " << app.id;
        for (const auto& b : app.bundleIds) {
            // emplace leaves an existing entry alone, so on a repeat the iterator still names the
            // first owner. A repeat within one app fails too.
            auto [it, fresh] = bundles.emplace(b, app.id);
            EXPECT_TRUE(fresh) << b << " in " << it->second << " and " << app.id;
        }
        for (const auto& h : app.webHosts) {
            auto [it, fresh] = hosts.emplace(h, app.id);
            EXPECT_TRUE(fresh) << h << " in " << it->second << " and " << app.id;
        }
    }
}

// Identities that reach an app only through a prefix entry, or beside one.
TEST(ShippedCatalog, LinuxIdentitiesResolveToTheirOwnApp) {
    struct Case {
        const char* identity;
        const char* appId;
    };
    // Two of these identities share their first ten characters yet belong to different apps, so a
    // match on that common beginning alone would not be enough.
    for (const Case& c :
         {Case{"org.xfce.mousepad", "mousepad"}, Case{"com.visualstudio.code", "vscode"},
          Case{"md.obsidian.Obsidian", "obsidian"}, Case{"jetbrains-idea-ce", "jetbrains"},
          Case{"com.jetbrains.IntelliJ-IDEA-Community", "jetbrains"},
          Case{"jetbrains-studio", "android_studio"}, Case{"org.mozilla.firefox", "firefox"}}) {
        const auto* found = shipped().appForBundleId(c.identity);
        ASSERT_NE(found, nullptr) << c.identity;
        EXPECT_EQ(found->id, c.appId) << c.identity;
    }
}

} // namespace
