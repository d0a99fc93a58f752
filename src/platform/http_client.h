#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop_signal.h"

namespace varnhold::platform {

struct HttpRequest {
    std::string method; // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent in this order
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{30000};
    const StopSignal* stop = nullptr; // aborts the exchange when signalled
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // as given, without brackets for IPv6
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // Performs one exchange. nullopt on any transport failure: no connection,
    // name lookup, TLS, time-out, a stop, or a body over the size limit.
    virtual std::optional<HttpResponse> send(const HttpRequest& request) = 0;
    // The scheme and host of an absolute URL, read as this client reads the
    // address it sends to; nullopt when it is not one (or the client's
    // parser cannot be reached).
    virtual std::optional<UrlParts> parseUrl(const std::string& url) = 0;
};

} // namespace varnhold::platform
