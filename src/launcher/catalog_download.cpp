/*
 * Downloads the app catalog over https and stores it once it has proved usable, either in the
 * calling process or by starting a program with a flag that asks for the download. Neither way
 * tells the caller why a download failed.
 */
#include "launcher/catalog_download.h"

#include <system_error>

#include "catalog/app_catalog.h"
#include "platform/net/url.h"
#include "util/files.h"
#include "util/process.h"

namespace varnhold::launcher {

void refreshRemoteCatalog(platform::HttpClient& http, const std::string& url,
                          const std::filesystem::path& dir, const platform::StopSignal* stop) {
    const auto parsed = net::parseUrl(url);
    if (!parsed || parsed->scheme != "https") return;
    platform::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.stop = stop;
    auto response = http.send(req);
    // Only a whole, good answer replaces what is stored: an error page or a
    // cut-off or empty catalog would take away a working one.
    if (!response || response->status != 200 || response->body.empty() ||
        response->body.size() > kCatalogDownloadLimit)
        return;
    // Parsing serves only as a check here: the bytes written below are the ones received, not a
    // rewritten form.
    const auto loaded = catalog::AppCatalog::load(response->body);
    const auto* fresh = std::get_if<catalog::AppCatalog>(&loaded);
    if (!fresh || fresh->apps().empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    files::writeAtomically(dir / "app-catalog.json", response->body, 0644);
}

bool refreshRemoteCatalogInChild(const std::filesystem::path& program,
                                 const platform::StopSignal* stop) {
    process::Options options;
    // The pointer is captured, not the signal, so `stop` has to outlive the run.
    if (stop) options.stopWait = [stop](std::chrono::milliseconds d) { return stop->waitFor(d); };
    // A child that started but then failed still gives true.
    return process::run({program.string(), kFetchCatalogFlag}, options).ending !=
           process::Ending::notStarted;
}

} // namespace varnhold::launcher
