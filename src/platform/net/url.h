#pragma once

#include <arpa/inet.h>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::net {

struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // as given, without brackets for IPv6
};

// The scheme and host of an absolute URL, read by libcurl's parser in the
// HTTP module (loaded on first use); nullopt when it is not one, or when the
// module cannot be loaded.
std::optional<UrlParts> parseUrl(const std::string& url);

// True for "localhost", 127.0.0.0/8 and ::1. Inline: the HTTP module needs it
// too, and it must not reach back into the program for it.
inline bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// `segment` with every byte outside the unreserved set percent-encoded, so it
// stays one path segment whatever it holds.
std::string percentEncodeSegment(std::string_view segment);

} // namespace varnhold::net
