#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "platform/capture_desktop.h"
#include "platform/wayland/session_desktop.h"

namespace varnhold::wayland {
class SessionCaptureDesktop;
}

// The Wayland backend with its XWayland half: the X11 backend, handed in.
namespace varnhold::session {

// XWayland's windows through a display connection of their own.
std::unique_ptr<wayland::XWindows> xWaylandWindows(const std::filesystem::path& home,
                                                   const std::string& ownIdentity);
// XWayland's capture operations.
std::unique_ptr<platform::CaptureDesktop> xWaylandCapture(const std::filesystem::path& home,
                                                          const std::string& ownIdentity);

// The session's front and running applications over its own connection
// (no event thread), for the one-shot modes.
std::unique_ptr<wayland::SessionDesktop> sessionDesktop(const std::filesystem::path& home,
                                                        const std::string& ownIdentity,
                                                        std::ostream* diagnostics);
// The session's capture operations, with an event thread of their own.
std::unique_ptr<wayland::SessionCaptureDesktop> sessionCapture(const std::filesystem::path& home,
                                                               const std::string& ownIdentity,
                                                               std::ostream* diagnostics);

} // namespace varnhold::session
