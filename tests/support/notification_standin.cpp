// A notification server for tests: owns org.freedesktop.Notifications on the
// session bus and appends each Notify call to a file as one JSON line.
//
//     notification_standin LOG [ACTION-KEY]
//
// Prints "ready" once the name is owned. With ACTION-KEY, every notification
// that offers that action is answered by ActionInvoked, as if clicked.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";

// Takes the calls on the registered path through handleMessage, which picks the answer by member
// name. The id counter lasts as long as the process, so notifications are numbered 1, 2, 3 in
// order of arrival.
class Server final : public QDBusVirtualObject {
  public:
    Server(QString log, QString invoke) : m_log(std::move(log)), m_invoke(std::move(invoke)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() != kInterface) return false;
        const QString member = m.member();
        if (member == "GetCapabilities") {
            // The QVariant wrapper makes the list a single reply argument, an array of strings; a
            // bare QVariantList, as in the next reply, becomes one argument for each element.
            bus.send(m.createReply(QVariant(QStringList{"actions", "body", "body-markup"})));
        } else if (member == "GetServerInformation") {
            bus.send(m.createReply(QVariantList{"standin", "varnhold-tests", "1", "1.2"}));
        } else if (member == "CloseNotification") {
            bus.send(m.createReply());
        } else if (member == "Notify" && m.arguments().size() == 8) {
            // The size test above makes a[0] to a[7] valid; a Notify with another number of
            // arguments gets the UnknownMethod error.
            const QVariantList a = m.arguments();
            // A new id is given even when replaces_id names an earlier notification; the log keeps
            // replaces_id, so a test can check it.
            const uint id = ++m_next;
            const QStringList actions = a[5].toStringList();
            QJsonObject hints;
            // The hints map arrives still marshalled and has to be cast out of its QDBusArgument.
            // A value with no string form, such as an image structure, is logged as an empty
            // string.
            const QVariantMap h = qdbus_cast<QVariantMap>(a[6].value<QDBusArgument>());
            for (auto it = h.begin(); it != h.end(); ++it)
                hints[it.key()] = it.value().toString();
            QJsonObject line{{"app_name", a[0].toString()},
                             {"replaces_id", static_cast<qint64>(a[1].toUInt())},
                             {"app_icon", a[2].toString()},
                             {"summary", a[3].toString()},
                             {"body", a[4].toString()},
                             {"actions", QJsonArray::fromStringList(actions)},
                             {"hints", hints},
                             {"expire_timeout", a[7].toInt()},
                             {"id", static_cast<qint64>(id)}};
            // The line is written and the file closed before the reply goes out, so a client that
            // has its id can already look for the entry.
            QFile f(m_log);
            if (f.open(QIODevice::Append))
                f.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
            f.close();
            bus.send(m.createReply(QVariant(id)));
            if (!m_invoke.isEmpty() && actions.contains(m_invoke)) {
                // The delay lets the reply go first, so the client knows the id that the signal
                // carries. id and key are copied because this call has returned by then.
                QTimer::singleShot(50, [id, key = m_invoke] {
                    QDBusMessage s = QDBusMessage::createSignal(kPath, kInterface, "ActionInvoked");
                    s << id << key;
                    QDBusConnection::sessionBus().send(s);
                });
            }
        } else {
            bus.send(m.createErrorReply(QDBusError::UnknownMethod, member));
        }
        return true;
    }

  private:
    QString m_log, m_invoke;
    uint m_next = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: notification_standin LOG [ACTION-KEY]\n");
        return 2;
    }
    Server server(QString::fromLocal8Bit(argv[1]),
                  argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object goes up before the name, so a client that sees the name owned finds the object
    // there.
    if (!bus.registerVirtualObject(kPath, &server) || !bus.registerService(kInterface)) {
        std::fprintf(stderr, "notification_standin: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    // Into a pipe stdout is block-buffered, and exec keeps running: without the flush a waiting
    // test would not see the line.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
