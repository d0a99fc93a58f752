#include "app/tray_activation.h"

#include <chrono>
#include <dlfcn.h>

#include <QDBusMessage>
#include <QGuiApplication>
#include <QScreen>

namespace varnhold::app {
namespace {

using SpyHook = void (*)(const QDBusMessage&);
constexpr auto kFresh = std::chrono::seconds(1);

// Written and read on the main thread: Qt runs the hooks there, just before
// it delivers the call.
struct Activation {
    QPoint native;
    std::chrono::steady_clock::time_point at;
};
std::optional<Activation> g_last;

void spy(const QDBusMessage& m) {
    if (m.type() != QDBusMessage::MethodCallMessage ||
        m.interface() != "org.kde.StatusNotifierItem")
        return;
    if (m.member() != "Activate" && m.member() != "SecondaryActivate") return;
    const auto args = m.arguments();
    if (args.size() != 2) return;
    g_last = Activation{QPoint(args[0].toInt(), args[1].toInt()), std::chrono::steady_clock::now()};
}

// The host speaks in device pixels; Qt places windows in scaled ones.
QPoint fromNative(QPoint p) {
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        const qreal dpr = s->devicePixelRatio();
        const QRect native(g.topLeft(), g.size() * dpr);
        if (native.contains(p)) return g.topLeft() + (p - g.topLeft()) / dpr;
    }
    return p;
}

} // namespace

void watchTrayActivations() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Qt's message spy is exported but not public: look it up, and do
    // without the point when this Qt lacks it.
    void* dbus = ::dlopen("libQt6DBus.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!dbus) return;
    auto add = reinterpret_cast<void (*)(SpyHook)>(
        ::dlsym(dbus, "_Z15qDBusAddSpyHookPFvRK12QDBusMessageE"));
    if (add) add(&spy);
    ::dlclose(dbus);
}

std::optional<QPoint> recentActivationPoint() {
    if (!g_last || std::chrono::steady_clock::now() - g_last->at > kFresh) return std::nullopt;
    if (g_last->native.isNull()) return std::nullopt; // hosts without a position send (0, 0)
    return fromNative(g_last->native);
}

} // namespace varnhold::app
