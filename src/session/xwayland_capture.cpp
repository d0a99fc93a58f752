#include "platform/wayland/session_capture.h"
#include "session/xwayland.h"

namespace varnhold::session {

std::unique_ptr<wayland::SessionCaptureDesktop> sessionCapture(const std::filesystem::path& home,
                                                               const std::string& ownIdentity,
                                                               std::ostream* diagnostics) {
    return std::make_unique<wayland::SessionCaptureDesktop>(
        home, ownIdentity, xWaylandWindows(home, ownIdentity), xWaylandCapture(home, ownIdentity),
        diagnostics);
}

} // namespace varnhold::session
