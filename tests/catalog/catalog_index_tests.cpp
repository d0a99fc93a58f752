// The lookup indexes against the plain rules they replace. Bundle identifiers:
// the last app listing the argument itself, else walk every listed
// identifier in catalog order, keep the longest of at least
// six characters that begins the argument, ties to the earlier one. URLs: walk
// the host entries (longest first) and take the first found anywhere in the
// lower-cased argument.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "catalog/app_catalog.h"
#include "util/unicode.h"

namespace {
using varnhold::catalog::AppCatalog;
using varnhold::catalog::CatalogApp;

const CatalogApp* linearRule(const AppCatalog& c,
                             const std::vector<AppCatalog::PrefixEntry>& entries,
                             const std::string& bundleId) {
    const AppCatalog::PrefixEntry* exact = nullptr;
    for (const auto& e : entries)
        if (e.prefix == bundleId) exact = &e; // the last app listing it
    if (exact) return &c.apps()[exact->app];
    const AppCatalog::PrefixEntry* best = nullptr;
    for (const auto& e : entries) {
        if (e.length < 6) continue;
        if (!bundleId.starts_with(e.prefix)) continue;
        if (best && e.length <= best->length) continue;
        best = &e;
    }
    return best ? &c.apps()[best->app] : nullptr;
}

struct GeneratedCase {
    const char* name;
    unsigned seed;
    int apps;
    int idsPerApp;
    // Pieces identifiers are glued from; few pieces give many shared prefixes.
    std::vector<std::string> pieces;
};

std::string glue(std::mt19937& rng, const std::vector<std::string>& pieces, int maxPieces) {
    std::uniform_int_distribution<int> count(1, maxPieces);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (int n = count(rng); n > 0; --n)
        out += pieces[pick(rng)];
    return out;
}

// `c.apps` apps with `c.idsPerApp` entries each in `field`, glued from the pieces.
std::vector<CatalogApp> generatedApps(const GeneratedCase& c, std::mt19937& rng,
                                      std::vector<std::string> CatalogApp::*field, int maxPieces) {
    std::vector<CatalogApp> apps;
    for (int i = 0; i < c.apps; ++i) {
        CatalogApp a;
        a.id = a.name = "app" + std::to_string(i);
        for (int j = 0; j < c.idsPerApp; ++j)
            (a.*field).push_back(glue(rng, c.pieces, maxPieces));
        apps.push_back(std::move(a));
    }
    return apps;
}

using Lookup = std::function<const CatalogApp*(const std::string&)>;

// The index names the same app as the plain rule (or none) for every query.
::testing::AssertionResult sameAppForEach(const std::vector<std::string>& queries,
                                          const Lookup& index, const Lookup& rule) {
    for (const auto& q : queries) {
        const CatalogApp* want = rule(q);
        const CatalogApp* got = index(q);
        if ((got ? got->id : "none") != (want ? want->id : "none"))
            return ::testing::AssertionFailure()
                   << "for \"" << q << "\" the index gives " << (got ? got->id : "none")
                   << ", the rule " << (want ? want->id : "none");
    }
    return ::testing::AssertionSuccess();
}

class IndexAgainstLinearRule : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(IndexAgainstLinearRule, SameAppForEveryQuery) {
    const auto& c = GetParam();
    std::mt19937 rng(c.seed);
    const auto apps = generatedApps(c, rng, &CatalogApp::bundleIds, 5);
    const AppCatalog catalog(apps);

    // Listed identifiers, their continuations and cuts, and unrelated text.
    std::vector<std::string> queries = {"", "com", "zzzzzzzzzz"};
    for (const auto& a : apps) {
        for (const auto& id : a.bundleIds) {
            queries.push_back(id);
            queries.push_back(id + glue(rng, c.pieces, 2));
            for (std::size_t n = 1; n <= varnhold::text::charCount(id); ++n)
                queries.push_back(varnhold::text::charPrefix(id, n));
        }
    }
    for (int i = 0; i < 200; ++i)
        queries.push_back(glue(rng, c.pieces, 7));

