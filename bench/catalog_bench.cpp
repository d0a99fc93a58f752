// Catalog load and lookups on the shipped catalog.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <variant>

#include "catalog/app_catalog.h"

namespace {
using varnhold::catalog::AppCatalog;

std::string shippedBytes() {
    std::ifstream in(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void BM_CatalogLoad(benchmark::State& state) {
    const std::string bytes = shippedBytes();
    for (auto _ : state) {
        auto result = AppCatalog::load(bytes);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CatalogLoad)->Unit(benchmark::kMicrosecond);

// 10 000 lookups: exact hits, prefix hits, misses and URLs, as refresh and the
// self-test ask them.
void BM_MixedLookups10k(benchmark::State& state) {
    const AppCatalog catalog = std::get<AppCatalog>(AppCatalog::load(shippedBytes()));
    const std::vector<std::string> ids = {"com.figma.Desktop", "org.xfce.mousepad",
                                          "com.adobe.PremierePro.24", "com.jetbrains.intellij",
                                          "com.example.nope", "com", "jetbrains-idea-ce",
                                          "Navigator"};
    const std::vector<std::string> urls = {"https://www.figma.com/board/x",
                                           "https://docs.google.com/spreadsheets/d/1",
                                           "https://example.org/nothing/here"};
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            if (i % 4 == 3)
                benchmark::DoNotOptimize(catalog.appForURL(urls[i % urls.size()]));
            else
                benchmark::DoNotOptimize(catalog.appForBundleId(ids[i % ids.size()]));
        }
    }
}
BENCHMARK(BM_MixedLookups10k)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
