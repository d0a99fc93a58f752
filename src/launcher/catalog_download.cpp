#include "launcher/catalog_download.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalog/app_catalog.h"
#include "platform/net/url.h"
#include "util/files.h"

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
    const auto loaded = catalog::AppCatalog::load(response->body);
    const auto* fresh = std::get_if<catalog::AppCatalog>(&loaded);
    if (!fresh || fresh->apps().empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    files::writeAtomically(dir / "app-catalog.json", response->body, 0644);
}

bool refreshRemoteCatalogInChild(const std::filesystem::path& program,
                                 const platform::StopSignal* stop) {
    std::string path = program.string();
    std::string flag = kFetchCatalogFlag;
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return true;
        if (stop && stop->waitFor(std::chrono::milliseconds(50))) {
            ::kill(child, SIGTERM);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return true;
        }
        if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace varnhold::launcher
