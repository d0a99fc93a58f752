/*
 * Keeps a live table of wlroots' windows, written by compositor events and read by list(),
 * active() and activate(). A new handle takes the next key of the shared EventSequence and a heap
 * record that its listener writes to; later events fill in the record, and the closed event drops
 * it. Nothing here locks, so callbacks and readers must not run at the same time.
 */
#include "platform/wayland/foreign_toplevels.h"

#include <wayland-client.h>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace varnhold::wayland {

void ForeignToplevels::bind(zwlr_foreign_toplevel_manager_v1* manager) {
    m_manager = manager;
    zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &kManagerListener, this);
}

void ForeignToplevels::destroy() {
    for (auto& [key, h] : m_handles)
        zwlr_foreign_toplevel_handle_v1_destroy(h->proxy);
    m_handles.clear();
    // The manager may already be gone through its finished event, which leaves m_manager null.
    if (m_manager) zwlr_foreign_toplevel_manager_v1_destroy(m_manager);
    m_manager = nullptr;
}

void ForeignToplevels::list(std::vector<Toplevel>& out, const Outputs& outputs) const {
    for (const auto& [key, h] : m_handles) {
        out.push_back(h->state);
        // A window on no known output keeps whatever output its state already had.
        if (auto where = outputs.logicalOf(h->output)) out.back().output = where;
    }
}

bool ForeignToplevels::activate(std::uint32_t key, wl_seat* seat) {
    auto it = m_handles.find(key);
    if (it == m_handles.end() || !seat) return false;
    zwlr_foreign_toplevel_handle_v1_activate(it->second->proxy, seat);
    return true;
}

void ForeignToplevels::active(std::uint32_t& key) const {
    // With several active windows the highest key wins; with none, the caller's value stays.
    for (const auto& [k, h] : m_handles)
        if (h->state.activated) key = k;
}

const zwlr_foreign_toplevel_manager_v1_listener ForeignToplevels::kManagerListener = {
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* proxy) {
        auto* self = static_cast<ForeignToplevels*>(data);
        auto h = std::make_unique<Handle>();
        h->owner = self;
        h->proxy = proxy;
        h->state.key = self->m_sequence.nextKey++;
        // The listener keeps the raw address of the record. Moving the unique_ptr into the map
        // does not move the record itself, so the address holds until the entry is erased.
        zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &kHandleListener, h.get());
        self->m_handles.emplace(h->state.key, std::move(h));
    },
    [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<ForeignToplevels*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        // Null keeps destroy() from destroying the manager a second time; the windows already
        // listed stay.
        self->m_manager = nullptr;
    },
};

const zwlr_foreign_toplevel_handle_v1_listener ForeignToplevels::kHandleListener = {
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        static_cast<Handle*>(data)->state.title = title ? title : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        static_cast<Handle*>(data)->state.appId = appId ? appId : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
        static_cast<Handle*>(data)->output = output;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
        auto* h = static_cast<Handle*>(data);
        // A window dragged from A to B may enter B before it leaves A; that late leave must not
        // wipe out B.
        if (h->output == output) h->output = nullptr;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* h = static_cast<Handle*>(data);
        auto& s = h->state;
        const bool was = s.activated;
        // The array lists the states that hold now, so one that is missing from it has ended.
        s.activated = s.minimized = false;
        const auto* v = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) s.activated = true;
            if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) s.minimized = true;
        }
        // Only a change from inactive to active takes a number. A repeated state event for the
        // active window leaves its place in the order alone.
        if (s.activated && !was) s.activatedAt = ++h->owner->m_sequence.events;
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*) {},
    [](void* data, zwlr_foreign_toplevel_handle_v1* proxy) {
        auto* h = static_cast<Handle*>(data);
        zwlr_foreign_toplevel_handle_v1_destroy(proxy);
        h->owner->m_handles.erase(h->state.key); // frees h
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

} // namespace varnhold::wayland
