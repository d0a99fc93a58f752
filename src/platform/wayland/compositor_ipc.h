#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/wayland_client.h"

namespace varnhold::wayland {

// One window as the compositor's own IPC (sway's layout tree, Hyprland's
// client list) describes it.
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

// The container id of the XWayland window `xWindow` in a get_tree reply;
// nullopt when it is not there (not mapped yet).
std::optional<long long> swayContainerOf(std::string_view tree, unsigned long xWindow);

// Moves our XWayland window `xWindow` to (x, y) in sway's layout: sway
// centres a floating X11 window whatever position it asks for. False when
// sway does not list it (yet) or refuses.
bool swayMoveXWindow(const std::string& socketPath, unsigned long xWindow, int x, int y);

// The windows of Hyprland's `j/clients` reply, in its order; nullopt when
// it is not a JSON list. Unmapped windows are left out.
std::optional<std::vector<SwayView>> parseHyprClients(std::string_view json);

// The socket of the Hyprland instance `signature` (under `runtimeDir`,
// else under /tmp as older releases have it); empty when there is none.
std::string hyprSocket(const std::string& runtimeDir, const std::string& signature);

// Asks the Hyprland at `socketPath` for its clients; nullopt when it does not answer.
std::optional<std::vector<SwayView>> hyprClients(const std::string& socketPath);

} // namespace varnhold::wayland
