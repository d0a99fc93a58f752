#include "app/catalog_download.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "catalog/app_catalog.h"
#include "platform/net/url.h"

namespace varnhold::app {
namespace {

bool writeAtomically(const std::filesystem::path& target, const std::string& bytes) {
    std::string tmpl = (target.parent_path() / ".app-catalog.json.XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

} // namespace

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
    if (!std::holds_alternative<catalog::AppCatalog>(catalog::AppCatalog::load(response->body))) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    writeAtomically(dir / "app-catalog.json", response->body);
}

} // namespace varnhold::app
