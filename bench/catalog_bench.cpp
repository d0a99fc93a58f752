// Catalog load and lookups on the shipped catalog.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <variant>

#include "catalog/app_catalog.h"
#include "util/files.h"

namespace {
using varnhold::catalog::AppCatalog;

std::string shippedBytes() {
    return varnhold::files::readFile(VARNHOLD_SOURCE_DIR "/resources/app-catalog.json").value();
}

void BM_CatalogLoad(benchmark::State& state) {
    const std::string bytes = shippedBytes();
    for (auto _ : state) {
        auto result = AppCatalog::load(bytes);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CatalogLoad)->Unit(benchmark::kMicrosecond);

// A large catalog file (bench/big_catalog.py writes one), named by
// VARNHOLD_BIG_CATALOG.
void BM_CatalogLoad100k(benchmark::State& state) {
    const char* path = std::getenv("VARNHOLD_BIG_CATALOG");
    if (!path) {
        state.SkipWithError("VARNHOLD_BIG_CATALOG is not set");
        return;
    }
    const auto read = varnhold::files::readFile(path);
    if (!read) {
        state.SkipWithError("VARNHOLD_BIG_CATALOG cannot be read");
        return;
    }
    const std::string& bytes = *read;
    std::size_t apps = 0;
    for (auto _ : state) {
        auto result = AppCatalog::load(bytes);
        if (auto* c = std::get_if<AppCatalog>(&result)) apps = c->apps().size();
        benchmark::DoNotOptimize(result);
    }
    if (apps == 0) state.SkipWithError("the catalog did not load");
    state.counters["apps"] = static_cast<double>(apps);
}
BENCHMARK(BM_CatalogLoad100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same file read as the program reads it: a piece at a time.
void BM_CatalogLoadFile100k(benchmark::State& state) {
    const char* path = std::getenv("VARNHOLD_BIG_CATALOG");
    if (!path) {
        state.SkipWithError("VARNHOLD_BIG_CATALOG is not set");
        return;
    }
    std::size_t apps = 0;
    for (auto _ : state) {
        auto result = AppCatalog::loadFile(path, std::size_t{64} << 20);
        if (auto* c = std::get_if<AppCatalog>(&result)) apps = c->apps().size();
        benchmark::DoNotOptimize(result);
    }
    if (apps == 0) state.SkipWithError("the catalog did not load");
    state.counters["apps"] = static_cast<double>(apps);
}
BENCHMARK(BM_CatalogLoadFile100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// 10 000 lookups: exact hits, prefix hits, misses and URLs, as refresh and the
// self-test ask them.
void BM_MixedLookups10k(benchmark::State& state) {
    const AppCatalog catalog = std::get<AppCatalog>(AppCatalog::load(shippedBytes()));
    const std::vector<std::string> ids = {"com.figma.Desktop",        "org.xfce.mousepad",
                                          "com.adobe.PremierePro.24", "com.jetbrains.intellij",
                                          "com.example.nope",         "com",
                                          "jetbrains-idea-ce",        "Navigator"};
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

// A catalog of `apps` generated apps, three identifiers each (a reverse-DNS
// id, its Flatpak form and a WM_CLASS) and a web host (every fourth one with
// a path start), as a large published catalog would be.
AppCatalog generated(int apps) {
    std::vector<varnhold::catalog::CatalogApp> list;
    for (int i = 0; i < apps; ++i) {
        varnhold::catalog::CatalogApp a;
        a.id = a.name = "app" + std::to_string(i);
        const std::string vendor = "vendor" + std::to_string(i % 97);
        a.bundleIds = {"com." + vendor + ".Tool" + std::to_string(i),
                       "io.github." + vendor + ".tool" + std::to_string(i),
                       "tool-" + std::to_string(i)};
        a.webHosts = {i % 4 == 3 ? vendor + ".com/tool" + std::to_string(i)
                                 : "tool" + std::to_string(i) + "." + vendor + ".com"};
        list.push_back(std::move(a));
    }
    return AppCatalog(std::move(list));
}

// A front application the catalog does not know: the common case of a tick.
void BM_LookupMiss(benchmark::State& state) {
    const AppCatalog catalog = generated(static_cast<int>(state.range(0)));
    const std::string miss = "org.gnome.TextEditor.Preferences";
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.appForBundleId(miss));
}
BENCHMARK(BM_LookupMiss)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// An address of a site the catalog does not know.
void BM_URLMiss(benchmark::State& state) {
    const AppCatalog catalog = generated(static_cast<int>(state.range(0)));
    const std::string miss = "https://intranet.example.org/wiki/Release_Tools?page=3&lang=en";
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.appForURL(miss));
}
BENCHMARK(BM_URLMiss)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// An address on a known host, under the path entry of another app.
void BM_URLHit(benchmark::State& state) {
    const AppCatalog catalog = generated(static_cast<int>(state.range(0)));
    const std::string hit = "https://vendor3.com/tool3/projects/42";
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.appForURL(hit));
}
BENCHMARK(BM_URLHit)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A versioned identifier that resolves by the prefix step.
void BM_LookupPrefixHit(benchmark::State& state) {
    const AppCatalog catalog = generated(static_cast<int>(state.range(0)));
    const std::string id = "com.vendor5.Tool5.24";
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.appForBundleId(id));
}
BENCHMARK(BM_LookupPrefixHit)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
