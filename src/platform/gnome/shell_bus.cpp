/*
 * Carries the shell interface over D-Bus: a method packs its arguments into a GVariant, makes one
 * blocking call and copies the reply into plain C++ values. The extension's methods go through
 * call(), which checks the reply's type and records in m_reach how the call ended. topBarButton
 * reads a property by itself and leaves m_reach alone. Replies are freed when the method returns,
 * so borrowed text must be copied before that. The object owns its connection from connect() to
 * the destructor.
 */
#include "platform/gnome/shell_bus.h"

#include <algorithm>
#include <filesystem>

#include <gio/gio.h>

namespace varnhold::gnome {
namespace {

// "&s" borrows the text from the dictionary, and returning a std::string copies it. A missing key
// or a value of another type gives an empty string.
std::string lookupString(GVariant* dict, const char* key) {
    const char* value = nullptr;
    if (g_variant_lookup(dict, key, "&s", &value) && value) return value;
    return {};
}

// T must have exactly the size the format writes, which the compiler cannot check through varargs:
// gint32 for "i", gboolean for "b". A bool with "b" would have four bytes written over its one.
template <class T> T lookupNumber(GVariant* dict, const char* key, const char* format, T fallback) {
    T value = fallback;
    if (!g_variant_lookup(dict, key, format, &value)) return fallback;
    return value;
}

ShellWindow windowFrom(GVariant* dict) {
    ShellWindow w;
    guint64 id = 0;
    if (g_variant_lookup(dict, "id", "t", &id)) w.id = id;
    w.appId = lookupString(dict, "app_id");
    w.appName = lookupString(dict, "app_name");
    w.wmClass = lookupString(dict, "wm_class");
    w.wmClassInstance = lookupString(dict, "wm_class_instance");
    w.gtkApplicationId = lookupString(dict, "gtk_application_id");
    w.sandboxedAppId = lookupString(dict, "sandboxed_app_id");
    // A negative pid is stored as 0, the value for unknown, so -1 never reaches code that compares
    // pids.
    w.pid = std::max(0, lookupNumber<gint32>(dict, "pid", "i", 0));
    w.title = lookupString(dict, "title");
    w.x = lookupNumber<gint32>(dict, "x", "i", 0);
    w.y = lookupNumber<gint32>(dict, "y", "i", 0);
    w.width = lookupNumber<gint32>(dict, "width", "i", 0);
    w.height = lookupNumber<gint32>(dict, "height", "i", 0);
    w.isX11 = lookupNumber<gboolean>(dict, "is_x11", "b", FALSE);
    // Defaults to true, so a window described without this key still counts as an ordinary
    // application window.
    w.normal = lookupNumber<gboolean>(dict, "normal", "b", TRUE);
    w.minimized = lookupNumber<gboolean>(dict, "minimized", "b", FALSE);
    return w;
}

} // namespace

// Owns one reference to a reply. It cannot be copied, as two owners would release the same
// reference twice; call() can still return one because the value is built in place.
struct ShellBus::Reply {
    GVariant* value = nullptr;
    explicit Reply(GVariant* v) : value(v) {}
    Reply(const Reply&) = delete;
    ~Reply() {
        if (value) g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
};

std::optional<std::string> sessionBusAddress(const platform::EnvLookup& env) {
    if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return address;
    // Without an explicit address the usual socket is tried: a runtime directory of /run/user/1000
    // gives "unix:path=/run/user/1000/bus", provided a socket exists there.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const std::filesystem::path socket = std::filesystem::path(*runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

std::unique_ptr<ShellBus> ShellBus::connect(const platform::EnvLookup& env) {
    const auto address = sessionBusAddress(env);
    if (!address) return nullptr;
    GError* error = nullptr;
    // Opens a connection of our own instead of GLib's shared one. The message bus flag makes GLib
    // register with the daemon, without which calls to a bus name would not be delivered.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return nullptr;
    }
    // The process lives on after a bus that goes away; calls then fail.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::unique_ptr<ShellBus>(new ShellBus(connection));
}

ShellBus::~ShellBus() {
    g_object_unref(m_connection);
}

// A floating params value is consumed by the call, so callers pass a fresh g_variant_new result
// and never unref it; null means no arguments. Each call overwrites m_reach, so the reason for a
// failure has to be read before the next one.
ShellBus::Reply ShellBus::call(const char* method, void* params, const char* replyType,
                               int timeoutMs) {
    GError* error = nullptr;
    // The no-auto-start flag keeps the bus from trying to launch a service for the name. A reply
    // that does not match replyType comes back as an error, which ends as "failed" below.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, kShellBusName, kShellObjectPath, kShellInterface, method,
        static_cast<GVariant*>(params), replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (reply) {
        m_reach = ShellReach::answered;
    } else {
        ShellReach reach = ShellReach::failed;
        // Only bus errors tell refused from absent; local ones such as a time-out stay "failed".
        // An unknown method or object counts as absent too, so an extension that lacks
        // ReadClipboard leaves m_reach at absent although it answers other calls.
        if (error && error->domain == G_DBUS_ERROR) {
            if (error->code == G_DBUS_ERROR_ACCESS_DENIED)
                reach = ShellReach::refused;
            else if (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                     error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                     error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                     error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)
                reach = ShellReach::absent;
        }
        m_reach = reach;
        g_clear_error(&error);
    }
    return Reply(reply);
}

bool ShellBus::answers() {
    // Any serial counts as an answer, 0 included. The call also sets m_reach, which connectGnome
    // reads next.
    return static_cast<bool>(call("ClipboardSerial", nullptr, "(u)"));
}

std::optional<std::array<int, 4>> ShellBus::topBarButton() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, kShellBusName, kShellObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShellInterface, "TopBarButton"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    // Cleared before the reply is tested, which covers both outcomes: it does nothing when no
    // error was set.
    g_clear_error(&error);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::array<int, 4>> button;
    // Get wraps a property of any type in a variant, so the type is checked before unpacking. A
    // rectangle without area means no button: (1200, 0, 0, 0) gives nullopt, (1200, 0, 32, 28) is
    // returned.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(iiii)"))) {
        std::array<int, 4> b{};
        g_variant_get(value, "(iiii)", &b[0], &b[1], &b[2], &b[3]);
        if (b[2] > 0 && b[3] > 0) button = b;
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return button;
}

std::optional<ShellWindow> ShellBus::focusedWindow() {
    Reply r = call("FocusedWindow", nullptr, "(a{sv})");
    if (!r) return std::nullopt;
    GVariant* dict = g_variant_get_child_value(r.value, 0);
    std::optional<ShellWindow> window;
    // An empty dictionary is the answer for "no window has focus". The result is nullopt as after
    // a failure, but m_reach says answered.
    if (g_variant_n_children(dict) > 0) window = windowFrom(dict);
    g_variant_unref(dict);
    return window;
}

std::vector<ShellWindow> ShellBus::windows() {
    std::vector<ShellWindow> list;
    Reply r = call("ListWindows", nullptr, "(aa{sv})");
    if (!r) return list;
    GVariant* array = g_variant_get_child_value(r.value, 0);
    const gsize n = g_variant_n_children(array);
    for (gsize i = 0; i < n; ++i) {
        GVariant* dict = g_variant_get_child_value(array, i);
        list.push_back(windowFrom(dict));
        g_variant_unref(dict);
    }
    g_variant_unref(array);
    return list;
}

std::vector<ShellApp> ShellBus::runningApps() {
    std::vector<ShellApp> apps;
    Reply r = call("RunningApps", nullptr, "(a(ssau))");
    if (!r) return apps;
    GVariantIter* iter = nullptr;
    g_variant_get(r.value, "(a(ssau))", &iter);
    const char* id = nullptr;
    const char* name = nullptr;
    GVariantIter* pids = nullptr;
    // The loop call frees the inner pids iterator before each new round and at the end, so leaving
    // this loop early would leak it. The id and name are borrowed from the reply and copied into
    // app.
    while (g_variant_iter_loop(iter, "(&s&sau)", &id, &name, &pids)) {
        ShellApp app{id, name, {}};
        // Pids arrive unsigned here; one above 2147483647 turns negative in the cast, and
        // GnomeDesktop::running() skips it.
        guint32 pid = 0;
        while (g_variant_iter_loop(pids, "u", &pid))
            app.pids.push_back(static_cast<int>(pid));
        apps.push_back(std::move(app));
    }
    g_variant_iter_free(iter);
    return apps;
}

std::optional<ShellSelection> ShellBus::readSelection(bool primary) {
    Reply r =
        call("ReadSelection", g_variant_new("(s)", primary ? "primary" : "clipboard"), "(bsas)");
    if (!r) return std::nullopt;
    gboolean has = FALSE;
    const char* text = nullptr;
    GVariantIter* types = nullptr;
    g_variant_get(r.value, "(b&sas)", &has, &text, &types);
    ShellSelection selection;
    // The text field is filled even when there is none, so only the flag separates empty text from
    // no text. The types are returned either way.
    if (has) selection.text = text;
    const char* type = nullptr;
    while (g_variant_iter_loop(types, "&s", &type))
        selection.mimeTypes.emplace_back(type);
    g_variant_iter_free(types);
    return selection;
}

std::optional<unsigned> ShellBus::clipboardSerial() {
    Reply r = call("ClipboardSerial", nullptr, "(u)");
    if (!r) return std::nullopt;
    guint32 serial = 0;
    g_variant_get(r.value, "(u)", &serial);
    return serial;
}

std::optional<int> ShellBus::primaryOwnerPid() {
    Reply r = call("PrimaryOwnerPid", nullptr, "(i)");
    if (!r) return std::nullopt;
    gint32 pid = 0;
    g_variant_get(r.value, "(i)", &pid);
    // Zero or less means no known owner and looks the same as a failed call; m_reach tells them
    // apart.
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

std::optional<int> ShellBus::freshPrimaryOwnerPid() {
    Reply r = call("FreshPrimaryOwnerPid", nullptr, "(i)");
    if (!r) return std::nullopt;
    gint32 pid = 0;
    g_variant_get(r.value, "(i)", &pid);
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
}

bool ShellBus::setClipboard(const std::string& text) {
    // D-Bus strings must be valid UTF-8; GLib would abort on anything else.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    // The check above is given the length, so it also turns down text with a NUL inside, and
    // c_str() therefore passes on all of it. Rejected text never reaches the bus and leaves
    // m_reach as it was.
    return static_cast<bool>(call("SetClipboard", g_variant_new("(s)", text.c_str()), "()"));
}

std::optional<std::vector<std::pair<std::string, std::string>>>
ShellBus::readClipboard(std::size_t maxBytes) {
    // Clamped because the argument is 32 bits wide: a plain cast would turn a limit of 4294967296
    // into 0. The call below gets ten seconds, as it may carry many megabytes.
    const auto cap = static_cast<guint32>(std::min<std::size_t>(maxBytes, G_MAXUINT32));
    Reply r = call("ReadClipboard", g_variant_new("(u)", cap), "(a(say))", 10000);
    if (!r) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> contents;
    GVariant* array = g_variant_get_child_value(r.value, 0);
    const gsize n = g_variant_n_children(array);
    for (gsize i = 0; i < n; ++i) {
        const char* type = nullptr;
        GVariant* bytes = nullptr;
        // The type is borrowed from the array, while "@ay" hands over a new reference that is
        // released at the end of each round.
        g_variant_get_child(array, i, "(&s@ay)", &type, &bytes);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
        // An empty entry may have a null data pointer, which std::string must not be given.
        // Passing the size keeps NUL bytes in binary types such as images.
        contents.emplace_back(type, std::string(data ? data : "", size));
        g_variant_unref(bytes);
    }
    g_variant_unref(array);
    return contents;
}

bool ShellBus::activate(unsigned long long window) {
    Reply r = call("Activate", g_variant_new("(t)", static_cast<guint64>(window)), "(b)");
    // False covers both a failed call and a window that did not get the focus; m_reach separates
    // the two.
    if (!r) return false;
    gboolean focused = FALSE;
    g_variant_get(r.value, "(b)", &focused);
    return focused;
}

bool ShellBus::sendCopy(bool withShift) {
    Reply r = call("SendCopy", g_variant_new("(b)", withShift), "(b)");
    if (!r) return false;
    gboolean sent = FALSE;
    g_variant_get(r.value, "(b)", &sent);
    return sent;
}

std::optional<std::string> ShellBus::screenshotWindow(unsigned long long window) {
    Reply r =
        call("ScreenshotWindow", g_variant_new("(t)", static_cast<guint64>(window)), "(ay)", 10000);
    if (!r) return std::nullopt;
    GVariant* bytes = g_variant_get_child_value(r.value, 0);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    std::optional<std::string> png;
    if (size > 0) png = std::string(data, size); // empty: the shell could not take it
    // Released only after the copy, since data points into this value.
    g_variant_unref(bytes);
    return png;
}

} // namespace varnhold::gnome
