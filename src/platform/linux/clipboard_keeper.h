#pragma once

#include <chrono>
#include <functional>

namespace varnhold::xdg {

// Runs `serve` in a process of its own, detached from ours, so that what it
// serves outlives us: the clipboard we own would otherwise die with us. The
// process holds none of our files; `serve` opens its own connection, takes
// over, calls `ready()`, serves for as long as it is wanted and returns.
// True once it said it took over, within `timeout`.
bool runKeeper(const std::function<void(const std::function<void()>& ready)>& serve,
               std::chrono::milliseconds timeout);

} // namespace varnhold::xdg
