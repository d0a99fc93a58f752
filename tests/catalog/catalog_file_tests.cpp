// A catalog read from its file, a piece at a time, against the same bytes
// decoded whole, and the shipped catalog against a general JSON parser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "catalog/app_catalog.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using varnhold::catalog::AppCatalog;
using varnhold::catalog::CatalogApp;
using varnhold::catalog::LoadError;
using varnhold::catalog::LoadResult;
using varnhold::testing::TempDir;

std::string shippedText() {
    return varnhold::files::readFile(VARNHOLD_SOURCE_DIR "/resources/app-catalog.json").value();
}

// Everything a catalog holds, lookups aside, as one value to compare.
struct Content {
    std::string version;
    std::vector<std::string> modalities;
    std::vector<varnhold::catalog::CatalogCategory> categories;
    std::vector<CatalogApp> apps;
    // The defaulted comparison covers each member in turn, so a member added to this struct is
    // compared without further work.
    friend bool operator==(const Content&, const Content&) = default;
};

// A failed load gives an empty optional whatever its message, so two failures compare equal, and a
// failure never equals a loaded catalog.
std::optional<Content> contentOf(const LoadResult& result) {
    const auto* c = std::get_if<AppCatalog>(&result);
    if (!c) return std::nullopt;
    return Content{c->version(), c->modalities(), c->categories(), c->apps()};
}

// The directory object is gone once this returns, while the result lives on in the caller. The
// limit of 64 MiB is far above the documents written here, so size is not what decides these
// loads.
LoadResult fromFile(std::string_view doc) {
    TempDir dir;
    return AppCatalog::loadFile(dir.write("catalog.json", doc), 64u << 20);
}

// The shipped catalog decoded through nlohmann::json by the rules of the
// format: what the store must give back, field by field.
Content decodedByAJsonParser(const std::string& text) {
    const auto doc = nlohmann::json::parse(text);
    // An absent key and an explicit null both give the default. The contains() test must come
    // first, because operator[] on a const json object is undefined for a missing key.
    auto str = [](const nlohmann::json& o, const char* key, const char* absent) {
        return o.contains(key) && !o[key].is_null() ? o[key].get<std::string>()
                                                    : std::string(absent);
    };
    auto list = [](const nlohmann::json& o, const char* key) {
        return o.contains(key) && !o[key].is_null() ? o[key].get<std::vector<std::string>>()
                                                    : std::vector<std::string>{};
    };
    Content c{str(doc, "version", "0"), list(doc, "modalities"), {}, {}};
    for (const auto& cat : doc.value("categories", nlohmann::json::array()))
        c.categories.push_back({cat["id"], cat["label"]});
    // The list of apps and each id and name are read without a default, unlike the optional fields
    // that go through the two helpers.
    for (const auto& a : doc["apps"]) {
        // The values go in by position, so their order must follow the fields of CatalogApp. The
        // empty string is replaced below, once app.modalities can be read.
        CatalogApp app{a["id"],
                       a["name"],
                       str(a, "category", "operations"),
                       str(a, "vertical", "operations"),
                       list(a, "bundle_ids"),
                       list(a, "web_hosts"),
                       list(a, "modalities"),
                       "",
                       str(a, "capture", "screenshot"),
                       str(a, "connector", "native_gui"),
                       str(a, "tier", "full"),
                       list(a, "workflow_nodes"),
                       a.contains("is_browser") && !a["is_browser"].is_null() &&
                           a["is_browser"].get<bool>()};
        // Without a primary modality the first listed one counts: ["image","text"] gives "image",
        // and an empty list gives "text".
        app.primaryModality =
            str(a, "primary_modality", app.modalities.empty() ? "text" : app.modalities[0].c_str());
        c.apps.push_back(std::move(app));
    }
    return c;
}

TEST(CatalogFile, TheShippedCatalogHoldsWhatAJsonParserReadsInIt) {
    const std::string text = shippedText();
    const Content expected = decodedByAJsonParser(text);
    // A floor on the count, so that the comparisons below cannot pass on two nearly empty
    // catalogs.
    ASSERT_GE(expected.apps.size(), 50u);
    EXPECT_EQ(contentOf(AppCatalog::load(text)), expected);
    EXPECT_EQ(contentOf(fromFile(text)), expected);
}

