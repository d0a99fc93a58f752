/*
 * Builds a WindowFacts from an app_id and an optional pid, adding facts from proc only when there
 * is a pid.
 */
#include "platform/wayland/wayland_identity.h"

#include <algorithm>

#include "platform/linux/proc_facts.h"

namespace varnhold::wayland {
xdg::WindowFacts windowFacts(const std::string& appId, std::optional<int> pid,
                             const std::vector<xdg::DesktopEntry>& entries,
                             const std::filesystem::path& proc) {
    xdg::WindowFacts f;
    f.pid = pid;
    // The comparison is exact, case included. An empty app_id counts as unnamed, even if some
    // entry had an empty id.
    const bool named = !appId.empty() && std::any_of(entries.begin(), entries.end(),
                                                     [&](const auto& e) { return e.id == appId; });
    if (named) {
        f.gtkApplicationId = appId;
    } else {
        f.wmInstance = appId;
        f.wmClass = appId;
    }
    if (!pid) {
        f.executable = appId;
        return f;
    }
    xdg::addProcFacts(f, proc);
    return f;
}

} // namespace varnhold::wayland
