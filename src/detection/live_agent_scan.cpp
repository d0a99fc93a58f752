/*
 * Gathers the live inputs for AgentScan::detect() and passes the two configuration sets through
 * unchanged.
 */
#include "detection/live_agent_scan.h"

namespace varnhold::detection::LiveAgentScan {

std::vector<DetectedAgent> scan(platform::RunningApplications& apps,
                                platform::ProcessNames& processes, const StringSet& configPresent,
                                const StringSet& wired) {
    StringSet identities;
    // An application without an identity is skipped here; its agent can still be found by process
    // name.
    for (const auto& app : apps.running())
        if (app.identity) identities.insert(*app.identity);
    return AgentScan::detect(identities, processes.names(), configPresent, wired);
}

} // namespace varnhold::detection::LiveAgentScan
