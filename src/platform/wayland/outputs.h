#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wayland/wayland_client.h"

struct wl_output;
struct wl_registry;

namespace varnhold::wayland {

// The compositor's outputs (wl_output) and where they lie in its layout.
class Outputs {
  public:
    struct Output {
        wl_output* proxy = nullptr;
        std::uint32_t name = 0;
        Rect rect; // position in the layout, size in pixels
        int scale = 1;
        // In the layout's coordinates: the size divided by the scale.
        Rect logical() const;
    };

    // Binds the global `name` that the registry announced.
    void add(wl_registry* registry, std::uint32_t name);
    // The global `name` went away.
    void remove(std::uint32_t name);
    void destroy();

    std::vector<Rect> logical() const;
    // The logical rectangle of `proxy`; nullopt when it is not (or no longer) ours.
    std::optional<Rect> logicalOf(const wl_output* proxy) const;
    // The output whose logical rectangle holds the corner of `region`; null when none.
    const Output* holding(const Rect& region) const;

  private:
    std::vector<std::unique_ptr<Output>> m_outputs;
};

} // namespace varnhold::wayland
