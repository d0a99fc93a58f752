#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/wayland/event_sequence.h"
#include "platform/wayland/wayland_client.h"

struct org_kde_plasma_window_management;
struct org_kde_plasma_window;
struct org_kde_plasma_window_management_listener;
struct org_kde_plasma_window_listener;

namespace varnhold::wayland {

// KWin's list of windows (org_kde_plasma_window_management): with their
// process, geometry and uuid.
class PlasmaWindows {
  public:
    explicit PlasmaWindows(EventSequence& sequence) : m_sequence(sequence) {}

    bool bound() const { return m_manager != nullptr; }
    // Takes the bound manager and listens to it.
    void bind(org_kde_plasma_window_management* manager);
    void destroy();

    // The windows in the order they appeared.
    void list(std::vector<Toplevel>& out) const;
    // Asks for window `key` to be activated; false when it is not ours.
    bool activate(std::uint32_t key);
    // Sets `key` to each active window in turn.
    void active(std::uint32_t& key) const;

  private:
    struct Window {
        PlasmaWindows* owner = nullptr;
        org_kde_plasma_window* proxy = nullptr;
        Toplevel state;
    };
    void add(org_kde_plasma_window* proxy);
    static const org_kde_plasma_window_management_listener kManagerListener;
    static const org_kde_plasma_window_listener kWindowListener;

    EventSequence& m_sequence;
    org_kde_plasma_window_management* m_manager = nullptr;
    std::map<std::uint32_t, std::unique_ptr<Window>> m_windows;
};

} // namespace varnhold::wayland
