/*
 * Hands out Qt's shared session bus connection, after checking for signs of a bus.
 */
#include "platform/dbus/session_bus.h"

#include <QFileInfo>

namespace varnhold::dbus {

std::optional<QDBusConnection> sessionBus() {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Either sign is enough; with neither, Qt is never asked to connect.
    if (address.isEmpty() &&
        (runtime.isEmpty() || !QFileInfo::exists(QString::fromLocal8Bit(runtime) + "/bus")))
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

} // namespace varnhold::dbus
