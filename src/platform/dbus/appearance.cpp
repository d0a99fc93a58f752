/*
 * Reads the desktop's colour scheme from the settings portal on request, and follows later changes
 * through the portal's signal. Both ways end in number(), which strips the variant wrappers, so
 * callers get a plain number or nothing. Without a session bus the read gives nullopt and the
 * watcher stays silent.
 */
#include "platform/dbus/appearance.h"

#include <QDBusMessage>
#include <QDBusReply>

#include "platform/dbus/session_bus.h"

namespace varnhold::dbus {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kTimeoutMs = 700; // at start-up: a missing portal must not hold the tray back

// The number inside however many variants wrap it (Read wraps it twice).
std::optional<unsigned> number(QVariant v) {
    // Read's doubly wrapped answer takes two turns and a bare number none; the limit of three
    // bounds the unwrapping whatever the portal sends.
    for (int depth = 0; depth < 3 && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const unsigned n = v.toUInt(&ok);
    return ok ? std::optional(n) : std::nullopt;
}

} // namespace

std::optional<unsigned> portalColorScheme() {
    auto bus = sessionBus();
    if (!bus) return std::nullopt;
    for (const char* method : {"ReadOne", "Read"}) { // ReadOne is the newer, unwrapped form
        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPath, kSettings, method);
        call << kGroup << kKey;
        const QDBusMessage reply = bus->call(call, QDBus::Block, kTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            return number(reply.arguments().first());
        // Only a portal that does not know ReadOne is asked again with Read. A timeout ends the
        // search here, so a silent portal costs 700 ms once, not twice.
        if (reply.errorName() != "org.freedesktop.DBus.Error.UnknownMethod") return std::nullopt;
    }
    return std::nullopt;
}

AppearanceWatcher::AppearanceWatcher(std::function<void(unsigned)> changed, QObject* parent)
    : QObject(parent), m_changed(std::move(changed)) {
    if (auto bus = sessionBus())
        bus->connect(kPortal, kPath, kSettings, "SettingChanged", this,
                     SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void AppearanceWatcher::onSettingChanged(const QString& group, const QString& key,
                                         const QDBusVariant& value) {
    // One signal carries the changes of all portal settings, so other groups and keys are dropped
    // here.
    if (group != kGroup || key != kKey) return;
    if (auto n = number(value.variant())) m_changed(*n);
}

} // namespace varnhold::dbus
