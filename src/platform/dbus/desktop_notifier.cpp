/*
 * Sends notifications to the desktop's server with asynchronous calls. The first show() parks its
 * text and asks for the server's capabilities; the reply settles m_markup and releases the parked
 * text to send(), and later calls go straight there. send() passes on the id of the last
 * notification so that the server replaces it, and the same id decides which of the server's
 * signals concern us.
 */
#include "platform/dbus/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "platform/dbus/session_bus.h"

namespace varnhold::dbus {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kActionKey = QStringLiteral("open-report");

} // namespace

DesktopNotifier::DesktopNotifier(QString appName, QString icon, QString desktopEntry,
                                 QObject* parent)
    : QObject(parent), m_appName(std::move(appName)), m_icon(std::move(icon)),
      m_desktopEntry(std::move(desktopEntry)) {}

QString DesktopNotifier::bodyFor(const QString& body, bool serverTakesMarkup) {
    return serverTakesMarkup ? body.toHtmlEscaped() : body;
}

void DesktopNotifier::show(const QString& summary, const QString& body,
                           std::optional<Action> action) {
    auto bus = sessionBus();
    if (!bus) return;
    if (m_markup) {
        send({summary, body, std::move(action)});
        return;
    }
    // First ask once what the server does with markup; meanwhile only the
    // newest notification waits.
    m_waiting = Pending{summary, body, std::move(action)};
    // The reply already under way will send whatever m_waiting holds by then: after A, B and C in
    // quick succession only C appears.
    if (m_asking) return;
    m_asking = true;
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QStringList> reply = *w;
        w->deleteLater();
        m_asking = false;
        if (!reply.isValid()) return; // no server: nothing to show, ask again next time
        m_markup = reply.value().contains("body-markup");
        if (m_waiting) {
            Pending n = std::move(*m_waiting);
            m_waiting.reset();
            send(std::move(n));
        }
    });
}

void DesktopNotifier::send(Pending n) {
    auto bus = sessionBus();
    if (!bus) return;
    const QString summary = n.summary, body = bodyFor(n.body, m_markup.value_or(false));
    std::optional<Action> action = std::move(n.action);
    // Subscribed before the first Notify goes out, so that a click on that very notification is
    // not missed.
    if (!m_listening) {
        bus->connect(kService, kPath, kService, "ActionInvoked", this,
                     SLOT(onActionInvoked(uint, QString)));
        bus->connect(kService, kPath, kService, "NotificationClosed", this,
                     SLOT(onClosed(uint, uint)));
        m_listening = true;
    }
    QStringList actions;
    // The protocol wants a flat list of key and label pairs; the key comes back in ActionInvoked.
    if (action) actions << kActionKey << action->label;
    QVariantMap hints;
    hints.insert("desktop-entry", m_desktopEntry);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    // Notify's signature fixes the order and the integer types. An m_shown of 0 asks for a new
    // notification, another value replaces that one, and -1 leaves the display time to the server.
    call << m_appName << m_shown << m_icon << summary << body << actions << hints << qint32(-1);
    // The action belongs to the notification the server is about to show.
    m_action = std::move(action);
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        m_shown = reply.isValid() ? reply.value() : 0; // no server: nothing to replace later
        w->deleteLater();
    });
}

void DesktopNotifier::onActionInvoked(uint id, const QString& key) {
    // The server may signal clicks on other programs' notifications too, so the id must be ours.
    // Zero is refused on its own because m_shown is also 0 when nothing is shown.
    if (id != m_shown || id == 0 || key != kActionKey || !m_action) return;
    m_action->run();
}

void DesktopNotifier::onClosed(uint id, uint) {
    // Forgetting the id makes the next Notify open a new notification, and leaves m_action out of
    // reach until then.
    if (id == m_shown) m_shown = 0;
}

} // namespace varnhold::dbus
