#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "catalog/app_catalog.h"

namespace varnhold::launcher {

inline constexpr const char* kCatalogWarning =
    "Varnhold: WARNING \u2014 app-catalog.json failed to load; running with an empty catalog "
    "(Grade disabled).\n";

// The first catalog that reads and decodes from: the explicit path, then
// `brindoDir`/app-catalog.json, then `resourceDir`/app-catalog.json. When none
// does, writes the warning to `warnings` and returns the empty catalog.
catalog::AppCatalog loadCatalogFrom(const std::optional<std::string>& explicitPath,
                                    const std::filesystem::path& brindoDir,
                                    const std::filesystem::path& resourceDir,
                                    std::ostream& warnings);

// loadCatalogFrom with ~/.brindo, the installed resources and standard error.
catalog::AppCatalog loadCatalog(const std::optional<std::string>& explicitPath);

} // namespace varnhold::launcher