// Documents whose every token, in turn, lies across the end of the first
// piece the file is read in (64 KiB), and documents that fail there.
struct StraddleCase {
    const char* name;
    std::string token; // the value of an unknown key, or of "name"
    bool asName;       // under "name", so its decoding is kept and compared
};

class CatalogFilePieces : public ::testing::TestWithParam<StraddleCase> {};

TEST_P(CatalogFilePieces, ATokenAcrossTheBufferEndReadsAsInMemory) {
    const auto& c = GetParam();
    // The token starts at byte 65536 - shift. Shift 0 puts it wholly after the mark, a shift of
    // its own length ends it exactly there, and one more leaves a closing brace as the last byte
    // before the mark. For "-12.5e+3" at shift 3, "-12" lies before the mark and ".5e+3" after it.
    for (std::size_t shift = 0; shift <= c.token.size() + 1; ++shift) {
        // Spaces bring the token to `shift` bytes before the 64 KiB mark.
        const std::string head = R"({"apps":[{"id":"a",)";
        const std::string key = c.asName ? R"("name":)" : R"("name":"n","other":)";
        const std::size_t before = head.size() + key.size();
        const std::size_t mark = 64u << 10;
        // The subtraction is unsigned, so shift and the text around the spaces must together stay
        // below 64 KiB. A very long token would wrap it to an enormous count.
        const std::string doc =
            head + std::string(mark - shift - before, ' ') + key + c.token + "}]}";
        const LoadResult inMemory = AppCatalog::load(doc);
        const LoadResult inPieces = fromFile(doc);
        // The in-memory result is the reference, so a malformed token is not required to fail
        // here, only to be treated alike both ways.
        EXPECT_EQ(std::holds_alternative<AppCatalog>(inPieces),
                  std::holds_alternative<AppCatalog>(inMemory))
            << c.name << " at shift " << shift;
        EXPECT_EQ(contentOf(inPieces), contentOf(inMemory)) << c.name << " at shift " << shift;
    }
}

