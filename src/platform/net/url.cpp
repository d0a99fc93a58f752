#include "platform/net/url.h"

#include "util/modules.h"

namespace varnhold::net {

std::optional<UrlParts> parseUrl(const std::string& url) {
    // libcurl's parser, so that we read a URL as the client that sends it does.
    using Parse = bool (*)(const std::string&, UrlParts&);
    static const auto parse =
        reinterpret_cast<Parse>(modules::symbol(modules::kHttpModule, "varnhold_parse_url"));
    UrlParts parts;
    if (!parse || !parse(url, parts)) return std::nullopt;
    return parts;
}

std::string percentEncodeSegment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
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

} // namespace varnhold::net
