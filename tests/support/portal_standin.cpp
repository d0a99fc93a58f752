// A desktop portal for tests: owns org.freedesktop.portal.Desktop on the
// session bus with the Settings (color-scheme) and GlobalShortcuts parts.
//
//     portal_standin LOG TRIGGERS COLOR-SCHEME
//
// Appends each BindShortcuts call to LOG as one JSON line and prints "ready"
// once the name is owned. It watches the directory TRIGGERS: a file
// "activate" presses the bound shortcut once; a file "scheme" holding a
// number announces a new color-scheme. Each is removed once acted on.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

const QString kPath = "/org/freedesktop/portal/desktop";
const QString kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
const QString kSettings = "org.freedesktop.portal.Settings";

// Turns a unique bus name into the form used in portal object paths: ":1.42" loses its colon and
// becomes "1_42".
QString senderPart(const QString& sender) {
    QString s = sender.mid(1);
    s.replace('.', '_');
    return s;
}

// Keeps one session handle, one shortcut id and the current scheme. CreateSession sets the handle
// and BindShortcuts the id; look sends presses with both, so a client has to create its session
// before it binds.
class Portal final : public QDBusVirtualObject {
  public:
    Portal(QString log, QString triggers, uint scheme)
        : m_log(std::move(log)), m_triggers(std::move(triggers)), m_scheme(scheme) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        const QString member = m.member();
        if (m.interface() == "org.freedesktop.DBus.Properties" && member == "Get") {
            // Every property reads as 1, whichever interface and name are asked for; that serves a
            // client checking a portal's version.
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
        } else if (m.interface() == kSettings && member == "ReadOne") {
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(m_scheme))));
        } else if (m.interface() == kSettings && member == "Read") {
            // Read wraps the value in two variants where ReadOne uses one, so a client has to
            // unwrap once more.
            bus.send(m.createReply(
                QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(m_scheme))))));
        } else if (m.interface() == kShortcuts && member == "CreateSession") {
            const QVariantMap options =
                qdbus_cast<QVariantMap>(m.arguments().value(0).value<QDBusArgument>());
            // The path follows from the caller's bus name and its handle_token, so the client can
            // work it out and listen for Response before it calls. Sender ":1.42" with token "t1"
            // gives a path ending in /request/1_42/t1.
            const QString request = kPath + "/request/" + senderPart(m.service()) + "/" +
                                    options.value("handle_token").toString();
            // A second CreateSession replaces this handle, and later presses go out under the new
            // one.
            m_session = kPath + "/session/" + senderPart(m.service()) + "/" +
                        options.value("session_handle_token").toString();
            bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            respond(request, {{"session_handle", m_session}});
        } else if (m.interface() == kShortcuts && member == "BindShortcuts" &&
                   m.arguments().size() == 4) {
            const auto session = m.arguments()[0].value<QDBusObjectPath>().path();
            QJsonArray shortcuts;
            // The const matters: on a const QDBusArgument beginStructure and endStructure read,
            // while their non-const overloads write.
            const QDBusArgument list = m.arguments()[1].value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap props;
                list.beginStructure();
                list >> id >> props;
                list.endStructure();
                // The last entry wins: after binding "a" and then "b", a press is sent for "b".
                m_id = id;
                shortcuts.append(QJsonObject{
                    {"id", id},
                    {"description", props.value("description").toString()},
                    {"preferred_trigger", props.value("preferred_trigger").toString()}});
            }
            list.endArray();
            const QVariantMap options =
                qdbus_cast<QVariantMap>(m.arguments()[3].value<QDBusArgument>());
            // known_session is false when the client binds to a handle other than the latest one
            // from CreateSession.
            QFile f(m_log);
            if (f.open(QIODevice::Append))
                f.write(QJsonDocument(QJsonObject{{"call", "BindShortcuts"},
                                                  {"session", session},
                                                  {"known_session", session == m_session},
                                                  {"shortcuts", shortcuts}})
                            .toJson(QJsonDocument::Compact) +
                        "\n");
            f.close();
            const QString request = kPath + "/request/" + senderPart(m.service()) + "/" +
                                    options.value("handle_token").toString();
            bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            // The empty map still means success, as respond sends code 0; the client just gets no
            // list of bound shortcuts back.
            respond(request, {});
        } else {
            bus.send(m.createErrorReply(QDBusError::UnknownMethod, member));
        }
        return true;
    }

    // Acts on the trigger files.
    void look() {
        QDir dir(m_triggers);
        // Until a shortcut is bound the file is left in place, so a press asked for too early is
        // sent at the first look after BindShortcuts.
        if (dir.exists("activate") && !m_id.isEmpty()) {
            dir.remove("activate");
            // One press is a pair of signals, down then up, each with the session, the id, a time
            // in milliseconds and empty options.
            for (const char* name : {"Activated", "Deactivated"}) {
                QDBusMessage s = QDBusMessage::createSignal(kPath, kShortcuts, name);
                s << QVariant::fromValue(QDBusObjectPath(m_session)) << m_id
                  << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap();
                QDBusConnection::sessionBus().send(s);
            }
        }
        if (dir.exists("scheme")) {
            QFile f(dir.filePath("scheme"));
            // Text that is not a number gives 0. The value is stored as well as announced, so a
            // later Read or ReadOne agrees with the signal.
            if (f.open(QIODevice::ReadOnly))
                m_scheme = QString::fromUtf8(f.readAll()).trimmed().toUInt();
            f.close();
            dir.remove("scheme");
            QDBusMessage s = QDBusMessage::createSignal(kPath, kSettings, "SettingChanged");
            s << QString("org.freedesktop.appearance") << QString("color-scheme")
              << QVariant::fromValue(QDBusVariant(m_scheme));
            QDBusConnection::sessionBus().send(s);
        }
    }

  private:
    // The answer comes on the request object, after the call's reply.
    static void respond(const QString& request, QVariantMap results) {
        // request and results are copied, as the caller's locals are gone when the timer fires.
        QTimer::singleShot(20, [request, results] {
            QDBusMessage s =
                QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
            // The code has to be a uint to match the signal's signature; a plain 0 would go out as
            // a signed int.
            s << uint(0) << results;
            QDBusConnection::sessionBus().send(s);
        });
    }

    QString m_log, m_triggers;
    uint m_scheme;
    QString m_session, m_id;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: portal_standin LOG TRIGGERS COLOR-SCHEME\n");
        return 2;
    }
    Portal portal(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                  QString::fromLocal8Bit(argv[3]).toUInt());
    QDBusConnection bus = QDBusConnection::sessionBus();
    // registerService also fails when another portal already owns the name; the process then ends
    // with 1 and "ready" is not printed.
    if (!bus.registerVirtualObject(kPath, &portal) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "portal_standin: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    QTimer poll;
    // The lambda holds portal by reference, which works because portal and the timer both live in
    // main until exec returns. Timeouts fire only inside exec, so a trigger may wait about 100 ms.
    QObject::connect(&poll, &QTimer::timeout, [&] { portal.look(); });
    poll.start(100);
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
