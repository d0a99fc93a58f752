#pragma once

#include <arpa/inet.h>
#include <string>
#include <string_view>

namespace varnhold::text {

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

} // namespace varnhold::text
