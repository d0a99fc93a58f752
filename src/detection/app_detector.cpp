/*
 * Pairs the reported front application with a copy of its catalog record, so the result does not
 * depend on the catalog's lifetime.
 */
#include "detection/app_detector.h"

namespace varnhold::detection::AppDetector {

DetectedApp resolve(const std::optional<std::string>& bundleId,
                    const std::optional<std::string>& name, const catalog::AppCatalog& catalog) {
    DetectedApp detected;
    detected.rawBundleId = bundleId.value_or("");
    // Only an absent name falls back; one that is present but empty stays empty.
    detected.rawName = name.value_or(detected.rawBundleId);
    if (!detected.rawBundleId.empty()) {
        if (const catalog::CatalogApp* app = catalog.appForBundleId(detected.rawBundleId))
            detected.app = *app;
    }
    return detected;
}

} // namespace varnhold::detection::AppDetector
