#pragma once

#include <optional>
#include <string>

#include "catalog/app_catalog.h"

namespace varnhold::detection {

// The front application as reported, and the catalog app it resolves to.
struct DetectedApp {
    std::string rawBundleId;
    std::string rawName;
    std::optional<catalog::CatalogApp> app;

    bool supported() const { return app.has_value(); }
    bool isBrowser() const { return app && app->isBrowser; }
    friend bool operator==(const DetectedApp&, const DetectedApp&) = default;
};

namespace AppDetector {

// A missing name falls back to the identifier; an empty identifier never
// consults the catalog.
DetectedApp resolve(const std::optional<std::string>& bundleId,
                    const std::optional<std::string>& name, const catalog::AppCatalog& catalog);

} // namespace AppDetector
} // namespace varnhold::detection
