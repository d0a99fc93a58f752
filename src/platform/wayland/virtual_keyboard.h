#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wayland/wayland_connection.h"

struct wl_seat;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace varnhold::wayland {

// A keyboard of our own on the seat (zwp_virtual_keyboard_manager_v1), made
// at the first key, with the default layout. Used under the connection's mutex.
class VirtualKeyboard {
  public:
    explicit VirtualKeyboard(Connection& connection) : m_conn(connection) {}
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    bool bound() const { return m_manager != nullptr; }
    void bind(zwp_virtual_keyboard_manager_v1* manager) { m_manager = manager; }
    void destroy();

    // Presses the keys in order (evdev codes), then releases them in
    // reverse; false when there is no keyboard to press them on.
    bool press(std::unique_lock<std::mutex>& lock, wl_seat* seat,
               const std::vector<std::uint32_t>& evdevKeys);

  private:
    bool ensure(std::unique_lock<std::mutex>& lock, wl_seat* seat);
    void key(std::uint32_t code, bool down);

    Connection& m_conn;
    zwp_virtual_keyboard_manager_v1* m_manager = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    xkb_context* m_xkb = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_keyState = nullptr;
};

} // namespace varnhold::wayland
