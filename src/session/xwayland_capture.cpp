// The capture half apart from the rest: --detect links only the desktops.
#include "platform/wayland/session_capture.h"
#include "platform/x11/x11_capture.h"
#include "session/xwayland.h"

namespace varnhold::session {

// Returned as the platform interface, so the Wayland code that receives it needs no X11 type.
std::unique_ptr<platform::CaptureDesktop> xWaylandCapture(const std::filesystem::path& home,
                                                          const std::string& ownIdentity) {
    return std::make_unique<x11::X11CaptureDesktop>(home, ownIdentity);
}

// Takes two X11 objects built separately, one that lists windows and one that captures; both are
// handed over as unique_ptrs, so the caller keeps neither.
std::unique_ptr<wayland::SessionCaptureDesktop> sessionCapture(const std::filesystem::path& home,
                                                               const std::string& ownIdentity,
                                                               std::ostream* diagnostics) {
    return std::make_unique<wayland::SessionCaptureDesktop>(
        home, ownIdentity, xWaylandWindows(home, ownIdentity), xWaylandCapture(home, ownIdentity),
        diagnostics);
}

} // namespace varnhold::session
