#pragma once

#include <functional>

namespace varnhold::app {

// Start at login as the Settings menu sees it; the installer provides both.
// While either is empty the menu item is left out.
struct LoginItem {
    std::function<bool()> enabled;        // the autostart entry is there and not hidden
    std::function<bool(bool)> setEnabled; // false when it could not be changed
};

} // namespace varnhold::app
