#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/gnome/gnome_desktop.h"
#include "platform/gnome/shell_bus.h"

namespace varnhold::gnome {

// XDG_CURRENT_DESKTOP names GNOME (it is a colon-separated list).
bool isGnomeSession(const platform::EnvLookup& env);
// A GNOME session on Wayland, where only the extension reaches native windows.
bool isGnomeWayland(const platform::EnvLookup& env);

// Whether GNOME Shell owns its name on `bus`: other shells name GNOME in
// XDG_CURRENT_DESKTOP too (Phosh says "Phosh:GNOME"), and our extension
// runs only in GNOME Shell. Nullopt when the bus does not answer.
std::optional<bool> gnomeShellRuns(GDBusConnection* bus);

// ~/.local/share/gnome-shell/extensions/<uuid>
std::filesystem::path extensionDir(const std::filesystem::path& home);

// Whether the extension is turned on: in the shell's enabled list and not
// switched off by the Extensions app. Nullopt when the shell's settings
// cannot be read (no GNOME Shell schema on the machine).
std::optional<bool> extensionEnabled();
// Whether the Extensions app's main switch keeps every user extension off.
bool userExtensionsSwitchedOff();
// Adds to or removes from the enabled list (turning on also takes back an
// earlier switch-off); false when it could not be written.
bool setExtensionEnabled(bool enabled);

// What the user should do, in one sentence, when the extension does not
// answer: install it, turn it on, log in again, or start the installed copy.
// `allSwitchedOff`: the Extensions app's main switch is off.
std::string missingExtensionNote(ShellReach reach, bool installed, std::optional<bool> enabled,
                                 bool allSwitchedOff = false);

// The desktop as reached through the extension.
struct GnomeBackend {
    std::unique_ptr<ShellBus> bus;
    GnomeDesktop desktop;
    GnomeCaptureDesktop capture;
    GnomePasteboard pasteboard;
    GnomeBackend(std::unique_ptr<ShellBus> b, const std::string& ownIdentity, int ownPid)
        : bus(std::move(b)), desktop(*bus, ownIdentity, ownPid), capture(*bus, ownIdentity, ownPid),
          pasteboard(*bus) {}
};

struct GnomeChoice {
    std::unique_ptr<GnomeBackend> backend; // set when the extension answers
    std::optional<std::string> note;       // set when it should but does not
    ShellReach reach = ShellReach::failed;
    // GNOME on X11: X11 sees everything, but only the extension shows an icon.
    std::unique_ptr<ShellBus> panelBus;
    // The connection for the companion's own bus name, if any.
    ShellBus* bus() const { return backend ? backend->bus.get() : panelBus.get(); }
};

// The note again, after an install may have changed what the user has to do.
std::optional<std::string> currentNote(const GnomeChoice& choice,
                                       const std::filesystem::path& home);

// On GNOME under Wayland, connects to the extension. On GNOME under X11 only
// `panelBus` is set; elsewhere nothing, and the X11 path is used as before.
// A session that names GNOME but runs another shell counts as elsewhere. With
// `waitForLogin`, an extension that is installed and enabled but not loaded
// yet is given a few seconds (a companion started at login).
GnomeChoice connectGnome(const platform::EnvLookup& env, const std::filesystem::path& home,
                         const std::string& ownIdentity, bool waitForLogin = false);

} // namespace varnhold::gnome
