// A StatusNotifierItem host for tests: owns the watcher name on the session
// bus, says a host is registered, and when an item registers, clicks it once
// with Activate(X, Y) from its arguments. Prints "registered <service>" and
// "activated" on standard output. With "menu" instead of X Y it prints the
// labels of the item's menu instead ("item <label>" each, then "menu done").
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>

namespace {

// Serves both as the bus name to own and as the interface of the signal sent.
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// A dbusmenu layout node: (id, properties, children); prints the labels.
void printLabels(const QDBusArgument& node) {
    int id = 0;
    QVariantMap props;
    QVariantList children;
    // The fields have to be read in the order they were sent, between `beginStructure` and
    // `endStructure`.
    node.beginStructure();
    node >> id >> props >> children;
    node.endStructure();
    // A node without a label prints nothing, but its children are still visited. A parent's label
    // comes before those of its children.
    if (props.contains("label")) std::printf("item %s\n", qPrintable(props["label"].toString()));
    for (const QVariant& child : children) {
        // A child can arrive wrapped in a `QDBusVariant` or directly as a `QDBusArgument`. In the
        // second case `inner` is invalid, cannot convert, and the child itself is read.
        const QVariant inner = child.value<QDBusVariant>().variant();
        printLabels(inner.canConvert<QDBusArgument>() ? inner.value<QDBusArgument>()
                                                      : child.value<QDBusArgument>());
    }
}

// Takes two blocking calls: the item's Menu property gives the object path, then GetLayout on that
// path gives the tree.
void printMenu(QDBusConnection c, const QString& service, const QString& path) {
    auto get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << "org.kde.StatusNotifierItem"
        << "Menu";
    const QDBusMessage menu = c.call(get, QDBus::Block, 5000);
    // These conversions give empty defaults instead of failing, so an error reply ends in an empty
    // path.
    const auto menuPath =
        menu.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>();
    auto layout = QDBusMessage::createMethodCall(service, menuPath.path(), "com.canonical.dbusmenu",
                                                 "GetLayout");
    // Parent 0 is the root, depth -1 means all levels, and an empty list asks for all properties.
    layout << 0 << -1 << QStringList();
    const QDBusMessage reply = c.call(layout, QDBus::Block, 5000);
    // A good reply holds a revision and the layout; any other count is taken as a failure and
    // prints no labels.
    if (reply.arguments().size() == 2) printLabels(reply.arguments()[1].value<QDBusArgument>());
    // Printed even when a call failed, so a reader waiting for the end of the list always gets it.
    std::printf("menu done\n");
    std::fflush(stdout);
}

// Answers calls on the watcher's path by hand in `handleMessage`; returning false there leaves the
// error reply to Qt. The XML in `introspect` only describes the interface, so a new method or
// property has to be added in both places.
class Watcher final : public QDBusVirtualObject {
  public:
    Watcher(int x, int y, bool menu) : m_x(x), m_y(y), m_menu(menu) {}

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
        // A copy refers to the same connection, so the delayed lambdas below can keep one after
        // this call has returned.
        QDBusConnection c = bus;
        if (m.interface() == "org.freedesktop.DBus.Properties") {
            // Get carries the interface name first and the property second. GetAll has no second
            // argument, which leaves `name` empty and unused.
            const QString name = m.arguments().value(1).toString();
            if (m.member() == "Get") {
                c.send(m.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
            } else if (m.member() == "GetAll") {
                QVariantMap all;
                for (const char* p : {"RegisteredStatusNotifierItems",
                                      "IsStatusNotifierHostRegistered", "ProtocolVersion"})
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
            // An argument like ":1.42" is the service itself, with the default path. An argument
            // like "/my/item" is the path, and the service becomes the sender's own bus name.
            if (service.startsWith('/')) {
                path = service;
                service = m.service();
            }
            // Added before the signal goes out, so a listener that reads the property on the
            // signal finds the item in it.
            m_items << service;
            c.send(m.createReply());
            c.send(QDBusMessage::createSignal("/StatusNotifierWatcher", kWatcher,
                                              "StatusNotifierItemRegistered")
                   << service);
            std::printf("registered %s\n", qPrintable(service));
            std::fflush(stdout);
            // Give the item a moment to settle, as a user's click would.
            if (m_menu) {
                // The call back to the item waits for the event loop instead of being made here:
                // it blocks, and the item may itself still be waiting for its registration reply.
                QTimer::singleShot(300, [c, service, path] { printMenu(c, service, path); });
                return true;
            }
            QTimer::singleShot(300, [c, service, path, x = m_x, y = m_y]() mutable {
                auto call = QDBusMessage::createMethodCall(
                    service, path, "org.kde.StatusNotifierItem", "Activate");
                call << x << y;
                c.call(call, QDBus::Block, 5000);
                // Printed once the blocking call returns, whatever the outcome: the reply is not
                // looked at, so this line does not prove the item accepted the click.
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
    bool m_menu;
    QStringList m_items;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool menu = argc == 2 && std::string(argv[1]) == "menu";
    if (argc != 3 && !menu) {
        std::fprintf(stderr, "usage: fake_sni_host X Y | fake_sni_host menu\n");
        return 2;
    }
    // With "menu" there is no `argv[2]` to parse, so the coordinates are set to 0 and go unused.
    Watcher watcher(menu ? 0 : std::atoi(argv[1]), menu ? 0 : std::atoi(argv[2]), menu);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is in place before the name is taken, so whoever sees the name appear can call it
    // at once.
    if (!bus.registerVirtualObject("/StatusNotifierWatcher", &watcher) ||
        !bus.registerService(kWatcher)) {
        std::fprintf(stderr, "fake_sni_host: cannot own %s\n", kWatcher);
        return 1;
    }
    std::printf("ready\n");
    // Standard output is fully buffered on a pipe; without the flush a waiting test would not see
    // the line.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
