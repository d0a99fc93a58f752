/*
 * Binds one global shortcut through the desktop portal in a chain of asynchronous steps. start()
 * subscribes to Activated and asks for a session, onSessionCreated() stores its handle and asks
 * for the binding, and onBound() reports a refusal. The portal answers each request twice: the
 * call's own reply shows whether it was accepted, and a later Response signal on a request object
 * brings the outcome. Once bound, onActivated() runs the callback for presses that match our
 * session and id.
 */
#include "platform/dbus/portal_shortcut.h"

#include <iostream>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include "platform/dbus/session_bus.h"

namespace varnhold::dbus {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// One entry of BindShortcuts' a(sa{sv}).
struct ShortcutSpec {
    QString id;
    QVariantMap properties;
};

} // namespace
} // namespace varnhold::dbus

// The macro specialises a Qt template and must stand at global scope, which is why the namespaces
// close above and reopen below.
Q_DECLARE_METATYPE(varnhold::dbus::ShortcutSpec)

namespace varnhold::dbus {
namespace {

// Qt derives the D-Bus signature from what is written here, so the structure and the field order
// must stay (sa{sv}).
QDBusArgument& operator<<(QDBusArgument& a, const ShortcutSpec& s) {
    a.beginStructure();
    a << s.id << s.properties;
    a.endStructure();
    return a;
}

// Registration with qDBusRegisterMetaType needs this reader as well as the writer.
const QDBusArgument& operator>>(const QDBusArgument& a, ShortcutSpec& s) {
    a.beginStructure();
    a >> s.id >> s.properties;
    a.endStructure();
    return a;
}

// Must run before BindShortcuts is built, or Qt cannot marshal its argument. The list needs its
// own registration besides the element. The static makes repeated calls free.
void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<ShortcutSpec>();
        qDBusRegisterMetaType<QList<ShortcutSpec>>();
        return true;
    }();
    (void)done;
}

// A refused call gets no Response: say why here instead.
void callAndReport(QDBusConnection& bus, const QDBusMessage& call, QObject* owner) {
    // The owner is both parent and context, so destroying it also drops the watcher and its
    // callback.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), owner);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, owner, [](QDBusPendingCallWatcher* w) {
            if (w->isError())
                std::cerr << "varnhold: the desktop portal refused the Grade this shortcut: "
                          << w->error().message().toStdString() << "\n";
            w->deleteLater();
        });
}

// A session handle can arrive as an object path or as a plain string. Both become the same
// QString, so the stored handle compares equal to the one in Activated.
QString text(const QVariant& v) {
    if (v.userType() == qMetaTypeId<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
    return v.toString();
}

} // namespace

bool PortalShortcut::available() {
    auto bus = sessionBus();
    if (!bus) return false;
    QDBusMessage get =
        QDBusMessage::createMethodCall(kPortal, kPath, "org.freedesktop.DBus.Properties", "Get");
    get << kShortcuts << QStringLiteral("version");
    const QDBusMessage reply = bus->call(get, QDBus::Block, 700);
    // The version number itself does not matter: an answer proves the interface is there, while an
    // error or 700 ms of silence counts as no.
    return reply.type() == QDBusMessage::ReplyMessage;
}

PortalShortcut::PortalShortcut(QString id, QString description, QString trigger,
                               std::function<void()> activated, QObject* parent)
    : QObject(parent), m_id(std::move(id)), m_description(std::move(description)),
      m_trigger(std::move(trigger)), m_activated(std::move(activated)) {}

QString PortalShortcut::expectResponse(const QString& token, const char* slot) {
    auto bus = sessionBus();
    // The portal builds the request path from our bus name and the token: ":1.42" loses its colon
    // and becomes "1_42", giving /org/freedesktop/portal/desktop/request/1_42/varnhold_bind.
    // Callers make sure there is a bus first.
    QString sender = bus->baseService().mid(1);
    sender.replace('.', '_');
    const QString path = kPath + "/request/" + sender + "/" + token;
    bus->connect(kPortal, path, kRequest, "Response", this, slot);
    return path;
}

bool PortalShortcut::start() {
    auto bus = sessionBus();
    if (!bus) return false;
    registerTypes();
    // Taken as a message: Qt matches no slot of the signal's (o, s, t, a{sv}) types.
    bus->connect(kPortal, kPath, kShortcuts, "Activated", this, SLOT(onActivated(QDBusMessage)));
    expectResponse("varnhold_session", SLOT(onSessionCreated(uint, QVariantMap)));
    QDBusMessage create =
        QDBusMessage::createMethodCall(kPortal, kPath, kShortcuts, "CreateSession");
    // The handle_token must equal the token given to expectResponse(), or the Response arrives on
    // a path nobody listens to.
    create << QVariantMap{{"handle_token", "varnhold_session"},
                          {"session_handle_token", "varnhold"}};
    callAndReport(*bus, create, this);
    // True means only that the request went out; a later refusal shows up on stderr.
    return true;
}

void PortalShortcut::onSessionCreated(uint response, const QVariantMap& results) {
    auto bus = sessionBus();
    // In a Response 0 means success; other values mean the user cancelled or the request ended
    // some other way.
    if (response != 0 || !bus) {
        std::cerr << "varnhold: the desktop gave no session for global shortcuts; Grade this has "
                     "no shortcut.\n";
        return;
    }
    m_session = text(results.value("session_handle"));
    expectResponse("varnhold_bind", SLOT(onBound(uint, QVariantMap)));
    QDBusMessage bind = QDBusMessage::createMethodCall(kPortal, kPath, kShortcuts, "BindShortcuts");
    const QList<ShortcutSpec> specs{
        {m_id, {{"description", m_description}, {"preferred_trigger", m_trigger}}}};
    // The handle is wrapped as an object path because the call's signature wants that type, not a
    // string.
    bind << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(specs)
         << QString() << QVariantMap{{"handle_token", "varnhold_bind"}};
    callAndReport(*bus, bind, this);
}

void PortalShortcut::onBound(uint response, const QVariantMap&) {
    if (response != 0)
        std::cerr << "varnhold: the desktop did not bind the Grade this shortcut (refused or "
                     "cancelled).\n";
}

void PortalShortcut::onActivated(const QDBusMessage& signal) {
    const QVariantList args = signal.arguments();
    if (args.size() < 2) return;
    // Activated also names the session and shortcut it belongs to; both must match before the
    // callback runs. The timestamp and options after them are not needed.
    if (text(args[0]) == m_session && args[1].toString() == m_id) m_activated();
}

} // namespace varnhold::dbus
