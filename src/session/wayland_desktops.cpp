#include "session/session.h"
#include "session/xwayland.h"

namespace varnhold::session {
namespace {

struct WaylandLook {
    std::unique_ptr<wayland::SessionDesktop> desktop;
    explicit WaylandLook(const Options& o)
        : desktop(sessionDesktop(o.home, o.ownIdentity, o.diagnostics)) {}
};

// Native Wayland windows through the compositor, X11 ones through the X server.
struct WaylandOneShot final : private WaylandLook, Desktop {
    explicit WaylandOneShot(const Options& o) : WaylandLook(o), Desktop(*desktop, *desktop) {
        xConnected = desktop->xConnected();
    }
};

} // namespace

std::unique_ptr<Desktop> openWaylandDesktop(const Options& options) {
    return std::make_unique<WaylandOneShot>(options);
}

} // namespace varnhold::session
