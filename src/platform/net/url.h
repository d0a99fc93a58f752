#pragma once

#include <optional>
#include <string>

#include "platform/http_client.h"
#include "util/url_text.h"

namespace varnhold::net {

using platform::UrlParts;
using text::isLoopbackHost;
using text::percentEncodeSegment;

// The scheme and host of an absolute URL, read by libcurl's parser in the
// HTTP module (loaded on first use); nullopt when it is not one, or when the
// module cannot be loaded.
std::optional<UrlParts> parseUrl(const std::string& url);

} // namespace varnhold::net
