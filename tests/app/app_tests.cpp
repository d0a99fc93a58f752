#include <gtest/gtest.h>

#include <fstream>

#include "app/app_delegate.h"
#include "app/catalog_download.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// Answers every request with one body; remembers what was asked.
struct CannedHttp final : platform::HttpClient {
    std::optional<platform::HttpResponse> reply;
    std::vector<std::string> urls;
    std::optional<platform::HttpResponse> send(const platform::HttpRequest& r) override {
        urls.push_back(r.url);
        return reply;
    }
};

const std::string kCatalog = R"({"version":"2","apps":[{"id":"a","name":"A","bundle_ids":["x.a"]}]})";

TEST(CatalogDownload, StoresOnlyADecodableCatalogOverHttps) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<platform::HttpResponse> reply;
        bool written;
    };
    const Case cases[] = {
        {"Valid", "https://example.test/c.json", platform::HttpResponse{200, kCatalog}, true},
        {"HtmlErrorPage", "https://example.test/c.json", platform::HttpResponse{502, "<html>Bad gateway</html>"}, false},
        {"NoBody", "https://example.test/c.json", std::nullopt, false},
        {"PlainHttp", "http://example.test/c.json", platform::HttpResponse{200, kCatalog}, false},
        {"NotFoundWithACatalogBody", "https://example.test/c.json", platform::HttpResponse{404, kCatalog}, false},
        {"ServerErrorWithACatalogBody", "https://example.test/c.json", platform::HttpResponse{500, kCatalog}, false},
        {"PartialContent", "https://example.test/c.json", platform::HttpResponse{206, kCatalog}, false},
        {"TrailingGarbageAfterANul", "https://example.test/c.json",
         platform::HttpResponse{200, kCatalog + std::string("\0\0<html>", 8)}, false},
        {"NoApps", "https://example.test/c.json", platform::HttpResponse{200, R"({"version":"3","apps":[]})"}, false},
        {"TooLarge", "https://example.test/c.json",
         platform::HttpResponse{200, kCatalog + std::string(app::kCatalogDownloadLimit, ' ')}, false},
    };
    for (const auto& c : cases) {
        vt::TempDir dir;
        const auto target = dir.path() / ".brindo" / "app-catalog.json";
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target) << "previous";
        CannedHttp http;
        http.reply = c.reply;
        app::refreshRemoteCatalog(http, c.url, target.parent_path(), nullptr);
        EXPECT_EQ(files::readFile(target), c.written ? kCatalog : "previous") << c.name;
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1) << c.name;
    }
}

TEST(AppDelegate, ReportUrlEncodesTheRunId) {
    EXPECT_EQ(app::AppDelegate::reportUrl("run-1"), "https://varnhold.app/console?run=run-1");
    EXPECT_EQ(app::AppDelegate::reportUrl("a b&c=d#e"), "https://varnhold.app/console?run=a%20b%26c%3Dd%23e");
}

} // namespace
