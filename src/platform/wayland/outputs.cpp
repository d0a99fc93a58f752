/*
 * Tracks the compositor's outputs: add() binds one and hooks up a listener that fills in its
 * position, pixel size and scale as events arrive. The queries turn these into logical rectangles
 * on each call, so they follow later changes. Until the first events come, an output has a default
 * rectangle.
 */
#include "platform/wayland/outputs.h"

#include <algorithm>

#include <wayland-client.h>

namespace varnhold::wayland {
namespace {

const wl_output_listener kOutputListener = {
    [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
       std::int32_t, const char*, const char*, std::int32_t) {
        auto* o = static_cast<Outputs::Output*>(data);
        o->rect.x = x;
        o->rect.y = y;
    },
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
        auto* o = static_cast<Outputs::Output*>(data);
        // An output may announce several modes; only the current one gives its size.
        if (flags & WL_OUTPUT_MODE_CURRENT) {
            o->rect.width = w;
            o->rect.height = h;
        }
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, std::int32_t scale) {
        // At least 1, because logical() divides by it.
        static_cast<Outputs::Output*>(data)->scale = std::max(1, scale);
    },
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

} // namespace

Rect Outputs::Output::logical() const {
    // The position is already in layout units, so only the size shrinks: 3840 x 2160 at scale 2
    // gives 1920 x 1080.
    return Rect{rect.x, rect.y, rect.width / scale, rect.height / scale};
}

void Outputs::add(wl_registry* registry, std::uint32_t name) {
    auto out = std::make_unique<Output>();
    out->name = name;
    // Version 2 brings the scale event.
    out->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
    // The listener holds the Output's address, which stays put when the vector grows because each
    // one is allocated on its own.
    wl_output_add_listener(out->proxy, &kOutputListener, out.get());
    m_outputs.push_back(std::move(out));
}

void Outputs::remove(std::uint32_t name) {
    std::erase_if(m_outputs, [&](const auto& o) {
        if (o->name != name) return false;
        wl_output_destroy(o->proxy);
        return true;
    });
}

void Outputs::destroy() {
    for (auto& o : m_outputs)
        wl_output_destroy(o->proxy);
    m_outputs.clear();
}

std::vector<Rect> Outputs::logical() const {
    std::vector<Rect> out;
    for (const auto& o : m_outputs)
        out.push_back(o->logical());
    return out;
}

std::optional<Rect> Outputs::logicalOf(const wl_output* proxy) const {
    for (const auto& o : m_outputs)
        if (proxy && o->proxy == proxy) return o->logical();
    return std::nullopt;
}

const Outputs::Output* Outputs::holding(const Rect& region) const {
    for (const auto& o : m_outputs) {
        const Rect r = o->logical();
        // Right and bottom edges are excluded: with two 1920 wide outputs side by side, x = 1920
        // belongs to the second alone.
        if (region.x >= r.x && region.y >= r.y && region.x < r.x + r.width &&
            region.y < r.y + r.height)
            return o.get();
    }
    return nullptr;
}

} // namespace varnhold::wayland
