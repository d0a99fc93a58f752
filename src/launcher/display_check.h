#pragma once

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/x11/x11_desktop.h"

// Header-only: the executable itself must not link X11; the modules that
// open the display (the probe, the desktop part) include it.
namespace varnhold::launcher {

// The display named by DISPLAY when it is set and no server answers there.
inline std::optional<std::string> deadDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name || x11::displayOpens(name)) return std::nullopt;
    return std::string(name);
}

inline void sayDisplayCannotOpen(const std::string& name) {
    std::cerr << "varnhold: cannot open the X display \"" << name
              << "\" (is its X server running, and may this user reach it?)\n";
}

} // namespace varnhold::launcher
