/*
 * Types key chords into the session through a virtual keyboard that is created on the first press
 * and then kept. press() gets the device from ensure(), which hands the compositor a keymap in
 * shared memory; key() then sends every transition with the modifier state that follows from it.
 * The same keymap feeds a local xkb state, so both sides agree on what a code means. destroy()
 * releases the Wayland proxies and has to run while the connection is open, whereas the xkb
 * objects wait for the destructor.
 */
#include "platform/wayland/virtual_keyboard.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/wayland/shm_file.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace varnhold::wayland {
namespace {

// Cut to the 32 bits the key request carries, so the value wraps after about 49.7 days.
std::uint32_t millis() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          Connection::Clock::now().time_since_epoch())
                                          .count());
}

} // namespace

VirtualKeyboard::~VirtualKeyboard() {
    if (m_keyState) xkb_state_unref(m_keyState);
    if (m_keymap) xkb_keymap_unref(m_keymap);
    if (m_xkb) xkb_context_unref(m_xkb);
}

// The pointers are cleared so that a second call does nothing and bound() turns false.
void VirtualKeyboard::destroy() {
    if (m_keyboard) zwp_virtual_keyboard_v1_destroy(m_keyboard);
    m_keyboard = nullptr;
    if (m_manager) zwp_virtual_keyboard_manager_v1_destroy(m_manager);
    m_manager = nullptr;
}

bool VirtualKeyboard::press(std::unique_lock<std::mutex>& lock, wl_seat* seat,
                            const std::vector<std::uint32_t>& evdevKeys) {
    // Has to be read before ensure(), which sets m_keyboard.
    const bool fresh = !m_keyboard;
    if (!ensure(lock, seat)) return false;
    if (fresh) {
        // A client that has just been given a keyboard asks for it first;
        // keys sent before it has one are lost.
        m_conn.waitUntil(
            lock, [] { return false; }, Connection::Clock::now() + std::chrono::milliseconds(100));
    }
    for (auto code : evdevKeys)
        key(code, true);
    // Reverse order keeps modifiers held around the key: for Ctrl+C, {29, 46}, it sends 29 down,
    // 46 down, 46 up, 29 up.
    for (auto it = evdevKeys.rbegin(); it != evdevKeys.rend(); ++it)
        key(*it, false);
    return true;
}

bool VirtualKeyboard::ensure(std::unique_lock<std::mutex>& lock, wl_seat* seat) {
    if (m_keyboard) return true;
    if (!m_manager || !seat) return false;
    if (!m_xkb) m_xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!m_xkb) return false;
    // The default layout (XKB_DEFAULT_* or "us"): only the positions of
    // Ctrl, Shift and C matter, and those are the same on every layout.
    if (!m_keymap)
        m_keymap = xkb_keymap_new_from_names(m_xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!m_keymap) return false;
    char* text = xkb_keymap_get_as_string(m_keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    // The terminating NUL is part of the shared keymap, hence the extra byte.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd("varnhold-keymap", size);
    bool written = false;
    if (fd >= 0) {
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::memcpy(map, text, size);
            ::munmap(map, size);
            written = true;
        }
    }
    // xkbcommon allocated the text for the caller to free; it goes here whether or not the copy
    // worked.
    std::free(text);
    if (!written) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    m_keyState = xkb_state_new(m_keymap);
    m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_manager, seat);
    // libwayland duplicates the descriptor when it queues the request, so ours can be closed right
    // after.
    zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    ::close(fd);
    return m_conn.sync(lock);
}

void VirtualKeyboard::key(std::uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(m_keyboard, millis(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                     : WL_KEYBOARD_KEY_STATE_RELEASED);
    // XKB keycodes are evdev codes plus 8: left Ctrl, 29, is 37 here. The request above takes the
    // plain evdev code.
    xkb_state_update_key(m_keyState, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(
        m_keyboard, xkb_state_serialize_mods(m_keyState, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(m_keyState, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(m_keyState, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(m_keyState, XKB_STATE_LAYOUT_EFFECTIVE));
}

} // namespace varnhold::wayland
