#pragma once

#include <optional>

#include <QDBusConnection>

namespace varnhold::dbus {

// The session bus when the session has one. Never starts a bus of its own:
// without DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus, libdbus would
// launch a private daemon through the X display that outlives us.
std::optional<QDBusConnection> sessionBus();

} // namespace varnhold::dbus
