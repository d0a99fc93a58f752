/*
 * Adapts the X11 desktop to the window interface the Wayland backend takes, and builds the
 * one-shot session desktop around it. Calls pass straight through to the X11 object.
 */
#include "session/xwayland.h"

#include "platform/x11/x11_desktop.h"

namespace varnhold::session {
namespace {

// Owns its X11 desktop by value, so two instances share no such object.
class X11Windows final : public wayland::XWindows {
  public:
    X11Windows(const std::filesystem::path& home, const std::string& ownIdentity)
        : m_desktop(home, ownIdentity) {}
    std::optional<platform::RunningApp> frontmost() override { return m_desktop.frontmost(); }
    std::vector<platform::RunningApp> running() override { return m_desktop.running(); }
    bool connected() const override { return m_desktop.connected(); }
    xdg::WindowFacts factsOf(unsigned long window) override { return m_desktop.factsOf(window); }

  private:
    x11::X11Desktop m_desktop;
};

} // namespace

std::unique_ptr<wayland::XWindows> xWaylandWindows(const std::filesystem::path& home,
                                                   const std::string& ownIdentity) {
    return std::make_unique<X11Windows>(home, ownIdentity);
}

// The returned desktop takes ownership of a new X11 half made from the same home and identity;
// `diagnostics` is passed on as a plain pointer and may be null.
std::unique_ptr<wayland::SessionDesktop> sessionDesktop(const std::filesystem::path& home,
                                                        const std::string& ownIdentity,
                                                        std::ostream* diagnostics) {
    return std::make_unique<wayland::SessionDesktop>(
        home, ownIdentity, xWaylandWindows(home, ownIdentity), diagnostics);
}

} // namespace varnhold::session
