#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/http_client.h"

namespace varnhold::net {

// The libcurl client of the HTTP module, which is loaded at the first send:
// a process that never goes online never maps libcurl and its 30 libraries.
// Any thread may send. Without the module every send is a transport failure
// (nullopt), and the first one says why on standard error.
class LazyHttpClient final : public platform::HttpClient {
  public:
    std::optional<platform::HttpResponse> send(const platform::HttpRequest& request) override;
    // Through the module's parser, without making a client.
    std::optional<platform::UrlParts> parseUrl(const std::string& url) override;

  private:
    std::once_flag m_once;
    std::unique_ptr<platform::HttpClient> m_client;
};

// A client of the HTTP module now; nullptr with the reason in `error` when
// the module cannot be loaded.
std::unique_ptr<platform::HttpClient> loadHttpClient(std::string& error);

} // namespace varnhold::net
