/*
 * Percent-encodes a single URL path segment byte by byte, so a "/" inside it becomes "%2F" and
 * does not split the path.
 */
#include "util/url_text.h"

namespace varnhold::text {

std::string percentEncodeSegment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    // Unsigned, so bytes from 0x80 up give valid table indexes: 0xC3 becomes "%C3".
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace varnhold::text
