/*
 * Fetches a catalogue over HTTPS and stores it as app-catalog.json once its size and content have
 * been checked. An early return leaves the stored file as it was, and the caller is told nothing
 * either way.
 */
#include "app/catalog_download.h"

#include <system_error>

#include "catalog/app_catalog.h"
#include "platform/net/url.h"
#include "util/files.h"

namespace varnhold::app {

void refreshRemoteCatalog(platform::HttpClient& http, const std::string& url,
                          const std::filesystem::path& dir, const platform::StopSignal* stop) {
    const auto parsed = net::parseUrl(url);
    if (!parsed || parsed->scheme != "https") return;
    platform::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.stop = stop;
    auto response = http.send(req);
    if (!response || response->body.empty() || response->body.size() > kCatalogDownloadLimit) return;
    // The parsed catalogue is dropped: loading it is only a test before the raw bytes are written.
    if (!std::holds_alternative<catalog::AppCatalog>(catalog::AppCatalog::load(response->body))) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    files::writeAtomically(dir / "app-catalog.json", response->body, 0644);
}

} // namespace varnhold::app
