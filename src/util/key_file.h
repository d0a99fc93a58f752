#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnhold::keyfile {

// One `key=value` line of a key file (desktop entries, .flatpak-info, GTK's
// settings.ini). Views into the text handed to forEachKey, valid while it is.
struct Line {
    std::string_view group;  // the name in the last [header]; empty before the first
    std::string_view key;    // "Name" of "Name[de_AT]"; spaces around it dropped
    std::string_view locale; // "de_AT" of "Name[de_AT]"; empty when the key has none
    std::string_view raw;    // the value as written, spaces around it dropped
    // The value with the string escapes (\s \n \t \r \\) resolved.
    std::string value() const;
};

// Reads the next header or key line at `pos` of `text` into `line` (keeping
// its group), moving `pos` past it; false at the end of the text.
bool nextLine(std::string_view text, std::size_t& pos, Line& line);

// Calls `visit` for every group header (as a line with an empty key) and key
// line, in order, until it returns false. Blank lines and `#` comments are
// skipped, as are lines that are neither a group header nor hold a `=`. A
// header that does not end in `]` starts a group no name matches, so its keys
// are not taken for the previous group's. (A template: desktop entries are
// read by the thousand, and the visitor inlines.)
template <class Visit> void forEachKey(std::string_view text, Visit&& visit) {
    Line line;
    for (std::size_t pos = 0; nextLine(text, pos, line);)
        if (!visit(static_cast<const Line&>(line))) return;
}

// The first unlocalised `key` of `group`, unescaped; nullopt when there is none.
std::optional<std::string> value(std::string_view text, std::string_view group,
                                 std::string_view key);

// The string escapes of the Desktop Entry format resolved; an unknown escape
// keeps the character after the backslash, a trailing backslash stays.
std::string unescape(std::string_view raw);

} // namespace varnhold::keyfile
