/*
 * Feeds the agent scan hand-made sets of bundle identifiers, process names, configured harnesses
 * and wired harnesses, in that argument order, and checks the records that come back. A record is
 * returned for each of the ten known agents, seen or not, so the tests pick one by id and read its
 * flags. Running, present and wired are separate answers drawn from different sets.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "detection/agent_scan.h"

namespace {
using namespace varnhold::detection;

// Returns a reference into `agents`. When a caller passes a temporary vector, it must read the
// field in the same expression or copy the record. Throwing on an unknown id fails the test
// instead of dereferencing the end iterator.
const DetectedAgent& find(const std::vector<DetectedAgent>& agents, const std::string& id) {
    auto it = std::find_if(agents.begin(), agents.end(), [&](const auto& a) { return a.id == id; });
    if (it == agents.end()) throw std::runtime_error("no agent " + id);
    return *it;
}

TEST(AgentSignatures, TenInDisplayOrder) {
    std::vector<std::string> ids;
    for (const auto& s : AgentScan::signatures())
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude_code", "codex", "cursor", "openclaw",
                                             "antigravity", "claude_desktop", "chatgpt", "gemini",
                                             "ollama", "lm_studio"}));
    // Equal addresses show that both calls hand out the same list rather than one built for each
    // call.
    EXPECT_EQ(&AgentScan::signatures(), &AgentScan::signatures());
}

struct Expect {
    const char* id;
    bool running;
    bool present;
    // Empty means the scan gives no wiring answer for this agent, as for ollama; false means it
    // can be wired but is not.
    std::optional<bool> wired;
};

TEST(AgentDetect, MixedSignalsFromEverySet) {
    // The process and configuration name "claude" maps to the id "claude_code". It is missing from
    // the last set, so that agent is running and present but wired is false.
    auto agents = AgentScan::detect({"com.openai.codex", "com.electron.ollama"}, {"claude"},
                                    {"claude", "codex"}, {"codex"});
    ASSERT_EQ(agents.size(), 10u);
    for (const Expect& e :
         {Expect{"codex", true, true, true}, Expect{"claude_code", true, true, false},
          Expect{"ollama", true, true, std::nullopt}, Expect{"cursor", false, false, false},
          Expect{"openclaw", false, false, false},
          Expect{"antigravity", false, false, std::nullopt},
          Expect{"claude_desktop", false, false, std::nullopt},
          Expect{"chatgpt", false, false, std::nullopt},
          Expect{"gemini", false, false, std::nullopt},
          Expect{"lm_studio", false, false, std::nullopt}}) {
        const auto a = find(agents, e.id);
        EXPECT_EQ(a.running, e.running) << e.id;
        EXPECT_EQ(a.present, e.present) << e.id;
        EXPECT_EQ(a.wired, e.wired) << e.id;
    }
    EXPECT_EQ(find(agents, "codex").kind, AgentKind::codingHarness);
    EXPECT_EQ(find(agents, "ollama").kind, AgentKind::localModel);
    EXPECT_EQ(rawValue(find(agents, "chatgpt").kind), "desktopAgent");
}

TEST(AgentDetect, EdgeRules) {
    // Configuration alone makes a harness present but never a desktop agent.
    auto agents = AgentScan::detect({}, {}, {"cursor", "claude_desktop", "gemini"}, {});
    EXPECT_TRUE(find(agents, "cursor").present);
    EXPECT_FALSE(find(agents, "cursor").running);
    EXPECT_FALSE(find(agents, "claude_desktop").present);
    // Either ChatGPT identifier counts.
    EXPECT_TRUE(find(AgentScan::detect({"com.openai.atlas"}, {}, {}, {}), "chatgpt").running);
    // Wired without a configuration directory is still reported.
    auto wiredOnly = find(AgentScan::detect({}, {}, {}, {"claude"}), "claude_code");
    EXPECT_EQ(wiredOnly.wired, true);
    EXPECT_FALSE(wiredOnly.present);
    // The Linux builds are seen by their executables.
    EXPECT_TRUE(find(AgentScan::detect({}, {"cursor"}, {}, {}), "cursor").running);
    EXPECT_TRUE(find(AgentScan::detect({}, {"lm-studio"}, {}, {}), "lm_studio").running);
    // Bundle identifiers are matched exactly.
    EXPECT_FALSE(find(AgentScan::detect({"COM.OPENAI.CODEX"}, {}, {}, {}), "codex").running);
    // Without process names, the harnesses known only by process never run.
    auto noProcs = AgentScan::detect({}, {}, {}, {});
    EXPECT_FALSE(find(noProcs, "claude_code").running);
    EXPECT_FALSE(find(noProcs, "openclaw").running);
}

} // namespace
