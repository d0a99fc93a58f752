/*
 * Builds the one-line JSON answer to a detection request. The front application is matched against
 * the catalog, the agents are scanned using what the configuration under the home directory shows,
 * and both results are then turned into a single line of text.
 */
#include "launcher/detect_probe.h"

#include <nlohmann/json.hpp>

#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"

namespace varnhold::launcher {

std::string probeLine(const detection::DetectedApp& front, std::size_t catalogApps,
                      const std::vector<detection::DetectedAgent>& agents) {
    using nlohmann::ordered_json;
    // An ordered object writes its keys in the order they are added here; the plain json type
    // would sort them.
    ordered_json line;
    line["frontmost_bundle"] = front.rawBundleId;
    // Without a catalog match these three are empty strings, not null, so the keys are still
    // there.
    line["detected_app"] = front.app ? front.app->id : "";
    line["app_name"] = front.app ? front.app->name : "";
    line["modality"] = front.app ? front.app->primaryModality : "";
    line["supported"] = front.supported();
    line["catalog_apps"] = catalogApps;
    ordered_json list = ordered_json::array();
    for (const auto& a : agents) {
        if (!a.present) continue;
        ordered_json agent;
        agent["id"] = a.id;
        agent["running"] = a.running;
        // Three outcomes: true, false, or null when the scan gave no answer.
        agent["wired"] = a.wired ? ordered_json(*a.wired) : ordered_json(nullptr);
        list.push_back(std::move(agent));
    }
    line["agents"] = std::move(list);
    // Window titles and names come from other programs: never fail on bad UTF-8.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void runDetect(const catalog::AppCatalog& catalog, platform::FrontApplication& front,
               platform::RunningApplications& apps, platform::ProcessNames& processes,
               const std::filesystem::path& home, std::ostream& out) {
    auto app = front.frontmost();
    // With no front application both arguments are nullopt, and a line is still written.
    auto detected = detection::AppDetector::resolve(app ? app->identity : std::nullopt,
                                                    app ? app->name : std::nullopt, catalog);
    auto agents =
        detection::LiveAgentScan::scan(apps, processes, detection::HarnessConfig::present(home),
                                       detection::HarnessConfig::wired(home));
    out << probeLine(detected, catalog.apps().size(), agents) << '\n' << std::flush;
}

} // namespace varnhold::launcher
