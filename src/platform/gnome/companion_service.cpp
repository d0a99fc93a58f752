/*
 * Offers an OpenPanel method on the session bus and listens for the shell's FocusChanged signal,
 * passing both on to the handlers given at construction. The constructor registers the object,
 * claims the bus name and subscribes, keeping an id for each; the destructor uses those ids to
 * undo all three. GLib's C callbacks find their way back through the raw pointer passed as user
 * data.
 */
#include "platform/gnome/companion_service.h"

#include <gio/gio.h>

namespace varnhold::gnome {
namespace {

// GDBus checks incoming calls against this description, so the four integers here must agree with
// the "(iiii)" that onMethod() unpacks.
constexpr const char* kIntrospection =
    "<node><interface name='app.varnhold.Companion'>"
    "<method name='OpenPanel'>"
    "<arg type='i' name='x' direction='in'/><arg type='i' name='y' direction='in'/>"
    "<arg type='i' name='width' direction='in'/><arg type='i' name='height' direction='in'/>"
    "</method></interface></node>";

} // namespace

CompanionService::CompanionService(ShellBus& bus, Handlers handlers)
    : m_bus(bus), m_handlers(std::move(handlers)) {
    GDBusConnection* connection = m_bus.connection();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&CompanionService::onMethod, nullptr, nullptr, {}};
    // Registered before the name is requested, so that a client that sees the name appear finds
    // the object in place.
    m_object = g_dbus_connection_register_object(
        connection, kCompanionObjectPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
    m_name =
        g_bus_own_name_on_connection(connection, kCompanionBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    m_signal = g_dbus_connection_signal_subscribe(
        connection, kShellBusName, kShellInterface, "FocusChanged", kShellObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           void* self) {
            auto* service = static_cast<CompanionService*>(self);
            if (service->m_handlers.focusChanged) service->m_handlers.focusChanged();
        },
        this, nullptr);
}

// GLib holds `this` as plain user data, so the registrations must go before the object does. An id
// of 0 means that step never succeeded and has nothing to undo.
CompanionService::~CompanionService() {
    GDBusConnection* connection = m_bus.connection();
    if (m_signal) g_dbus_connection_signal_unsubscribe(connection, m_signal);
    if (m_name) g_bus_unown_name(m_name);
    if (m_object) g_dbus_connection_unregister_object(connection, m_object);
}

void CompanionService::onMethod(GDBusConnection*, const char*, const char*, const char*,
                                const char* method, GVariant* params,
                                GDBusMethodInvocation* invocation, void* self) {
    auto* service = static_cast<CompanionService*>(self);
    if (g_strcmp0(method, "OpenPanel") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
        return;
    }
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(params, "(iiii)", &x, &y, &w, &h);
    // Answered before the handler runs, so the caller does not wait for the panel to open. This
    // call also uses up the invocation, which must get exactly one answer on each path.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (service->m_handlers.openPanel) service->m_handlers.openPanel(x, y, w, h);
}

} // namespace varnhold::gnome
