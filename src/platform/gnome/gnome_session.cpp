/*
 * Works out how the companion can reach a GNOME desktop and, when the extension is silent, what
 * the user should do about it. connectGnome narrows the case step by step: the session's name, the
 * bus, the shell that really runs, X11 or Wayland, and last whether the extension answers. It ends
 * with a backend, a bare bus, a note or nothing. The note joins the reach kept from connecting
 * with the extension's file and the shell's settings, which are read afresh each time, so it can
 * change after an install.
 */
#include "platform/gnome/gnome_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <unistd.h>

#include "platform/shell_extension.h"
#include "util/translate.h"

namespace varnhold::gnome {
namespace {

constexpr const char* kShellSchema = "org.gnome.shell";
constexpr const char* kEnabledKey = "enabled-extensions";
// The shell's own "off" switch for one extension; it wins over the enabled list.
constexpr const char* kDisabledKey = "disabled-extensions";
constexpr const char* kUserExtensionsOffKey = "disable-user-extensions";
// At login the companion may start before the shell has loaded its extensions.
constexpr auto kLoginWait = std::chrono::seconds(5);

// The shell's settings, or null when its schema is not installed (GSettings
// would abort the process on an unknown schema).
GSettings* shellSettings() {
    // The default source is borrowed and must not be released, while the schema looked up below is
    // a reference of our own. The caller owns the returned settings and has to unref them.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kShellSchema, TRUE);
    if (!schema) return nullptr;
    const bool hasKey = g_settings_schema_has_key(schema, kEnabledKey);
    g_settings_schema_unref(schema);
    return hasKey ? g_settings_new(kShellSchema) : nullptr;
}

// GSettings aborts the process on an unknown key just as on an unknown schema, so optional keys
// are tested here before they are read. g_object_get hands over a reference to the schema, hence
// the unref.
bool hasKey(GSettings* settings, const char* key) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    const bool has = schema && g_settings_schema_has_key(schema, key);
    if (schema) g_settings_schema_unref(schema);
    return has;
}

std::vector<std::string> readList(GSettings* settings, const char* key = kEnabledKey) {
    std::vector<std::string> list;
    // A key the schema lacks reads as an empty list, so without a disabled list no extension
    // counts as switched off.
    if (!hasKey(settings, key)) return list;
    gchar** values = g_settings_get_strv(settings, key);
    for (gchar** v = values; v && *v; ++v)
        list.emplace_back(*v);
    g_strfreev(values);
    return list;
}

} // namespace

