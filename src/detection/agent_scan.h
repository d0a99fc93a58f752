#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varnhold::detection {

enum class AgentKind { codingHarness, desktopAgent, localModel };

// "codingHarness", "desktopAgent" or "localModel".
std::string_view rawValue(AgentKind kind);

// One known agent; the table is fixed at build time.
struct AgentSignature {
    std::string id;
    std::string name;
    AgentKind kind;
    std::vector<std::string> bundleIds; // matched exactly
    std::vector<std::string> procNames; // matched after lower-casing
    std::optional<std::string> configKey;
    bool canWire;
};

// An agent as seen now. `wired` is nullopt for agents that cannot be wired.
struct DetectedAgent {
    std::string id;
    std::string name;
    AgentKind kind;
    bool running = false;
    bool present = false;
    std::optional<bool> wired;
    friend bool operator==(const DetectedAgent&, const DetectedAgent&) = default;
};

using StringSet = std::unordered_set<std::string>;

namespace AgentScan {

// The ten known agents in display order; built once, thread-safely.
const std::vector<AgentSignature>& signatures();

// One entry per signature, in table order. Pure.
std::vector<DetectedAgent> detect(const StringSet& runningBundleIds, const StringSet& runningProcs,
                                  const StringSet& configPresent, const StringSet& wired);

} // namespace AgentScan
} // namespace varnhold::detection
