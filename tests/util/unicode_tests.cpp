/*
 * Checks the text helpers on UTF-8 strings, where one visible character can span several bytes or
 * code points. Counting and trimming draw their inputs from parameter tables, one test per row,
 * while the other tests call a helper directly on literals. No state is shared, so the tests can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "util/unicode.h"

namespace {
using namespace varnhold::text;

struct CountCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string input;
    std::size_t chars;
};

class CharCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(CharCount, CountsUserPerceivedCharacters) {
    EXPECT_EQ(charCount(GetParam().input), GetParam().chars);
}

// The combining_accent row holds four code points (e, U+0301, t, U+00E9) but three characters,
// since the accent joins its e. Two regional indicators make one flag, and emoji linked by U+200D
// count as one.
INSTANTIATE_TEST_SUITE_P(
    Text, CharCount,
    ::testing::Values(CountCase{"empty", "", 0}, CountCase{"ascii", "abc", 3},
                      CountCase{"crlf_is_one", "a\r\nb", 3},
                      CountCase{"combining_accent", "e\u0301t\u00e9", 3},
                      CountCase{"flag_emoji", "\U0001F1E9\U0001F1EA!", 2},
                      CountCase{"family_emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharPrefix, CutsAtCharacterBoundaries) {
    EXPECT_EQ(charPrefix("hello", 3), "hel");
    EXPECT_EQ(charPrefix("hi", 5), "hi");
    EXPECT_EQ(charPrefix("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    // Regional indicators pair up from the left: these four are two flags, so a prefix of one
    // keeps two code points.
    EXPECT_EQ(charPrefix("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1), "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(charPrefix("a\r\nb", 2), "a\r\n");
    EXPECT_EQ(charPrefix("abc", 0), "");
}

TEST(ToLower, UsesFullUnicodeMapping) {
    EXPECT_EQ(toLower("HTTPS://Docs.Google.COM"), "https://docs.google.com");
    EXPECT_EQ(toLower("\u00C9COLE"), "\u00E9cole");
    EXPECT_EQ(toLower("\u0130"), "i\u0307"); // dotted capital I: two code points
    // Lowercasing depends on position: the sigma that ends the word becomes U+03C2, the one that
    // starts it U+03C3.
    EXPECT_EQ(toLower("\u03A3\u039F\u03A6\u039F\u03A3"), "\u03C3\u03BF\u03C6\u03BF\u03C2");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(trim("  \t\r\n x y \n"), "x y");
    EXPECT_EQ(trim("\u00A0\u2003text\u3000"), "text");
    EXPECT_EQ(trim(" \n\t "), "");
    EXPECT_EQ(trim("\u00E9"), "\u00E9");
}

// Every code point with Unicode's White_Space property is trimmed; format
// characters that only look empty are kept.
struct SpaceCase {
    const char* text;
    bool white;
};

class TrimSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(TrimSpace, TrimsExactlyWhiteSpace) {
    // The sample stands on both sides of the x, so one comparison covers both ends; a kept sample
    // must leave the whole string unchanged.
    const std::string s = std::string(GetParam().text) + "x" + GetParam().text;
    EXPECT_EQ(trim(s), GetParam().white ? "x" : s);
}

INSTANTIATE_TEST_SUITE_P(CodePoints, TrimSpace,
                         ::testing::Values(SpaceCase{"\t", true}, SpaceCase{"\v", true},
                                           SpaceCase{"\f", true}, SpaceCase{"\r", true},
                                           SpaceCase{" ", true}, SpaceCase{"\u0085", true},
                                           SpaceCase{"\u00A0", true}, SpaceCase{"\u1680", true},
                                           SpaceCase{"\u2000", true}, SpaceCase{"\u200A", true},
                                           SpaceCase{"\u2028", true}, SpaceCase{"\u2029", true},
                                           SpaceCase{"\u202F", true}, SpaceCase{"\u205F", true},
                                           SpaceCase{"\u3000", true}, SpaceCase{"\u200B", false},
                                           SpaceCase{"\u180E", false}, SpaceCase{"\uFEFF", false},
                                           SpaceCase{"\u2060", false}, SpaceCase{"\u0084", false}));

TEST(ChangeCase, GrowsTextAndReplacesInvalidBytes) {
    EXPECT_EQ(toUpper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(toUpper("\uFB03"), "FFI"); // one ligature, three letters
    EXPECT_EQ(toLower("\xff\u00C9"), "\uFFFD\u00E9");
    // A long input whose last letter expands: 301 characters become 302, and none may be cut off.
    EXPECT_EQ(toUpper(std::string(300, 'a') + "\u00DF"), std::string(300, 'A') + "SS");
}

TEST(Utf8, ValidatesEncoding) {
    EXPECT_TRUE(isValidUtf8("plain \u00E9 \U0001F600"));
    // A lead byte with no continuation byte after it.
    EXPECT_FALSE(isValidUtf8("\xC3"));
    EXPECT_FALSE(isValidUtf8("a\xFF"));
}

} // namespace
