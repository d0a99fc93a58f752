#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnhold::wayland {

// On a connection of its own, in a process of its own: owns the clipboard
// with `items` until another client takes it. `ready` is called once the
// compositor holds our selection.
void keepClipboard(
    const std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>& items,
    const std::function<void()>& ready);

} // namespace varnhold::wayland
