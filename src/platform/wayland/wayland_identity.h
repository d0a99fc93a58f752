#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_entries.h"
#include "platform/linux/identity.h"

namespace varnhold::wayland {

// The facts of a native Wayland window in the form the identity resolution
// reads: an app_id that names a desktop entry is the app's declared identity
// (as a GTK application id is on X11); any other app_id is matched like a
// window class. Without a pid the app_id stands in for the executable, which
// it most often is.
xdg::WindowFacts windowFacts(const std::string& appId, std::optional<int> pid,
                             const std::vector<xdg::DesktopEntry>& entries,
                             const std::filesystem::path& proc = "/proc");

} // namespace varnhold::wayland
