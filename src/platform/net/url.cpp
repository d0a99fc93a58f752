#include "platform/net/url.h"

#include <arpa/inet.h>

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

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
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
