/*
 * Matches a fixed table of agents against four sets of observed facts: running application
 * identifiers, running process names, configuration keys found and configuration keys wired. The
 * caller gathers the sets; detect() walks the table once and fills one result per row, so a set
 * entry that no row names has no effect. The table is the only state and does not change once
 * built.
 */
#include "detection/agent_scan.h"

#include "util/unicode.h"

namespace varnhold::detection {

std::string_view rawValue(AgentKind kind) {
    switch (kind) {
    case AgentKind::codingHarness:
        return "codingHarness";
    case AgentKind::desktopAgent:
        return "desktopAgent";
    case AgentKind::localModel:
        return "localModel";
    }
    return "";
}

namespace AgentScan {

// Each configKey must equal the key HarnessConfig inserts for that agent, or detect() will not see
// its configuration.
const std::vector<AgentSignature>& signatures() {
    using K = AgentKind;
    // A function-local static is initialised exactly once, even under threads.
    static const std::vector<AgentSignature> table = {
        {"claude_code", "Claude Code", K::codingHarness, {}, {"claude"}, "claude", true},
        {"codex", "Codex", K::codingHarness, {"com.openai.codex"}, {"codex"}, "codex", true},
        // Linux builds: the desktop entry ids and executables of the Linux
        // packages, beside the macOS identifiers.
        {"cursor",
         "Cursor",
         K::codingHarness,
         {"com.todesktop.230313mzl4w4u92", "cursor"},
         {"cursor"},
         "cursor",
         true},
        {"openclaw", "OpenClaw", K::codingHarness, {}, {"openclaw"}, "openclaw", true},
        {"antigravity",
         "Antigravity",
         K::codingHarness,
         {"com.google.antigravity", "antigravity"},
         {"antigravity"},
         std::nullopt,
         false},
        {"claude_desktop",
         "Claude",
         K::desktopAgent,
         {"com.anthropic.claudefordesktop"},
         {},
         std::nullopt,
         false},
        {"chatgpt",
         "ChatGPT",
         K::desktopAgent,
         {"com.openai.chat", "com.openai.atlas"},
         {},
         std::nullopt,
         false},
        {"gemini", "Gemini", K::desktopAgent, {"com.google.GeminiMacOS"}, {}, std::nullopt, false},
        {"ollama",
         "Ollama",
         K::localModel,
         {"com.electron.ollama"},
         {"ollama"},
         std::nullopt,
         false},
        {"lm_studio",
         "LM Studio",
         K::localModel,
         {"ai.elementlabs.lmstudio", "lm-studio"},
         {"lm-studio", "lm studio"},
         std::nullopt,
         false},
    };
    return table;
}

std::vector<DetectedAgent> detect(const StringSet& runningBundleIds, const StringSet& runningProcs,
                                  const StringSet& configPresent, const StringSet& wired) {
    std::vector<DetectedAgent> out;
    out.reserve(signatures().size());
    for (const AgentSignature& sig : signatures()) {
        bool running = false;
        for (const std::string& b : sig.bundleIds)
            running = running || runningBundleIds.contains(b);
        // Only the table's side is lower-cased here, so runningProcs must already hold lower-case
        // names to match.
        for (const std::string& p : sig.procNames)
            running = running || runningProcs.contains(text::toLower(p));
        // A running agent counts as present even without configuration. With "codex" in
        // configPresent and nothing of it running, running is false and present is true.
        const bool present = running || (sig.configKey && configPresent.contains(*sig.configKey));
        std::optional<bool> isWired;
        // Stays nullopt when canWire is false, so a plain false means the agent can be wired but
        // is not.
        if (sig.canWire) isWired = sig.configKey && wired.contains(*sig.configKey);
        // Filled by position: running and present are both bool, so swapping them would still
        // compile.
        out.push_back({sig.id, sig.name, sig.kind, running, present, isWired});
    }
    return out;
}

} // namespace AgentScan
} // namespace varnhold::detection
