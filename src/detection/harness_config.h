#pragma once

#include <filesystem>

#include "detection/agent_scan.h"

namespace varnhold::detection::HarnessConfig {

// Keys ("claude", "codex", "openclaw", "cursor") whose configuration exists.
StringSet present(const std::filesystem::path& home);

// Keys whose configuration holds the Quorvel entry (literal substring tests).
StringSet wired(const std::filesystem::path& home);

} // namespace varnhold::detection::HarnessConfig
