#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "catalog/app_catalog.h"

namespace varnhold::launcher {

inline constexpr const char* kCatalogWarning =
    "varnhold: WARNING \u2014 app-catalog.json failed to load; running with an empty catalog "
    "(Grade disabled).\n";

// A catalog file larger than this is not one: room for some 150 000 apps
// written as the shipped file is (about 440 bytes each).
inline constexpr std::size_t kCatalogReadLimit = 64u << 20;

// The catalog to run with. The explicit path wins when it loads; when it does
// not, the search goes on without a word. Otherwise the first downloaded
// copy that loads (`downloadDirs`/app-catalog.json, in order), unless the one
// in `resourceDir` carries a newer version; else the one in `resourceDir`.
// When none loads, writes the warning to `warnings` and returns the empty catalog.
catalog::AppCatalog loadCatalogFrom(const std::optional<std::string>& explicitPath,
                                    const std::vector<std::filesystem::path>& downloadDirs,
                                    const std::filesystem::path& resourceDir,
                                    std::ostream& warnings);

// loadCatalogFrom with the download cache, then ~/.brindo (the copy every
// install writes), the installed resources and standard error; without the
// first two when the home cannot be used.
catalog::AppCatalog loadCatalog(const std::optional<std::string>& explicitPath);

// True when `a` and `b` are both dotted numbers ("2026.12.1") and `a` is the
// greater; versions of any other form are never newer.
bool isNewerVersion(const std::string& a, const std::string& b);

} // namespace varnhold::launcher
