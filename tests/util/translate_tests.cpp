/*
 * Covers the choice of interface languages from environment variables, the lookup of a text
 * through an optional translator, and the filling of numbered placeholders. The language tests
 * hand in a map in place of the real environment, so the settings of the machine do not matter.
 * The translator is state shared beyond a single call: the test that installs one also takes it
 * out again.
 */
#include <gtest/gtest.h>

#include <map>

#include "util/translate.h"

namespace {
using namespace varnhold;

struct LanguageCase {
    const char* name;
    // A variable left out is unset, while one mapped to "" is set but empty; empty_lc_all_skipped
    // depends on the difference.
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
};

class UiLanguages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(UiLanguages, ReadsTheEnvironmentAsGettextDoes) {
    const auto& c = GetParam();
    // Answers from the row alone and gives nullopt for an unset name, as opposed to an empty
    // string.
    const auto env = [&c](const char* name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(i18n::uiLanguages(env), c.languages);
}

// LC_ALL goes before LC_MESSAGES and that before LANG, empty ones being passed over; the encoding
// and the modifier are cut off, so de_DE.UTF-8 gives de_DE. A LANGUAGE list then replaces the
// result, unless the locale is C or POSIX. C.UTF-8 names no language either, yet it leaves
// LANGUAGE in force.
INSTANTIATE_TEST_SUITE_P(
    Env, UiLanguages,
    ::testing::Values(
        LanguageCase{"nothing_set", {}, {}},
        LanguageCase{"lang", {{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
        LanguageCase{"modifier", {{"LANG", "de_DE@euro"}}, {"de_DE"}},
        LanguageCase{"lc_all_wins",
                     {{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "en_US"}},
                     {"fr_FR"}},
        LanguageCase{"lc_messages_before_lang",
                     {{"LC_MESSAGES", "de_AT"}, {"LANG", "en_US.UTF-8"}},
                     {"de_AT"}},
        LanguageCase{"empty_lc_all_skipped", {{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
        LanguageCase{"language_list",
                     {{"LANGUAGE", "fr:de_CH:de"}, {"LANG", "en_US.UTF-8"}},
                     {"fr", "de_CH", "de"}},
        LanguageCase{"language_alone", {{"LANGUAGE", "de"}}, {"de"}},
        LanguageCase{"language_with_c_utf8", {{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, {"de"}},
        LanguageCase{"c_locale_ignores_language", {{"LANGUAGE", "de"}, {"LANG", "C"}}, {}},
        LanguageCase{"posix_ignores_language", {{"LANGUAGE", "de"}, {"LC_ALL", "POSIX"}}, {}},
        LanguageCase{"c_utf8_alone", {{"LANG", "C.UTF-8"}}, {}},
        LanguageCase{"empty_entries_skipped", {{"LANGUAGE", ":de::"}}, {"de"}}),
    [](const auto& info) { return std::string(info.param.name); });

// `%1` is left in place for fill(), while each `%n` takes the count: "%n of %n" with 1 gives "1 of
// 1".
TEST(Translate, WithoutATranslatorKeepsTheSourceAndFillsTheCount) {
    EXPECT_EQ(i18n::translate("Verdict", "Quorvel %1"), "Quorvel %1");
    EXPECT_EQ(i18n::translate("Verdict", "+%n more", nullptr, 2), "+2 more");
    EXPECT_EQ(i18n::translate("Verdict", "%n of %n", nullptr, 1), "1 of 1");
}

TEST(Translate, AnInstalledTranslatorIsAskedAndCanDecline) {
    i18n::setTranslator(
        [](const char*, const char* source, const char*, int) -> std::optional<std::string> {
            // Compared as text through string_view; == on the bare pointers would compare
            // addresses.
            if (std::string_view(source) == "Ready") return std::string("Bereit");
            return std::nullopt;
        });
    EXPECT_EQ(i18n::translate("Panel", "Ready"), "Bereit");
    EXPECT_EQ(i18n::translate("Panel", "+%n more", nullptr, 3),
              "+3 more"); // declined: the source, filled
    // Without this, later tests in the same process would still be answered by the lambda above.
    i18n::setTranslator(nullptr);
    EXPECT_EQ(i18n::translate("Panel", "Ready"), "Ready");
}

TEST(Fill, ReplacesPlaceholdersInOnePass) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<std::string> args;
        std::string filled;
    };
    // An inserted argument is not scanned again: "100%2 %1" comes out as it went in, although it
    // looks like placeholders. A number without an argument stays too, so "%1 %2" with "a" alone
    // gives "a %2".
    const Case cases[] = {
        {"in_order", "%1 · %2", {"Ship", "Quorvel 91"}, "Ship · Quorvel 91"},
        {"reordered", "%2 für %1", {"App", "Ship"}, "Ship für App"},
        {"argument_holding_a_placeholder",
         "%1 isn't in the catalog yet",
         {"100%2 %1"},
         "100%2 %1 isn't in the catalog yet"},
        {"repeated", "%1/%1", {"a"}, "a/a"},
        {"missing_argument_kept", "%1 %2", {"a"}, "a %2"},
        {"percent_alone", "50% off %", {}, "50% off %"},
    };
    for (const auto& c : cases) {
        std::string filled;
        // A braced list has its length fixed in the source, so each number of arguments needs a
        // call of its own. The default branch reads exactly two; a row with three needs a further
        // case.
        switch (c.args.size()) {
        case 0:
            filled = i18n::fill(c.text, {});
            break;
        case 1:
            filled = i18n::fill(c.text, {c.args[0]});
            break;
        default:
            filled = i18n::fill(c.text, {c.args[0], c.args[1]});
            break;
        }
        // The rows share one loop, so the name is what tells which of them failed.
        EXPECT_EQ(filled, c.filled) << c.name;
    }
}

} // namespace
