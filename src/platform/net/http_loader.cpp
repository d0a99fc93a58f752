/*
 * Fetches a client factory by name from the HTTP module, and puts that step off until the first
 * send.
 */
#include "platform/net/http_loader.h"

#include <iostream>

#include "platform/net/url.h"
#include "util/modules.h"

namespace varnhold::net {

std::unique_ptr<platform::HttpClient> loadHttpClient(std::string& error) {
    using Factory = platform::HttpClient* (*)();
    // The lookup carries no type, so Factory must match the signature the module exports.
    auto factory = reinterpret_cast<Factory>(
        modules::symbol(modules::kHttpModule, "varnhold_http_client_new", &error));
    if (!factory) return nullptr;
    std::unique_ptr<platform::HttpClient> client(factory());
    if (!client) error = "out of memory";
    return client;
}

std::optional<platform::HttpResponse> LazyHttpClient::send(const platform::HttpRequest& request) {
    // Threads that arrive during the load wait for it. A failed load is not retried: m_client
    // stays null for this object's life.
    std::call_once(m_once, [this] {
        std::string why;
        m_client = loadHttpClient(why);
        if (!m_client) std::cerr << "varnhold: cannot load the HTTP part: " << why << '\n';
    });
    if (!m_client) return std::nullopt;
    return m_client->send(request);
}

std::optional<platform::UrlParts> LazyHttpClient::parseUrl(const std::string& url) {
    return net::parseUrl(url);
}

} // namespace varnhold::net
