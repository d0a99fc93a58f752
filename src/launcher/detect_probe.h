#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "catalog/app_catalog.h"
#include "detection/agent_scan.h"
#include "detection/app_detector.h"
#include "platform/desktop.h"

namespace varnhold::launcher {

// The one compact JSON line of --detect, without the newline. Only agents
// that are present appear, in scan order.
std::string probeLine(const detection::DetectedApp& front, std::size_t catalogApps,
                      const std::vector<detection::DetectedAgent>& agents);

// Detects the front application and the agents and writes the probe line.
void runDetect(const catalog::AppCatalog& catalog, platform::FrontApplication& front,
               platform::RunningApplications& apps, platform::ProcessNames& processes,
               const std::filesystem::path& home, std::ostream& out);

} // namespace varnhold::launcher
