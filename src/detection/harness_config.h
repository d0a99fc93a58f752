#pragma once

#include <filesystem>

#include "detection/agent_scan.h"
#include "platform/environment.h"

namespace varnhold::detection::HarnessConfig {

// Where Codex keeps its configuration, as Codex and the kit see it:
// $CODEX_HOME when set and not empty (taken as it stands), else ~/.codex.
std::filesystem::path codexHome(const std::filesystem::path& home, const platform::EnvLookup& env);

// Keys ("claude", "codex", "openclaw", "cursor") whose configuration exists.
StringSet present(const std::filesystem::path& home,
                  const platform::EnvLookup& env = platform::liveEnvironment());

// Keys whose configuration holds the Quorvel entry (literal substring tests).
StringSet wired(const std::filesystem::path& home,
                const platform::EnvLookup& env = platform::liveEnvironment());

} // namespace varnhold::detection::HarnessConfig
