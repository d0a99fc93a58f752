/*
 * Types a key chord through KWin's fake input, introducing the program to KWin once before the
 * first key goes out.
 */
#include "platform/wayland/fake_input.h"

#include <wayland-client.h>

#include "fake-input-client-protocol.h"

namespace varnhold::wayland {

void FakeInput::destroy() {
    if (m_proxy) org_kde_kwin_fake_input_destroy(m_proxy);
    m_proxy = nullptr;
}

void FakeInput::press(const std::vector<std::uint32_t>& evdevKeys) {
    if (!m_authenticated) {
        org_kde_kwin_fake_input_authenticate(m_proxy, "Varnhold Companion",
                                             "copies your selection to grade it");
        m_authenticated = true;
    }
    // Modifiers stay held until the main key is up: 29, 46 goes down as 29, 46 and comes up as 46,
    // 29.
    for (auto code : evdevKeys)
        org_kde_kwin_fake_input_keyboard_key(m_proxy, code, WL_KEYBOARD_KEY_STATE_PRESSED);
    for (auto it = evdevKeys.rbegin(); it != evdevKeys.rend(); ++it)
        org_kde_kwin_fake_input_keyboard_key(m_proxy, *it, WL_KEYBOARD_KEY_STATE_RELEASED);
}

} // namespace varnhold::wayland
