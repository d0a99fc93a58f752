#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers for UTF-8 strings. "Characters" are user-perceived characters
// (extended grapheme clusters); lower-casing is the full Unicode mapping.
namespace varnhold::text {

// Number of user-perceived characters. Invalid UTF-8 counts one per bad byte.
std::size_t charCount(std::string_view s);

// The first `n` user-perceived characters of `s` (all of `s` when it is shorter).
std::string charPrefix(std::string_view s, std::size_t n);

// `s` cut to its first `n` characters with "…" added when it was longer.
std::string shortened(std::string_view s, std::size_t n);

// Full Unicode lower-case mapping with the root locale ("ẞ" -> "ß", "İ" -> "i̇").
std::string toLower(std::string_view s);
// Full Unicode upper-casing with the root locale.
std::string toUpper(std::string_view s);

// `s` without leading and trailing white space (Unicode White_Space, which
// includes line breaks).
std::string_view trim(std::string_view s);

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

} // namespace varnhold::text