std::optional<bool> gnomeShellRuns(GDBusConnection* bus) {
    if (!bus) return std::nullopt;
    GError* error = nullptr;
    // The question goes to the bus daemon, not to the shell, so false means the name has no owner,
    // while a failed call or one that takes over two seconds gives nullopt.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.gnome.Shell"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

std::filesystem::path extensionDir(const std::filesystem::path& home) {
    return platform::shellExtensionDir(home);
}

std::optional<bool> extensionEnabled() {
    GSettings* settings = shellSettings();
    if (!settings) return std::nullopt;
    const auto list = readList(settings);
    const auto off = readList(settings, kDisabledKey);
    g_object_unref(settings);
    // Both lists are needed: an extension found in the enabled and the disabled list alike counts
    // as off.
    return std::find(list.begin(), list.end(), kExtensionUuid) != list.end() &&
           std::find(off.begin(), off.end(), kExtensionUuid) == off.end();
}

bool userExtensionsSwitchedOff() {
    GSettings* settings = shellSettings();
    if (!settings) return false;
    const bool off = hasKey(settings, kUserExtensionsOffKey) &&
                     g_settings_get_boolean(settings, kUserExtensionsOffKey);
    g_object_unref(settings);
    return off;
}

namespace {

// The array only borrows the strings' pointers, so the list must stay unchanged until the call
// returns. The closing null marks its end for GLib.
bool writeList(GSettings* settings, const char* key, const std::vector<std::string>& list) {
    std::vector<const gchar*> values;
    for (const auto& v : list)
        values.push_back(v.c_str());
    values.push_back(nullptr);
    return g_settings_set_strv(settings, key, values.data());
}

} // namespace

bool setExtensionEnabled(bool enabled) {
    GSettings* settings = shellSettings();
    if (!settings) return false;
    auto list = readList(settings);
    const auto it = std::find(list.begin(), list.end(), kExtensionUuid);
    bool ok = true;
    // Writes only when the wish and the list differ; otherwise ok stays true without a write.
    // Removal takes out repeated entries too.
    if (enabled != (it != list.end())) {
        if (enabled)
            list.emplace_back(kExtensionUuid);
        else
            list.erase(std::remove(list.begin(), list.end(), kExtensionUuid), list.end());
        ok = writeList(settings, kEnabledKey, list);
    }
    // A switch-off in the Extensions app stays in force until taken back.
    auto off = readList(settings, kDisabledKey);
    // Only turning on touches the disabled list. Turning off leaves it alone, as leaving the
    // enabled list is enough.
    if (enabled && std::find(off.begin(), off.end(), kExtensionUuid) != off.end()) {
        off.erase(std::remove(off.begin(), off.end(), kExtensionUuid), off.end());
        // The write stands before "&& ok" so that it is still tried when the first one failed; the
        // result is true only if both worked.
        ok = writeList(settings, kDisabledKey, off) && ok;
    }
    g_settings_sync(); // the process may end right after
    g_object_unref(settings);
    return ok;
}

// The order of the tests matters. A refusal proves the extension is running, so it comes before
// any look at the disk or settings, and it goes without the X11 sentence. An enabled state of
// nullopt is not taken for "off" and falls through to the later notes.
std::string missingExtensionNote(ShellReach reach, bool installed, std::optional<bool> enabled,
                                 bool allSwitchedOff) {
    const std::string limit =
        " " + i18n::translate("GnomeSession", "Until then only X11 apps can be seen and graded.");
    if (reach == ShellReach::refused)
        return i18n::translate("GnomeSession",
                               "The Varnhold GNOME Shell extension only answers the installed "
                               "companion: start ~/.local/opt/varnhold/bin/varnhold, or choose "
                               "“Wire my tools” from this copy.");
    if (!installed)
        return i18n::translate("GnomeSession",
                               "To see and grade GNOME apps, choose “Wire my tools” to install "
                               "the Varnhold GNOME Shell extension, then log out and in again.") +
               limit;
    if (enabled && !*enabled)
        return i18n::fill(i18n::translate("GnomeSession",
                                          "Turn on the Varnhold GNOME Shell extension (Extensions "
                                          "app, or: gnome-extensions enable %1) to see and grade "
                                          "GNOME apps."),
                          {kExtensionUuid}) +
               limit;
    // Turned on already: what it waits for is the shell loading it.
    if (allSwitchedOff)
        return i18n::translate("GnomeSession",
                               "The Varnhold GNOME Shell extension is turned on, but the "
                               "Extensions app's main switch keeps every extension off: switch "
                               "it on, and the extension starts at your next login.") +
               limit;
    return i18n::translate(
               "GnomeSession",
               "The Varnhold GNOME Shell extension is installed and starts at your next login.") +
           limit;
}

GnomeChoice connectGnome(const platform::EnvLookup& env, const std::filesystem::path& home,
                         const std::string& ownIdentity, bool waitForLogin) {
    GnomeChoice choice;
    if (!isGnomeSession(env)) return choice;
    // A null bus does not end the search: on Wayland it leads to a note with reach "failed". In
    // the same way an unanswered gnomeShellRuns is nullopt, which does not equal false, so only a
    // definite "no" gives up here.
    auto bus = ShellBus::connect(env);
    // Another shell under GNOME's name: the compositor's own ways serve, and
    // there is no extension to offer.
    if (bus && gnomeShellRuns(bus->connection()) == false) return choice;
    if (!isGnomeWayland(env)) {
        choice.panelBus = std::move(bus);
        return choice;
    }
    ShellReach reach = ShellReach::failed;
    if (bus) {
        bool answers = bus->answers();
        std::error_code ec;
        // Waiting helps only when nothing owns the name yet; a refusal or a time-out is taken as
        // final. lastReach() must be read right after answers(), which sets it. The file and the
        // settings are looked at only once these cheaper tests pass.
        if (!answers && waitForLogin && bus->lastReach() == ShellReach::absent &&
            std::filesystem::exists(extensionDir(home) / "extension.js", ec) &&
            extensionEnabled() == true) {
            const auto deadline = std::chrono::steady_clock::now() + kLoginWait;
            // Polls every 200 ms, so at most about 25 times in five seconds. A slow call begun
            // just before the deadline may run past it.
            while (!answers && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                answers = bus->answers();
            }
        }
        if (answers) {
            // The backend takes over the bus, and its desktop, capture and pasteboard refer to
            // that same object. A set backend is the sign of success; choice.reach is not updated
            // on this path.
            choice.backend = std::make_unique<GnomeBackend>(std::move(bus), ownIdentity,
                                                            static_cast<int>(::getpid()));
            return choice;
        }
        // Saved now because the bus is released when this function returns without a backend.
        reach = bus->lastReach();
    }
    choice.reach = reach;
    choice.note = currentNote(choice, home);
    return choice;
}

std::optional<std::string> currentNote(const GnomeChoice& choice,
                                       const std::filesystem::path& home) {
    if (choice.backend) return std::nullopt;
    std::error_code ec;
    // With the error code overload a folder that cannot be read counts as not installed instead of
    // throwing.
    const bool installed = std::filesystem::exists(extensionDir(home) / "extension.js", ec);
    return missingExtensionNote(choice.reach, installed, extensionEnabled(),
                                userExtensionsSwitchedOff());
}

} // namespace varnhold::gnome
