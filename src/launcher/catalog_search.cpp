#include "launcher/catalog_search.h"

#include <iostream>
#include <variant>
#include <vector>

#include "launcher/paths.h"
#include "util/files.h"

namespace varnhold::launcher {

catalog::AppCatalog loadCatalogFrom(const std::optional<std::string>& explicitPath,
                                    const std::filesystem::path& brindoDir,
                                    const std::filesystem::path& resourceDir,
                                    std::ostream& warnings) {
    std::vector<std::filesystem::path> places;
    if (explicitPath) places.emplace_back(*explicitPath);
    places.push_back(brindoDir / "app-catalog.json");
    places.push_back(resourceDir / "app-catalog.json");
    for (const auto& place : places) {
        auto bytes = files::readFile(place);
        if (!bytes) continue;
        auto result = catalog::AppCatalog::load(*bytes);
        if (auto* loaded = std::get_if<catalog::AppCatalog>(&result)) return std::move(*loaded);
    }
    warnings << kCatalogWarning << std::flush;
    return catalog::AppCatalog();
}

catalog::AppCatalog loadCatalog(const std::optional<std::string>& explicitPath) {
    return loadCatalogFrom(explicitPath, brindoHome(), resourceDir(), std::cerr);
}

} // namespace varnhold::launcher
