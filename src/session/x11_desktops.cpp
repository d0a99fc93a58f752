/*
 * Serves the one-shot look in an X11 session: a single X11 desktop object answers both for the
 * front application and for the running ones.
 */
#include "platform/x11/x11_desktop.h"
#include "session/session.h"

namespace varnhold::session {
namespace {

struct X11Look {
    x11::X11Desktop desktop;
    explicit X11Look(const Options& o) : desktop(o.home, o.ownIdentity) {}
};

// X11Look is the first base, so `desktop` exists before Desktop binds its two references to it,
// and outlives them.
struct X11OneShot final : private X11Look, Desktop {
    explicit X11OneShot(const Options& o) : X11Look(o), Desktop(desktop, desktop) {
        xConnected = desktop.connected();
    }
};

} // namespace

std::unique_ptr<Desktop> openX11Desktop(const Options& options) {
    return std::make_unique<X11OneShot>(options);
}

} // namespace varnhold::session
