#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/wayland/event_sequence.h"
#include "platform/wayland/outputs.h"
#include "platform/wayland/wayland_client.h"

struct wl_output;
struct wl_seat;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1_listener;
struct zwlr_foreign_toplevel_handle_v1_listener;

namespace varnhold::wayland {

// wlroots' list of toplevel windows (zwlr_foreign_toplevel_manager_v1).
class ForeignToplevels {
  public:
    explicit ForeignToplevels(EventSequence& sequence) : m_sequence(sequence) {}

    bool bound() const { return m_manager != nullptr; }
    // Takes the bound manager and listens to it.
    void bind(zwlr_foreign_toplevel_manager_v1* manager);
    void destroy();

    // The windows in the order they appeared, each with the output it is on.
    void list(std::vector<Toplevel>& out, const Outputs& outputs) const;
    // Asks for window `key` to be activated; false when it is not ours.
    bool activate(std::uint32_t key, wl_seat* seat);
    // Sets `key` to each active window in turn.
    void active(std::uint32_t& key) const;

  private:
    struct Handle {
        ForeignToplevels* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* proxy = nullptr;
        Toplevel state;
        wl_output* output = nullptr; // compared only: the output may be gone
    };
    static const zwlr_foreign_toplevel_manager_v1_listener kManagerListener;
    static const zwlr_foreign_toplevel_handle_v1_listener kHandleListener;

    EventSequence& m_sequence;
    zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
    std::map<std::uint32_t, std::unique_ptr<Handle>> m_handles;
};

} // namespace varnhold::wayland