    EXPECT_TRUE(sameAppForEach(
        queries, [&](const std::string& q) { return catalog.appForBundleId(q); },
        [&, entries = catalog.bundlePrefixes()](const std::string& q) {
            return linearRule(catalog, entries, q);
        }));
}

INSTANTIATE_TEST_SUITE_P(
    Generated, IndexAgainstLinearRule,
    ::testing::Values(
        GeneratedCase{"dotted_ascii", 1, 300, 2, {"com", ".", "a", "b", "app", "Desk", "top"}},
        GeneratedCase{"short_pieces_many_ties", 2, 500, 3, {"a", "b", "c", "."}},
        GeneratedCase{"letter_case", 3, 200, 2, {"Com", "com", ".X", ".x", "ab"}},
        // Two-byte letters, and a combining accent that lengthens the bytes
        // of an identifier but not its character count.
        GeneratedCase{"multibyte", 4, 200, 2, {"é", "e", "\xcc\x81", "ab", "."}},
        GeneratedCase{"few_apps", 5, 3, 4, {"org.", "kde", ".", "k"}},
        GeneratedCase{"one_id_each", 6, 1000, 1, {"com.", "vendor", "Tool", ".", "2"}}),
    [](const auto& info) { return std::string(info.param.name); });

const CatalogApp* linearUrlRule(const AppCatalog& c, const std::string& url) {
    const std::string lower = varnhold::text::toLower(url);
    for (const auto& e : c.hostEntries())
        if (!e.host.empty() && lower.find(e.host) != std::string::npos) return &c.apps()[e.app];
    return nullptr;
}

class UrlIndexAgainstLinearRule : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(UrlIndexAgainstLinearRule, SameAppForEveryUrl) {
    const auto& c = GetParam();
    std::mt19937 rng(c.seed);
    const auto apps = generatedApps(c, rng, &CatalogApp::webHosts, 6);
    const AppCatalog catalog(apps);

    // Each entry inside an address, cut short, written in capitals, and
    // addresses glued from the same pieces.
    std::vector<std::string> urls = {"", "h", "https://", "zzzzzzzzzzzzzzzzzzzz"};
    for (const auto& a : apps) {
        for (const auto& host : a.webHosts) {
            urls.push_back(host);
            urls.push_back("https://" + host + "/" + glue(rng, c.pieces, 3));
            urls.push_back(glue(rng, c.pieces, 2) + host + glue(rng, c.pieces, 2));
            urls.push_back(varnhold::text::toUpper("https://" + host));
            for (std::size_t n = 1; n < varnhold::text::charCount(host); ++n)
                urls.push_back(varnhold::text::charPrefix(host, n));
        }
    }
    for (int i = 0; i < 300; ++i)
        urls.push_back(glue(rng, c.pieces, 12));

    EXPECT_TRUE(sameAppForEach(
        urls, [&](const std::string& u) { return catalog.appForURL(u); },
        [&](const std::string& u) { return linearUrlRule(catalog, u); }));
}

INSTANTIATE_TEST_SUITE_P(
    Generated, UrlIndexAgainstLinearRule,
    ::testing::Values(
        GeneratedCase{
            "hosts_and_paths", 11, 300, 2, {"figma", ".com", "/board", "www.", "docs", "/"}},
        // Entries of one to three bytes, of four to seven, and longer ones,
        // most of them sharing pieces.
        GeneratedCase{"short_entries_many_ties", 12, 500, 2, {"a", "b", ".", "ab"}},
        GeneratedCase{"capitals", 13, 200, 2, {"Figma", "figma", ".COM", ".com", "x"}},
        // Letters whose lower case has another byte length, and a combining accent.
        GeneratedCase{"multibyte",
                      14,
                      200,
                      2,
                      {"\xc3\x89", "\xc3\xa9", "\xcc\x81", "\xe1\xba\x9e", "ab", "."}},
        GeneratedCase{
            "one_long_entry_each", 15, 2000, 1, {"tool", "vendor", ".example", ".org/", "7"}},
        GeneratedCase{"duplicates", 16, 50, 3, {"same.host"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Enough hosts that the two indexes are built at the same time; a sample of
// the queries, since the plain rule walks every host for each.
TEST(UrlIndexAgainstLinearRule, ALargeCatalogAnswersAsASmallOne) {
    const GeneratedCase c{"large", 21, 12000, 2, {"tool", "vendor", ".example", ".org/", "7", "a"}};
    std::mt19937 rng(c.seed);
    auto apps = generatedApps(c, rng, &CatalogApp::webHosts, 6);
    for (std::size_t i = 0; i < apps.size(); ++i)
        apps[i].bundleIds = {"org.large.app" + std::to_string(i)};
    const AppCatalog catalog(apps);

    std::vector<std::string> urls = {"", "zzzzzzzzzzzzzzzzzzzz"};
    for (std::size_t i = 0; i < apps.size(); i += 97)
        for (const auto& host : apps[i].webHosts) {
            urls.push_back("https://" + host + "/x");
            urls.push_back(varnhold::text::toUpper(host));
            urls.push_back(host.substr(0, host.size() / 2));
        }
    for (int i = 0; i < 100; ++i)
        urls.push_back(glue(rng, c.pieces, 12));
    EXPECT_TRUE(sameAppForEach(
        urls, [&](const std::string& u) { return catalog.appForURL(u); },
        [&](const std::string& u) { return linearUrlRule(catalog, u); }));
    const CatalogApp* app = catalog.appForBundleId("org.large.app11999");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->id, "app11999");
}

} // namespace
