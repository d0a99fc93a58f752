#pragma once

#include <cstdint>

namespace varnhold::wayland {

// What the window lists and the selections number together on one
// connection: our keys for windows, and the order in which activations and
// primary changes came from the compositor.
struct EventSequence {
    std::uint32_t nextKey = 1;
    std::uint64_t events = 0;
};

} // namespace varnhold::wayland
