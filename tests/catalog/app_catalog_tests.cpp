/*
 * Exercises the catalog from two sides: through load, which turns a JSON document into either an
 * AppCatalog or a LoadError, and through the constructor, which takes apps built by appWith and so
 * tests the lookups without any JSON. Lookups hand back a pointer into the catalog's own app list,
 * or null, and idOf turns that into an optional id the tables can compare. Each lookup suite keeps
 * one static catalog for all its rows, and the order of the apps in it decides some of the
 * expected answers. A last suite holds the JSON reader against nlohmann::json.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "catalog/app_catalog.h"

namespace {
using varnhold::catalog::AppCatalog;
using varnhold::catalog::CatalogApp;
using varnhold::catalog::LoadError;

// A failed load is recorded as a test failure but does not stop the caller, which goes on with an
// empty catalog. A test must therefore check a size with ASSERT, or use at(), before it takes an
// element from the result.
AppCatalog mustLoad(std::string_view doc) {
    auto result = AppCatalog::load(doc);
    if (auto* err = std::get_if<LoadError>(&result)) ADD_FAILURE() << err->message;
    return std::holds_alternative<AppCatalog>(result) ? std::get<AppCatalog>(result) : AppCatalog();
}

// The id doubles as the name, and fields not set here keep CatalogApp's defaults, so a lookup test
// spells out just the identifiers or hosts it is about.
CatalogApp appWith(std::string id, std::vector<std::string> bundles,
                   std::vector<std::string> hosts = {}) {
    CatalogApp a;
    a.id = a.name = std::move(id);
    a.bundleIds = std::move(bundles);
    a.webHosts = std::move(hosts);
    return a;
}

// Copies the id out, so a missed lookup becomes nullopt and prints as such in a failure; reading
// the id through the null pointer would crash the test instead.
std::optional<std::string> idOf(const CatalogApp* app) {
    return app ? std::optional(app->id) : std::nullopt;
}

TEST(CatalogDecode, EmptyAppListLoads) {
    auto c = mustLoad(R"({"apps":[]})");
    EXPECT_EQ(c.version(), "0");
    EXPECT_TRUE(c.modalities().empty());
    EXPECT_TRUE(c.categories().empty());
    EXPECT_TRUE(c.apps().empty());
    EXPECT_TRUE(c.bundlePrefixes().empty());
    EXPECT_TRUE(c.hostEntries().empty());
}

TEST(CatalogDecode, AbsentAndNullKeysTakeDefaults) {
    auto c = mustLoad(R"({"schema":null,"version":null,"apps":[
        {"id":"x","name":"X"},
        {"id":"y","name":"Y","category":null,"bundle_ids":null,"is_browser":null,
         "primary_modality":null,"modalities":["image","text"]}]})");
    ASSERT_EQ(c.apps().size(), 2u);
    CatalogApp expected;
    expected.id = "x";
    expected.name = "X";
    EXPECT_EQ(c.apps()[0], expected);
    // The comparison above would still pass if a default changed in CatalogApp itself, since both
    // sides would change together. The literals from here on pin the actual values.
    EXPECT_EQ(c.apps()[0].category, "operations");
    EXPECT_EQ(c.apps()[0].vertical, "operations");
    EXPECT_EQ(c.apps()[0].primaryModality, "text");
    EXPECT_EQ(c.apps()[0].capture, "screenshot");
    EXPECT_EQ(c.apps()[0].connector, "native_gui");
    EXPECT_EQ(c.apps()[0].tier, "full");
    EXPECT_FALSE(c.apps()[0].isBrowser);
    // A null primary_modality falls back to the app's first listed modality: y lists image, then
    // text, and gets image. App x lists none and gets text.
    EXPECT_EQ(c.apps()[1].primaryModality, "image");
    EXPECT_EQ(c.apps()[1].category, "operations");
    EXPECT_EQ(c.version(), "0");
}

TEST(CatalogDecode, ReadsEveryField) {
    auto c = mustLoad(R"({"schema":"s","version":"7","modalities":["text","code"],
        "categories":[{"id":"docs","label":"Docs"}],
        "unknown_key":{"ignored":true},
        "apps":[{"id":"a","name":"A","category":"docs","vertical":"v","bundle_ids":["b1","b2"],
                 "web_hosts":["h.com"],"modalities":["code"],"primary_modality":"text",
                 "capture":"selection","connector":"c","tier":"t","workflow_nodes":["n1"],
                 "is_browser":true,"extra":1}]})");
    EXPECT_EQ(c.version(), "7");
    EXPECT_EQ(c.modalities(), (std::vector<std::string>{"text", "code"}));
    ASSERT_EQ(c.categories().size(), 1u);
    EXPECT_EQ(c.categories()[0].label, "Docs");
    // The app names text as its primary modality although its own list holds just code: a value
    // that is given is kept as it is and not checked against the list.
    const CatalogApp& a = c.apps().at(0);
    // Filled by position, so this depends on the order in which CatalogApp declares its members.
    // Nearly every value differs from the others, so that two string fields swapped by the reader,
    // or by a reordering of the struct, show up as a mismatch.
    EXPECT_EQ(a, (CatalogApp{"a",
                             "A",
                             "docs",
                             "v",
                             {"b1", "b2"},
                             {"h.com"},
                             {"code"},
                             "text",
                             "selection",
                             "c",
                             "t",
                             {"n1"},
                             true}));
}

struct FailCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // just letters, digits and underscores, as GoogleTest requires. The same goes for the other
    // case tables.
    const char* name;
    std::string doc;
};

class CatalogDecodeFails : public ::testing::TestWithParam<FailCase> {};

// One bad entry anywhere rejects the whole document; there is no catalog with the bad app left
// out. Null is accepted for an optional key, but not for apps, nor as an element of a string list.
TEST_P(CatalogDecodeFails, WholeLoadFails) {
    EXPECT_TRUE(std::holds_alternative<LoadError>(AppCatalog::load(GetParam().doc)));
}

// The two rows with a NUL pass a length because a bare literal would end at the NUL. In
// garbage_after_a_nul that would leave the 11 bytes of {"apps":[]}, a valid document that loads;
// with 16 bytes the NULs and part of the junk reach the reader.
INSTANTIATE_TEST_SUITE_P(
    Documents, CatalogDecodeFails,
    ::testing::Values(
        FailCase{"not_json", "{apps:"}, FailCase{"empty_bytes", ""},
        FailCase{"top_level_array", "[]"}, FailCase{"missing_apps", R"({"version":"1"})"},
        FailCase{"null_apps", R"({"apps":null})"}, FailCase{"apps_object", R"({"apps":{}})"},
        FailCase{"app_without_name", R"({"apps":[{"id":"x"}]})"},
        FailCase{"app_without_id", R"({"apps":[{"name":"X"}]})"},
        FailCase{"app_not_object", R"({"apps":["x"]})"},
        FailCase{"numeric_version", R"({"version":2,"apps":[]})"},
        FailCase{"numeric_schema", R"({"schema":1,"apps":[]})"},
        FailCase{"numeric_name", R"({"apps":[{"id":"x","name":3}]})"},
        FailCase{"string_bundle_ids", R"({"apps":[{"id":"x","name":"X","bundle_ids":"b"}]})"},
        FailCase{"string_is_browser", R"({"apps":[{"id":"x","name":"X","is_browser":"true"}]})"},
        FailCase{"number_in_modalities", R"({"apps":[{"id":"x","name":"X","modalities":[1]}]})"},
        FailCase{"null_in_modalities",
                 R"({"apps":[{"id":"x","name":"X","modalities":["a",null]}]})"},
        FailCase{"category_without_label", R"({"categories":[{"id":"d"}],"apps":[]})"},
        FailCase{"categories_object", R"({"categories":{},"apps":[]})"},
        FailCase{"declared_modality_number", R"({"modalities":[true],"apps":[]})"},
        FailCase{"invalid_utf8", "{\"apps\":[{\"id\":\"\xff\",\"name\":\"X\"}]}"},
        FailCase{"trailing_garbage", R"({"apps":[]} x)"},
        FailCase{"garbage_after_a_nul", std::string("{\"apps\":[]}\0\0junk", 16)},
        FailCase{"nul_inside", std::string("{\"apps\":[]\0}", 12)}),
    [](const auto& info) { return std::string(info.param.name); });

// Two indexes answer for the same identifier and settle a duplicate in opposite ways: in the exact
// one the later app replaces the earlier, while the prefix list keeps an entry for each in app
// order.
TEST(CatalogIndexes, LastAppTakesSharedExactIdButPrefixListKeepsBoth) {
    AppCatalog c({appWith("first", {"com.shared.App"}), appWith("second", {"com.shared.App"})});
    EXPECT_EQ(idOf(c.appForBundleId("com.shared.App")), "second");
    ASSERT_EQ(c.bundlePrefixes().size(), 2u);
    // An entry names its app by position in apps(), not by pointer.
    EXPECT_EQ(c.apps()[c.bundlePrefixes()[0].app].id, "first");
    EXPECT_EQ(c.apps()[c.bundlePrefixes()[1].app].id, "second");
    // The prefix step sees the first one for a continuing identifier.
    EXPECT_EQ(idOf(c.appForBundleId("com.shared.App.Helper")), "first");
}

TEST(CatalogIndexes, HostsLowerCasedLongestFirstStable) {
    AppCatalog c({appWith("bare", {}, {"Figma.COM", "bb.io"}),
                  appWith("board", {}, {"figma.com/board"}), appWith("same", {}, {"aa.io"})});
    std::vector<std::string> hosts;
    for (const auto& h : c.hostEntries())
        hosts.push_back(std::string(h.host) + ">" + c.apps()[h.app].id);
    // The lengths are 15, 9, 5 and 5. The longer figma.com/board must come before figma.com, or
    // the bare host would claim its URLs. The two hosts of 5 stay in app order, bb.io before
    // aa.io, which an alphabetical tie-break would reverse.
    EXPECT_EQ(hosts, (std::vector<std::string>{"figma.com/board>board", "figma.com>bare",
                                               "bb.io>bare", "aa.io>same"}));
}

struct BundleCase {
    const char* name;
    std::string bundleId;
    // nullopt means that no app may be found.
    std::optional<std::string> appId;
};

class BundleLookup : public ::testing::TestWithParam<BundleCase> {};

TEST_P(BundleLookup, Resolves) {
    // Built once and shared by the rows, which do nothing but look things up. Moving an app in
    // this list can change the result of a tie.
    static const AppCatalog catalog({
        appWith("figma", {"com.figma.Desktop"}),
        appWith("premiere", {"com.adobe.PremierePro"}),
        appWith("jetbrains", {"com.jetbrains"}),
        appWith("five", {"abcde"}),
        appWith("six", {"abcdef"}),
        appWith("short_first", {"org.tie.aa"}),
        appWith("long_later", {"org.tie.aa.long"}),
        appWith("tie_first", {"net.same.x1"}),
        appWith("tie_second", {"net.same.x1"}),
        appWith("equal_a", {"io.eq.aaaa"}),
        appWith("equal_b", {"io.eq.aaab"}),
    });
    const auto& c = GetParam();
    EXPECT_EQ(idOf(catalog.appForBundleId(c.bundleId)), c.appId);
}

// An exact match is tried first, then the longest listed identifier that the input starts with.
// For org.tie.aa.long.x both org.tie.aa (10 characters) and org.tie.aa.long (15) fit, and the
// longer wins though it is listed later. Listed identifiers of 5 characters match exactly or not
// at all: abcdeX finds nothing, while abcdefX finds abcdef. No dot is needed after the prefix, and
// letter case counts throughout.
INSTANTIATE_TEST_SUITE_P(
    Rules, BundleLookup,
    ::testing::Values(BundleCase{"exact", "com.figma.Desktop", "figma"},
                      BundleCase{"versioned_prefix", "com.adobe.PremierePro.24", "premiere"},
                      BundleCase{"shorter_listed_prefix", "com.jetbrains.intellij", "jetbrains"},
                      BundleCase{"no_separator_needed", "com.figma.DesktopHelper", "figma"},
                      BundleCase{"unknown", "com.example.nope", std::nullopt},
                      BundleCase{"short_junk", "com", std::nullopt},
                      BundleCase{"empty", "", std::nullopt},
                      BundleCase{"five_chars_exact_only", "abcde", "five"},
                      BundleCase{"five_chars_never_prefix", "abcdeX", std::nullopt},
                      BundleCase{"six_chars_prefix", "abcdefX", "six"},
                      BundleCase{"longer_wins_over_order", "org.tie.aa.long.x", "long_later"},
                      BundleCase{"equal_length_earlier_wins", "net.same.x1.y", "tie_first"},
                      BundleCase{"case_differs_exact", "com.Figma.Desktop", std::nullopt},
                      BundleCase{"case_differs_prefix", "COM.ADOBE.PREMIEREPRO.24", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
    const char* name;
    std::string url;
    std::optional<std::string> appId;
};

class UrlLookup : public ::testing::TestWithParam<UrlCase> {};

// Listed hosts may carry the start of a path, which is how two apps on docs.google.com are told
// apart.
TEST_P(UrlLookup, Resolves) {
    static const AppCatalog catalog({
        appWith("figma", {}, {"figma.com"}),
        appWith("figjam", {}, {"figma.com/board"}),
        appWith("docs", {}, {"docs.google.com/document"}),
        appWith("sheets", {}, {"docs.google.com/spreadsheets"}),
        appWith("cafe", {}, {"CAF\u00C9.example"}),
        appWith("empty_host", {}, {""}),
    });
    EXPECT_EQ(idOf(catalog.appForURL(GetParam().url)), GetParam().appId);
}

// The host is looked for inside the text, so "see figma.com!" matches without a scheme. Unlike
// bundle identifiers, URLs match whatever their case, beyond ASCII too: the catalog's capital É
// meets the é in the URL. For figma.com/board/x both figma entries fit, and the longer one decides
// although the bare host is listed first.
INSTANTIATE_TEST_SUITE_P(
    Rules, UrlLookup,
    ::testing::Values(UrlCase{"board_path_wins", "https://www.figma.com/board/x", "figjam"},
                      UrlCase{"other_path_bare_host", "https://www.figma.com/file/x", "figma"},
                      UrlCase{"capitals", "HTTPS://WWW.FIGMA.COM/BOARD/X", "figjam"},
                      UrlCase{"docs", "https://docs.google.com/document/d/1/edit", "docs"},
                      UrlCase{"sheets", "https://docs.google.com/spreadsheets/d/1", "sheets"},
                      UrlCase{"non_ascii_host", "https://caf\u00E9.example/x", "cafe"},
                      UrlCase{"text_around_url", "see figma.com!", "figma"},
                      UrlCase{"unknown", "https://example.org/", std::nullopt},
                      UrlCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// For an id declared twice the first label stays, unlike the exact bundle index, where the last
// app wins. An unknown id comes back unchanged, so a caller has something to show even from an
// empty catalog.
TEST(CategoryLookup, FirstLabelOrTheIdItself) {
    AppCatalog c({}, "1", {}, {{"docs", "Docs"}, {"docs", "Second"}, {"design", "Design"}});
    EXPECT_EQ(c.category("docs"), "Docs");
    EXPECT_EQ(c.category("design"), "Design");
    EXPECT_EQ(c.category("Docs"), "Docs"); // no such id: echoed
    EXPECT_EQ(c.category("missing"), "missing");
    EXPECT_EQ(AppCatalog().category("x"), "x");
}

TEST(EmptyCatalog, FindsNothing) {
    AppCatalog c;
    EXPECT_EQ(c.version(), "0");
    EXPECT_EQ(c.appForBundleId("com.figma.Desktop"), nullptr);
    EXPECT_EQ(c.appForURL("https://figma.com"), nullptr);
}

// The indexes view the apps' own identifiers: a copy or a move must outlive
// the catalog it came from (AddressSanitizer sees a view left behind).
TEST(CatalogCopy, LookupsPointIntoTheCopyAndOutliveTheOriginal) {
    // Held in an optional so that reset() can destroy it while the three others live on.
    std::optional<AppCatalog> original(
        AppCatalog({appWith("a", {"com.example.app.a"}), appWith("b", {"com.example.b"})}));
    AppCatalog copy = *original;
    AppCatalog assigned;
    assigned = *original;
    // Moving comes last because it may empty the source that the two copies are made from.
    AppCatalog moved = std::move(*original);
    original.reset();
    for (const AppCatalog* c : {&copy, &assigned, &moved}) {
        // Compares addresses, not ids: an index still tied to the original would give an app with
        // the right id but outside this catalog's own list.
        EXPECT_EQ(c->appForBundleId("com.example.app.a"), &c->apps()[0]);
        EXPECT_EQ(c->appForBundleId("com.example.app.a.Helper"), &c->apps()[0]); // by prefix
        EXPECT_EQ(c->appForBundleId("com.example.b"), &c->apps()[1]);
    }
}

TEST(ExactIndex, GrowsPastWhatWasReservedAndKeepsEveryNumber) {
    using varnhold::catalog::ExactIndex;
    ExactIndex index;
    // Room for 4 and then 100 keys, so the index has to grow while it is being filled, and numbers
    // given out before must survive that.
    index.reserve(4);
    // The keys are all in place before the first add, so no later push_back can move a string the
    // index has already been given.
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i)
        keys.push_back("key." + std::to_string(i));
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(index.add(keys[i]), i);
    // Adding a known key takes no new number, so the size checked next is still 100.
    EXPECT_EQ(index.add(keys[7]), 7u); // there already: its own number
    EXPECT_EQ(index.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(index.find(keys[i]), i) << keys[i];
    // The keys run from key.0 to key.99, so this is the first one never added. The line after asks
    // an index that has had neither reserve nor add, which must report a miss too.
    EXPECT_EQ(index.find("key.100"), ExactIndex::npos);
    EXPECT_EQ(ExactIndex().find("key.1"), ExactIndex::npos);
}

} // namespace

// The catalog's reader accepts exactly the JSON a general parser does: each
// value below sits under a key the catalog does not know, and the load must
// succeed exactly when nlohmann::json accepts the whole document.
struct GrammarCase {
    const char* name;
    // Pasted into the document as it stands, so a string value brings its own quotes.
    std::string value;
};

class CatalogGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(CatalogGrammar, AcceptsWhatAJsonParserAccepts) {
    // apps has to be there: without it load fails for a reason of its own, while the general
    // parser would still accept the document, and the two verdicts would differ over something
    // other than the value.
    const std::string doc = "{\"other\":" + GetParam().value + ",\"apps\":[]}";
    const bool accepted = std::holds_alternative<AppCatalog>(AppCatalog::load(doc));
    // No row states its expected verdict; the parser supplies it. For the value 1 2 the document
    // is {"other":1 2,"apps":[]}, which both must refuse.
    EXPECT_EQ(accepted, nlohmann::json::accept(doc)) << doc;
}

// Raw literals leave backslashes for the JSON reader to interpret, while ordinary literals put
// real control characters and broken UTF-8 bytes into the document. The deep row nests 10000
// arrays, so a reader that recursed for each level could run out of stack on a value it merely has
// to skip.
INSTANTIATE_TEST_SUITE_P(
    Values, CatalogGrammar,
    ::testing::Values(
        GrammarCase{"integer", "12"}, GrammarCase{"negative_zero", "-0"},
        GrammarCase{"fraction_exponent", "-1.5e+10"}, GrammarCase{"capital_exponent", "2E-3"},
        GrammarCase{"leading_zero", "012"}, GrammarCase{"bare_minus", "-"},
        GrammarCase{"plus_sign", "+1"}, GrammarCase{"dot_without_digits", "1."},
        GrammarCase{"exponent_without_digits", "1e"}, GrammarCase{"leading_dot", ".5"},
        GrammarCase{"literals", "[true,false,null]"}, GrammarCase{"truncated_literal", "tru"},
        GrammarCase{"capital_literal", "True"},
        GrammarCase{"nested", R"({"a":[{"b":{}},[]],"c":{"d":[1]}})"},
        GrammarCase{"deep", std::string(10000, '[') + std::string(10000, ']')},
        GrammarCase{"unbalanced", "[[1]"}, GrammarCase{"mismatched", "[1}"},
        GrammarCase{"trailing_comma_array", "[1,]"},
        GrammarCase{"trailing_comma_object", R"({"a":1,})"},
        GrammarCase{"missing_colon", R"({"a" 1})"}, GrammarCase{"number_key", "{1:2}"},
        GrammarCase{"single_quotes", "'a'"}, GrammarCase{"comment", "/* x */ 1"},
        GrammarCase{"whitespace", " \t\r\n[ 1 , 2 ] \n"}, GrammarCase{"form_feed", "\f1"},
        GrammarCase{"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")"},
        GrammarCase{"bad_escape", R"("\x")"}, GrammarCase{"short_unicode_escape", R"("\u12")"},
        GrammarCase{"lone_high_surrogate", R"("\uD800")"},
        GrammarCase{"lone_low_surrogate", R"("\uDC00")"},
        GrammarCase{"high_surrogate_then_letter", R"("\uD800\u0041")"},
        GrammarCase{"nul_escape", R"("\u0000")"}, GrammarCase{"raw_tab", "\"a\tb\""},
        GrammarCase{"raw_newline", "\"a\nb\""}, GrammarCase{"unterminated", "\"abc"},
        GrammarCase{"two_byte_utf8", "\"\xc3\xa9\""},
        GrammarCase{"four_byte_utf8", "\"\xf0\x9f\x98\x80\""},
        GrammarCase{"overlong_utf8", "\"\xc0\xaf\""},
        GrammarCase{"encoded_surrogate", "\"\xed\xa0\x80\""},
        GrammarCase{"above_unicode", "\"\xf4\x90\x80\x80\""},
        GrammarCase{"truncated_utf8", "\"\xe2\x82\""},
        GrammarCase{"stray_continuation", "\"\x80\""},
        GrammarCase{"utf8_outside_string", "\xc3\xa9"}, GrammarCase{"two_values", "1 2"},
        GrammarCase{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The document opens with a UTF-8 byte order mark, which the reader must step over. A repeated key
// replaces the earlier value outright: bundle_ids ends as the second list, not both joined, and
// the null after version "1" brings back the default "0".
TEST(CatalogDecode, DecodesEscapesAndTakesTheLastOfARepeatedKey) {
    auto c = mustLoad("\xEF\xBB\xBF"
                      R"({"apps":[{"id":"a","name":"Caf\u00e9 \uD83D\uDE00 \"x\"\\/",
        "name":"Caf\u00e9 \uD83D\uDE00 \"q\"\\/","bundle_ids":["x"],"bundle_ids":["y\tz"]}],
        "version":"1","version":null})");
    ASSERT_EQ(c.apps().size(), 1u);
    // The surrogate pair D83D DE00 has to be joined into the single code point U+1F600, written as
    // the four bytes f0 9f 98 80; encoding each half by itself would give invalid UTF-8. The q,
    // where the first name has x, shows that the second name was kept.
    EXPECT_EQ(c.apps()[0].name, "Caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\\/");
    EXPECT_EQ(c.apps()[0].bundleIds, (std::vector<std::string>{"y\tz"}));
    EXPECT_EQ(c.version(), "0");
}
