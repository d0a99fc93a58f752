#pragma once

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

// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// `segment` with every byte outside the unreserved set percent-encoded, so it
// stays one path segment whatever it holds.
std::string percentEncodeSegment(std::string_view segment);

} // namespace varnhold::net
