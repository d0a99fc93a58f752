#pragma once

#include <filesystem>

#include "platform/linux/identity.h"

namespace varnhold::xdg {

// What /proc tells of `facts.pid`'s process: its Flatpak app id (from the
// sandbox's .flatpak-info), its Snap name (from its AppArmor label) and the
// base name of its executable. A fact that cannot be read, or a file far
// larger than it ever is, leaves its field as it was; nothing is read without
// a pid. `proc` is where /proc is.
void addProcFacts(WindowFacts& facts, const std::filesystem::path& proc = "/proc");

} // namespace varnhold::xdg
