#pragma once

#include "detection/agent_scan.h"
#include "platform/desktop.h"

namespace varnhold::detection::LiveAgentScan {

// detect() over the identities of the running applications and the process
// names the system lists now.
std::vector<DetectedAgent> scan(platform::RunningApplications& apps,
                                platform::ProcessNames& processes, const StringSet& configPresent,
                                const StringSet& wired);

} // namespace varnhold::detection::LiveAgentScan
