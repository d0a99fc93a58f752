#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/wayland_client.h"

namespace varnhold::wayland {

// One window of sway's layout tree.
struct SwayView {
    std::optional<int> pid;
    std::string appId; // Wayland app_id; for XWayland windows their class
    std::string title;
    bool xwayland = false;
    std::optional<unsigned long> xWindow; // the X window id of an XWayland window
    bool focused = false, visible = false;
    Rect content; // the window's own pixels, without the title bar, in layout coordinates
    friend bool operator==(const SwayView&, const SwayView&) = default;
};

// The windows of a get_tree reply, in tree order; nullopt when it is not
// the JSON that sway sends.
std::optional<std::vector<SwayView>> parseSwayTree(std::string_view json);

// Asks the sway at `socketPath` for its tree; nullopt when it does not answer.
std::optional<std::vector<SwayView>> swayTree(const std::string& socketPath);

} // namespace varnhold::wayland
