#pragma once

#include <cstddef>

#include "platform/http_client.h"
#include "platform/net/url.h"

namespace varnhold::net {

// libcurl behind HttpClient. Keeps one connection-reusing handle per thread.
class CurlHttpClient final : public platform::HttpClient {
  public:
    static constexpr std::size_t kMaxBodyBytes = 32u << 20;

    std::optional<platform::HttpResponse> send(const platform::HttpRequest& request) override;
    std::optional<platform::UrlParts> parseUrl(const std::string& url) override;
};

// The scheme and host of an absolute URL as libcurl reads it; false when it
// is not one.
bool curlParseUrl(const std::string& url, UrlParts& out);

} // namespace varnhold::net
