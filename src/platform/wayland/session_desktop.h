#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/linux/identity.h"
#include "platform/wayland/compositor_ipc.h"
#include "platform/wayland/wayland_client.h"

namespace varnhold::wayland {

// One window of the session, native or XWayland, with what is known of it.
struct SessionWindow {
    std::uint32_t toplevel = 0; // the compositor's toplevel (0: not listed there)
    platform::RunningApp app;
    bool active = false, minimized = false, visible = true;
    bool xwayland = false;
    std::optional<unsigned long> xWindow;
    std::optional<Rect> content;   // on-screen pixels in layout coordinates, when known
    std::optional<Rect> output;    // the output it is shown on, when known
    std::string kwinHandle;        // KWin's uuid of the window
    std::uint64_t activatedAt = 0; // as Toplevel::activatedAt
};

// What the compositor lets us do, worked out once from its globals.
struct SessionCapabilities {
    bool wayland = false; // a Wayland session we are connected to
    bool front = false, selection = false, primary = false, keys = false, screenshot = false;
    bool kwinScreenshot = false;      // through KWin's ScreenShot2 on D-Bus rather than screencopy
    bool wholeOutput = false;         // no window geometry: a screenshot holds the window's output
    std::vector<std::string> missing; // one line per protocol not offered, saying what it costs
};

SessionCapabilities capabilitiesOf(const Globals& globals, bool windowGeometry);

// A KWin session (XDG_CURRENT_DESKTOP names KDE) that does not list its
// windows to this program: its desktop entry does not name this executable,
// or it was written after the program connected.
bool kwinWithholdsWindows(const SessionCapabilities& caps, const platform::EnvLookup& env);

// The one line said on standard error at start in a Wayland session.
std::string describeSession(const SessionCapabilities& caps);

// The panel's sentence for what the compositor does not offer; nullopt when
// it offers all we use.
std::optional<std::string> shortfallNote(const SessionCapabilities& caps);

// The X server's half of a Wayland session: XWayland windows, and every
// window when the compositor offers nothing we can use. Handed in by whoever
// builds the backend, so this one does not depend on the X11 backend.
class XWindows : public platform::FrontApplication, public platform::RunningApplications {
  public:
    // The X display answered.
    virtual bool connected() const = 0;
    // What the owner of X window `window` gives away; empty facts when it
    // cannot be asked.
    virtual xdg::WindowFacts factsOf(unsigned long window) = 0;
};

// The front and running applications of the session: native Wayland windows
// through the compositor's protocols, XWayland windows (and everything, when
// the compositor offers nothing) through the X11 path.
class SessionDesktop final : public platform::FrontApplication,
                             public platform::RunningApplications {
  public:
    // `client` may be null (no Wayland session); `x` must not be; `diagnostics`,
    // when given, gets the one line that says what this session offers.
    SessionDesktop(std::filesystem::path home, std::string ownIdentity, std::unique_ptr<XWindows> x,
                   std::shared_ptr<WaylandClient> client, std::ostream* diagnostics);
    // Opens its own connection (no event thread), for the one-shot modes.
    SessionDesktop(std::filesystem::path home, std::string ownIdentity, std::unique_ptr<XWindows> x,
                   std::ostream* diagnostics);
    ~SessionDesktop() override;

    std::optional<platform::RunningApp> frontmost() override;
    std::vector<platform::RunningApp> running() override;
    // What the compositor does not offer, or that it cannot be reached.
    std::optional<std::string> shortfall() override;

    // Every window, the active one first; empty without a usable compositor.
    // With `geometry` the rectangles and visibility are as they are now
    // (a capture); without, they may be from an earlier look (a refresh).
    std::vector<SessionWindow> windows(bool geometry = false);
    const SessionCapabilities& capabilities() const;
    // The X display (XWayland, or the whole session on X11) answered.
    bool xConnected() const;
    WaylandClient* client() const;
    // The same connection, for another SessionDesktop (one per thread).
    std::shared_ptr<WaylandClient> sharedClient() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::wayland
