#pragma once

#include <cstdint>
#include <vector>

struct org_kde_kwin_fake_input;

namespace varnhold::wayland {

// KWin's input of our own (org_kde_kwin_fake_input): keys go through its own
// input handling.
class FakeInput {
  public:
    bool bound() const { return m_proxy != nullptr; }
    void bind(org_kde_kwin_fake_input* proxy) { m_proxy = proxy; }
    void destroy();

    // Presses the keys in order (evdev codes), then releases them in reverse.
    void press(const std::vector<std::uint32_t>& evdevKeys);

  private:
    org_kde_kwin_fake_input* m_proxy = nullptr;
    bool m_authenticated = false;
};

} // namespace varnhold::wayland