// Raw literals keep their backslashes for the JSON decoder to handle, while the UTF-8 cases put
// the bytes themselves in the document. The case name becomes part of the test name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tokens, CatalogFilePieces,
    ::testing::Values(StraddleCase{"plain_string", R"("Plain name")", true},
                      StraddleCase{"escapes", R"("a\"b\\c\/d\n\u00e9\uD83D\uDE00e")", true},
                      StraddleCase{"utf8", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
                      StraddleCase{"broken_utf8", "\"ab\xe2\x82\"", true},
                      StraddleCase{"lone_surrogate", R"("x\uD800y")", true},
                      StraddleCase{"number", "-12.5e+3", false},
                      StraddleCase{"bad_number", "-12.e3", false},
                      StraddleCase{"literals", "[true,false,null]", false},
                      StraddleCase{"cut_literal", "[tru]", false},
                      StraddleCase{"nested", R"({"k\u0061y":[{"x":"y"}],"n":1})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files the existing tables do not cover: the read itself, and documents
// whose fault lies beyond the first piece.
TEST(CatalogFile, RefusesWhatCannotBeACatalog) {
    TempDir dir;
    // 102400 spaces, legal between JSON tokens, push whatever follows them past the first 65536
    // bytes.
    const std::string big(100u << 10, ' ');
    const auto fifo = dir.path() / "fifo.json";
    // No one ever writes to this pipe. A plain blocking open for reading would wait forever, so a
    // loader that tried it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each row has its own limit so that size decides only the row meant for it: 1 MiB exceeds all
    // the files written here, while the over-limit row holds 102411 bytes against 65536.
    const struct {
        const char* name;
        std::filesystem::path path;
        std::size_t limit;
    } cases[] = {
        {"missing", dir.path() / "missing.json", 1u << 20},
        {"directory", dir.path(), 1u << 20},
        {"fifo", fifo, 1u << 20},
        {"over_the_limit", dir.write("over.json", R"({"apps":[]})" + big), 64u << 10},
        {"nul_beyond_the_first_piece",
         dir.write("nul.json", R"({"apps":[]})" + big + std::string(1, '\0')), 1u << 20},
        {"truncated_beyond_the_first_piece",
         dir.write("cut.json", R"({"apps":[{"id":"a","name":")" + big), 1u << 20},
        {"wrong_type_beyond_the_first_piece",
         dir.write("type.json", R"({"apps":[{"id":"a",)" + big + R"("name":3}]})"), 1u << 20},
        {"invalid_utf8_beyond_the_first_piece",
         dir.write("utf8.json", R"({"apps":[{"id":"a",)" + big + "\"name\":\"\xff\"}]}"), 1u << 20},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(std::holds_alternative<LoadError>(AppCatalog::loadFile(c.path, c.limit)))
            << c.name;
    // Exactly at the limit is still a catalog.
    const std::string atLimit = R"({"apps":[]})" + big;
    // These are the same bytes as in the over-limit row, so the limit alone turns refusal into
    // success.
    EXPECT_TRUE(std::holds_alternative<AppCatalog>(
        AppCatalog::loadFile(dir.write("at.json", atLimit), atLimit.size())));
}

// The shipped catalog cut anywhere is refused, as a whole document is needed.
TEST(CatalogFile, EveryCutOfTheShippedCatalogFails) {
    const std::string text = shippedText();
    // Lengths are sampled 997 bytes apart, starting with the empty document. The bound drops at
    // least three bytes, so a cut never removes just a final newline and leaves a complete
    // document.
    for (std::size_t cut = 0; cut + 2 < text.size(); cut += 997) {
        EXPECT_TRUE(std::holds_alternative<LoadError>(fromFile(text.substr(0, cut)))) << cut;
        EXPECT_TRUE(std::holds_alternative<LoadError>(AppCatalog::load(text.substr(0, cut))))
            << cut;
    }
}

TEST(CatalogFile, HugeStringsDuplicateIdsAndEmptyListsKeepTheirValues) {
    std::string huge;
    // The text grows to at least 300 KiB, so the string spans several pieces. The running number
    // makes a lost or repeated stretch change the value.
    for (int i = 0; huge.size() < (300u << 10); ++i)
        huge += "part " + std::to_string(i) + " \\u00e9 ";
    const std::string doc =
        R"({"apps":[{"id":"same","name":")" + huge +
        R"(","bundle_ids":[],"web_hosts":[],"modalities":[],"workflow_nodes":[]},
        {"id":"same","name":"Second","bundle_ids":["com.x.Same"],"extra":{"deep":[[[]]]}}]})";
    const auto inPieces = contentOf(fromFile(doc));
    ASSERT_TRUE(inPieces);
    EXPECT_EQ(inPieces, contentOf(AppCatalog::load(doc)));
    ASSERT_EQ(inPieces->apps.size(), 2u);
    // The length comes from the other parser, which would expose a mistake shared by both ways of
    // loading. Each six-byte escape decodes to two bytes, so it differs from huge.size().
    EXPECT_EQ(inPieces->apps[0].name.size(),
              nlohmann::json::parse(doc)["apps"][0]["name"].get<std::string>().size());
    EXPECT_EQ(inPieces->apps[0].primaryModality, "text");
    EXPECT_EQ(inPieces->apps[1].id, "same");
}

// Records are made when first asked for: every thread gets the same one.
TEST(CatalogApps, MadeOnceAtOneAddressForEveryThreadAndCopy) {
    std::vector<CatalogApp> apps;
    for (int i = 0; i < 2000; ++i) {
        CatalogApp a;
        a.id = a.name = "app" + std::to_string(i);
        a.bundleIds = {"com.example.app" + std::to_string(i)};
        apps.push_back(a);
    }
    const AppCatalog catalog(apps);
    // All four lists exist before a thread starts, so the references handed out stay valid, and
    // each thread appends only to its own list without a lock.
    std::vector<std::vector<const CatalogApp*>> seen(4);
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&catalog, &s] {
            // Nothing has walked the records before this, so the threads compete over the first
            // access itself.
            for (const CatalogApp& a : catalog.apps())
                s.push_back(&a);
        });
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, seen[0]);
    // The copy's lookup must return the very address the threads saw through the original, so
    // copies share their records.
    const AppCatalog copy = catalog;
    EXPECT_EQ(copy.appForBundleId("com.example.app7"), seen[0][7]);
    EXPECT_EQ(std::vector<CatalogApp>(catalog.apps()), apps);
    EXPECT_THROW((void)catalog.apps().at(apps.size()), std::out_of_range);
}

} // namespace
