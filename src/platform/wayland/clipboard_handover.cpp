/*
 * Puts the caller's items on the clipboard over a private connection and answers paste requests
 * until another client replaces them. It all runs on the calling thread: the listeners fire inside
 * the roundtrip and dispatch calls and share one stack-allocated Keeper through their data
 * pointer. The steps depend on their order: globals are bound first, then the source gets its
 * types, then it becomes the selection, and only then is the caller told and the serving loop
 * entered.
 */
#include "platform/wayland/clipboard_handover.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace varnhold::wayland {
namespace {

using Clock = std::chrono::steady_clock;

struct Keeper {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    // Borrowed from the caller of keepClipboard, which blocks until serving ends, so the vector
    // outlives every callback that reads it.
    const std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>* items = nullptr;
    bool cancelled = false;
};

// Writes within a limit: a reader that stops reading must not hold the keeper forever.
void writeWithin(int fd, const std::string& bytes, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        // The time left is tested before poll, because a negative timeout would make poll wait
        // without end.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

void keepClipboard(
    const std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>& items,
    const std::function<void()>& ready) {
    wl_display* d = wl_display_connect(nullptr);
    if (!d) return;
    Keeper k;
    k.items = &items;
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t) {
            auto* k = static_cast<Keeper*>(data);
            const std::string_view n = iface;
            // The first seat announced wins; later ones are ignored.
            if (n == wl_seat_interface.name && !k->seat)
                k->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
            else if (n == zwlr_data_control_manager_v1_interface.name && !k->manager)
                k->manager = static_cast<zwlr_data_control_manager_v1*>(
                    wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    static const zwlr_data_control_source_v1_listener sourceListener = {
        [](void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
            auto* k = static_cast<Keeper*>(data);
            // writeWithin closes the descriptor itself, so the close below is only for a type that
            // is not among the items.
            for (const auto& [type, bytes] : *k->items)
                if (mime && type == mime) return writeWithin(fd, *bytes, std::chrono::seconds(5));
            ::close(fd);
        },
        [](void* data, zwlr_data_control_source_v1*) {
            static_cast<Keeper*>(data)->cancelled = true;
        },
    };
    wl_registry* registry = wl_display_get_registry(d);
    wl_registry_add_listener(registry, &registryListener, &k);
    // The registry's globals arrive during this roundtrip; before it, seat and manager are still
    // null.
    if (wl_display_roundtrip(d) >= 0 && k.seat && k.manager) {
        auto* device = zwlr_data_control_manager_v1_get_data_device(k.manager, k.seat);
        auto* source = zwlr_data_control_manager_v1_create_data_source(k.manager);
        zwlr_data_control_source_v1_add_listener(source, &sourceListener, &k);
        for (const auto& [type, bytes] : items)
            zwlr_data_control_source_v1_offer(source, type.c_str());
        zwlr_data_control_device_v1_set_selection(device, source);
        // Once this roundtrip returns, the compositor has processed the selection request. Another
        // client may already have replaced us by then, in which case `ready` is not called.
        if (wl_display_roundtrip(d) >= 0 && !k.cancelled) {
            ready();
            // Dispatch blocks until events arrive; a lost connection makes it negative and ends
            // the loop just as a cancellation does.
            while (!k.cancelled && wl_display_dispatch(d) >= 0) {
            }
        }
    }
    wl_display_disconnect(d);
}

} // namespace varnhold::wayland
