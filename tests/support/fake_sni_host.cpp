// A StatusNotifierItem host for tests: owns the watcher name on the session
// bus, says a host is registered, and when an item registers, clicks it once
// with Activate(X, Y) from its arguments. Prints "registered <service>" and
// "activated" on standard output.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>

namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

class Watcher final : public QDBusVirtualObject {
public:
    Watcher(int x, int y) : m_x(x), m_y(y) {}

    QString introspect(const QString&) const override {
        return R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>)";
    }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        QDBusConnection c = bus;
        if (m.interface() == "org.freedesktop.DBus.Properties") {
            const QString name = m.arguments().value(1).toString();
            if (m.member() == "Get") {
                c.send(m.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
            } else if (m.member() == "GetAll") {
                QVariantMap all;
                for (const char* p : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                    all[p] = property(p);
                c.send(m.createReply(all));
            } else {
                return false;
            }
            return true;
        }
        if (m.member() == "RegisterStatusNotifierHost") {
            c.send(m.createReply());
            return true;
        }
        if (m.member() == "RegisterStatusNotifierItem") {
            // The item names its bus name (or a path on the sender's name).
            QString service = m.arguments().value(0).toString();
            QString path = "/StatusNotifierItem";
            if (service.startsWith('/')) {
                path = service;
                service = m.service();
            }
            m_items << service;
            c.send(m.createReply());
            c.send(QDBusMessage::createSignal("/StatusNotifierWatcher", kWatcher, "StatusNotifierItemRegistered")
                   << service);
            std::printf("registered %s\n", qPrintable(service));
            std::fflush(stdout);
            // Give the item a moment to settle, as a user's click would.
            QTimer::singleShot(300, [c, service, path, x = m_x, y = m_y]() mutable {
                auto call = QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
                call << x << y;
                c.call(call, QDBus::Block, 5000);
                std::printf("activated\n");
                std::fflush(stdout);
            });
            return true;
        }
        return false;
    }

private:
    QVariant property(const QString& name) const {
        if (name == "RegisteredStatusNotifierItems") return m_items;
        if (name == "IsStatusNotifierHostRegistered") return true;
        if (name == "ProtocolVersion") return 0;
        return {};
    }

    int m_x, m_y;
    QStringList m_items;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_sni_host X Y\n");
        return 2;
    }
    Watcher watcher(std::atoi(argv[1]), std::atoi(argv[2]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject("/StatusNotifierWatcher", &watcher) || !bus.registerService(kWatcher)) {
        std::fprintf(stderr, "fake_sni_host: cannot own %s\n", kWatcher);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
