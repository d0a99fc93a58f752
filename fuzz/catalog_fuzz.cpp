// Any bytes as a catalog document: a catalog or a load error, never a crash.
#include <cstdint>
#include <string>

#include "catalog/app_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto loaded = varnhold::catalog::AppCatalog::load(text);
    if (auto* catalog = std::get_if<varnhold::catalog::AppCatalog>(&loaded)) {
        for (const auto& app : catalog->apps()) {
            for (const auto& id : app.bundleIds)
                (void)catalog->appForBundleId(id);
            (void)catalog->category(app.category);
        }
        (void)catalog->appForURL(text);
    }
    return 0;
}
