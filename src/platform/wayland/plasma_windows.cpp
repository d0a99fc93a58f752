/*
 * Keeps a live table of KWin's windows, fed by two listeners: the manager's announces windows,
 * which add() records under a fresh key, and each window's own fills in its record until the
 * unmapped event drops it. Keys and activation numbers come from the EventSequence the owner
 * passes in, so they can be compared with those of other users of the same sequence. Callbacks and
 * readers touch the map without a lock and must not overlap.
 */
#include "platform/wayland/plasma_windows.h"

#include <wayland-client.h>

#include "plasma-window-management-client-protocol.h"

namespace varnhold::wayland {

void PlasmaWindows::bind(org_kde_plasma_window_management* manager) {
    m_manager = manager;
    org_kde_plasma_window_management_add_listener(m_manager, &kManagerListener, this);
}

void PlasmaWindows::destroy() {
    // Window proxies go before the manager. A second call finds an empty map and a null manager
    // and does nothing.
    for (auto& [key, w] : m_windows)
        org_kde_plasma_window_destroy(w->proxy);
    m_windows.clear();
    if (m_manager) org_kde_plasma_window_management_destroy(m_manager);
    m_manager = nullptr;
}

void PlasmaWindows::list(std::vector<Toplevel>& out) const {
    for (const auto& [key, w] : m_windows)
        out.push_back(w->state);
}

bool PlasmaWindows::activate(std::uint32_t key) {
    auto w = m_windows.find(key);
    if (w == m_windows.end()) return false;
    // The first argument says which state bits to change and the second gives their values, so
    // passing the active bit twice turns it on and leaves the other states alone.
    org_kde_plasma_window_set_state(w->second->proxy, ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE,
                                    ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE);
    return true;
}

void PlasmaWindows::active(std::uint32_t& key) const {
    // The last active window in key order wins; `key` is untouched when none is active.
    for (const auto& [k, w] : m_windows)
        if (w->state.activated) key = k;
}

void PlasmaWindows::add(org_kde_plasma_window* proxy) {
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->proxy = proxy;
    // Keys only count up, so the map's order is the order in which windows were added.
    w->state.key = m_sequence.nextKey++;
    // The listener writes through the record's raw address, which survives the move into the map
    // and ends with the erase in the unmapped callback.
    org_kde_plasma_window_add_listener(proxy, &kWindowListener, w.get());
    m_windows.emplace(w->state.key, std::move(w));
}

const org_kde_plasma_window_management_listener PlasmaWindows::kManagerListener = {
    [](void*, org_kde_plasma_window_management*, std::uint32_t) {},
    // Before the windows got uuids (version 13) they came by number only.
    [](void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
        // Leaves such managers to the uuid callback below, so that one window is not added by
        // both.
        if (org_kde_plasma_window_management_get_version(manager) >= 13) return;
        static_cast<PlasmaWindows*>(data)->add(
            org_kde_plasma_window_management_get_window(manager, id));
    },
    [](void*, org_kde_plasma_window_management*, wl_array*) {},
    [](void*, org_kde_plasma_window_management*, const char*) {},
    [](void* data, org_kde_plasma_window_management* manager, std::uint32_t, const char* uuid) {
        auto* self = static_cast<PlasmaWindows*>(data);
        self->add(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
        // The window just added has the highest key, so it is the last entry of the map. The uuid
        // is what KWin's screenshot service later asks for.
        self->m_windows.rbegin()->second->state.handle = uuid ? uuid : "";
    },
#ifdef ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STACKING_ORDER_CHANGED_2_SINCE_VERSION
    // Newer protocol files list later events; the version we bind never sends them.
    [](void*, org_kde_plasma_window_management*) {},
#endif
};

const org_kde_plasma_window_listener PlasmaWindows::kWindowListener = {
    [](void* data, org_kde_plasma_window*, const char* title) {
        static_cast<Window*>(data)->state.title = title ? title : "";
    },
    [](void* data, org_kde_plasma_window*, const char* appId) {
        static_cast<Window*>(data)->state.appId = appId ? appId : "";
    },
    [](void* data, org_kde_plasma_window*, std::uint32_t flags) {
        auto* w = static_cast<Window*>(data);
        auto& s = w->state;
        const bool was = s.activated;
        // The flags carry the whole state, so a bit that is not set clears the field.
        s.activated = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
        // Counts a fresh activation only: going inactive, active, active raises the counter once.
        if (s.activated && !was) s.activatedAt = ++w->owner->m_sequence.events;
        s.minimized = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED;
    },
    [](void*, org_kde_plasma_window*, std::int32_t) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void* data, org_kde_plasma_window* proxy) {
        auto* w = static_cast<Window*>(data);
        // The proxy is destroyed while its record still exists; w must not be used after the erase
        // that follows.
        org_kde_plasma_window_destroy(proxy);
        w->owner->m_windows.erase(w->state.key); // frees w
    },
    [](void*, org_kde_plasma_window*) {},
    [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, std::int32_t x, std::int32_t y, std::uint32_t width,
       std::uint32_t height) {
        static_cast<Window*>(data)->state.geometry =
            Rect{x, y, static_cast<int>(width), static_cast<int>(height)};
    },
    [](void*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, std::uint32_t pid) {
        // A pid of 0 names no process and leaves the field as it was.
        if (pid > 0) static_cast<Window*>(data)->state.pid = static_cast<int>(pid);
    },
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
#ifdef ORG_KDE_PLASMA_WINDOW_CLIENT_GEOMETRY_SINCE_VERSION
    [](void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {},
#endif
};

} // namespace varnhold::wayland
