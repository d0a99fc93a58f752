/*
 * Picks the app catalog to run with from an explicit file, downloaded copies and the bundled one.
 * A candidate that fails to load simply counts as absent, and the choice between a downloaded and
 * the bundled catalog rests on comparing their version strings as numbers.
 */
#include "launcher/catalog_search.h"

#include <charconv>
#include <iostream>
#include <variant>

#include "launcher/paths.h"

namespace varnhold::launcher {
namespace {

std::optional<catalog::AppCatalog> loadFile(const std::filesystem::path& path) {
    auto result = catalog::AppCatalog::loadFile(path, kCatalogReadLimit);
    if (auto* loaded = std::get_if<catalog::AppCatalog>(&result)) return std::move(*loaded);
    return std::nullopt;
}

// "2026.12.1" gives {2026, 12, 1}. Empty text, "1.", "1..2", "v1" and a number too large for
// unsigned long all give nullopt.
std::optional<std::vector<unsigned long>> dottedNumbers(const std::string& v) {
    std::vector<unsigned long> parts;
    const char* p = v.data();
    const char* end = v.data() + v.size();
    while (p < end) {
        unsigned long n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        if (ec != std::errc() || next == p) return std::nullopt;
        parts.push_back(n);
        p = next;
        if (p == end) break;
        if (*p != '.' || p + 1 == end) return std::nullopt;
        ++p;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

} // namespace

bool isNewerVersion(const std::string& a, const std::string& b) {
    auto x = dottedNumbers(a), y = dottedNumbers(b);
    if (!x || !y) return false;
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0" and neither is newer. Parts
    // compare as numbers: "1.10" is newer than "1.9", which a text comparison would get wrong.
    x->resize(std::max(x->size(), y->size()));
    y->resize(x->size());
    return *x > *y;
}

catalog::AppCatalog loadCatalogFrom(const std::optional<std::string>& explicitPath,
                                    const std::vector<std::filesystem::path>& downloadDirs,
                                    const std::filesystem::path& resourceDir,
                                    std::ostream& warnings) {
    if (explicitPath)
        if (auto given = loadFile(*explicitPath)) return std::move(*given);
    std::optional<catalog::AppCatalog> downloaded;
    for (const auto& dir : downloadDirs)
        if ((downloaded = loadFile(dir / "app-catalog.json"))) break;
    // Loaded even when a download was found, because its version is needed for the comparison. On
    // equal versions, or when either is not a dotted number, the downloaded copy wins.
    auto bundled = loadFile(resourceDir / "app-catalog.json");
    // A downloaded copy older than the one this build ships is out of date.
    if (downloaded && !(bundled && isNewerVersion(bundled->version(), downloaded->version())))
        return std::move(*downloaded);
    if (bundled) return std::move(*bundled);
    warnings << kCatalogWarning << std::flush;
    return catalog::AppCatalog();
}

catalog::AppCatalog loadCatalog(const std::optional<std::string>& explicitPath) {
    // A home that cannot be used holds no catalog: nothing is read relative to
    // the working directory.
    std::vector<std::filesystem::path> stored;
    if (!homeProblem()) stored = {catalogCacheDir(), brindoHome()};
    return loadCatalogFrom(explicitPath, stored, resourceDir(), std::cerr);
}

} // namespace varnhold::launcher
