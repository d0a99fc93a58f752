/*
 * Checks the key file parser through its two entry points: the lookup of one value by group and
 * key, and the visit of a text line by line. The lookup runs over a table of small texts, one
 * syntax rule each. The visitor tests record what the callback is handed and how its return value
 * steers the walk.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/key_file.h"

namespace {
using namespace varnhold;

struct ValueCase {
    const char* name;
    std::string text;
    // nullopt means the key was not found, which is not the same as "" for a key with nothing
    // after its equals sign.
    std::optional<std::string> value; // of [A] key
};

class KeyFileValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(KeyFileValue, Reads) {
    EXPECT_EQ(keyfile::value(GetParam().text, "A", "key"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, KeyFileValue,
    ::testing::Values(
        ValueCase{"plain", "[A]\nkey=v\n", "v"},
        ValueCase{"last_line_without_newline", "[A]\nkey=v", "v"},
        ValueCase{"its_group_after_another", "[B]\nkey=no\n[A]\nkey=yes\n", "yes"},
        ValueCase{"other_group_after_it", "[A]\nother=1\n[B]\nkey=no\n", std::nullopt},
        ValueCase{"group_again", "[A]\n[B]\nkey=no\n[A]\nkey=yes\n", "yes"},
        ValueCase{"before_any_group", "key=no\n[A]\n", std::nullopt},
        ValueCase{"spaces_around", "  [A]  \n  key = v w  \n", "v w"},
        ValueCase{"crlf_lines", "[A]\r\nkey=v\r\n", "v"},
        ValueCase{"comment", "[A]\n# key=no\n#key=no\nkey=yes\n", "yes"},
        ValueCase{"first_of_repeated", "[A]\nkey=1\nkey=2\n", "1"},
        ValueCase{"escapes", "[A]\nkey=a\\sb\\tc\\nd\\re\\\\f\\;g\\\n", "a b\tc\nd\re\\f;g\\"},
        ValueCase{"empty_value", "[A]\nkey=\n", ""},
        ValueCase{"equals_in_value", "[A]\nkey=a=b\n", "a=b"},
        ValueCase{"longer_key_is_another", "[A]\nkeys=no\nkey2=no\n", std::nullopt},
        ValueCase{"localised_only", "[A]\nkey[de]=nein\n", std::nullopt},
        ValueCase{"localised_before_plain", "[A]\nkey[de]=nein\nkey=yes\n", "yes"},
        ValueCase{"case_matters", "[a]\nKey=no\n", std::nullopt},
        ValueCase{"broken_header_ends_the_group", "[A]\n[B\nkey=no\n", std::nullopt},
        ValueCase{"line_without_equals", "[A]\nkey\nkey=v\n", "v"}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds strings of its own, so that a record stays valid after the callback returns. A header is a
// record with only `group` filled.
struct Seen {
    std::string group, key, locale, raw;
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> visitAll(std::string_view text) {
    std::vector<Seen> out;
    keyfile::forEachKey(text, [&](const keyfile::Line& l) {
        out.push_back(
            {std::string(l.group), std::string(l.key), std::string(l.locale), std::string(l.raw)});
        // True asks for the next line; false would end the visit.
        return true;
    });
    return out;
}

TEST(KeyFile, SplitsLocalisedKeysAndReportsHeaders) {
    // Seven lines go in and seven records would be too many by one's first guess of keys alone:
    // headers count as well, "=nameless" leaves no record, and the empty brackets of "Name[]" stay
    // part of the key.
    const std::vector<Seen> expected = {
        {"Desktop Entry", "", "", ""},
        {"Desktop Entry", "Name", "", "Files"},
        {"Desktop Entry", "Name", "de_AT@euro", "Dateien"},
        {"Desktop Entry", "Name[]", "", "odd"},
        {"Desktop Action new", "", "", ""},
        {"Desktop Action new", "Exec", "", "files --new"},
    };
    EXPECT_EQ(visitAll("[Desktop Entry]\nName=Files\nName[de_AT@euro] = Dateien\nName[]=odd\n"
                       "=nameless\n[Desktop Action new]\nExec=files --new\n"),
              expected);
}

TEST(KeyFile, StopsWhenTheVisitorSaysSo) {
    int calls = 0;
    keyfile::forEachKey("[A]\na=1\nb=2\n", [&](const keyfile::Line& l) {
        ++calls;
        // The header arrives with an empty key, which differs from "a", so the visit goes on; the
        // second call returns false and b=2 is never delivered.
        return l.key != "a";
    });
    EXPECT_EQ(calls, 2); // the header, then a
}

} // namespace
