#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace varnhold::installer {

// What installing the GNOME Shell extension needs; the app passes the live
// ones, tests a temporary home and fakes.
struct GnomeExtensionSetup {
    std::filesystem::path home;
    std::filesystem::path resourceDir;  // holds gnome-extension/
    std::filesystem::path companionExe; // recorded as a companion the extension answers
    platform::EnvLookup env;
    // Major version of the installed GNOME Shell; nullopt when unknown.
    std::function<std::optional<int>()> shellMajor;
    // Adds the extension to, or removes it from, the shell's enabled list.
    std::function<bool(bool enabled)> setEnabled;
};

enum class GnomeInstall { notGnome, unknownShell, noSource, failed, installed };

// One file of the installed extension: its name in the extension's folder.
struct ExtensionFile {
    std::string name;
    std::string text;
    friend bool operator==(const ExtensionFile&, const ExtensionFile&) = default;
};

// The extension's code as the shell of `major` loads it: the companion
// module both entries import, then extension.js, the entry for its import style.
// nullopt when a piece is missing.
std::optional<std::vector<ExtensionFile>> extensionCode(const std::filesystem::path& sourceDir,
                                                        int major);
// metadata.json with only the shell versions of that import style, plus the
// running one when it is newer than those listed.
std::optional<std::string> extensionMetadata(const std::filesystem::path& sourceDir, int major);

// On a GNOME session: writes the extension into the user's extension folder
// and enables it. It loads at the shell's next start (on Wayland: the next
// login). Nothing happens on other desktops.
GnomeInstall installGnomeExtension(const GnomeExtensionSetup& setup);
// Disables and removes it, on any desktop.
void uninstallGnomeExtension(const GnomeExtensionSetup& setup);
// When it is installed: rewrites its files from this program's and records
// `companionExe` as the companion, leaving it enabled or not as it is. False
// when it is not installed or could not be written.
bool refreshGnomeExtension(const GnomeExtensionSetup& setup);

// The live setup: this process's environment, `gnome-shell --version`;
// `setEnabled` switches the extension in the shell's own settings (the GNOME
// backend's, handed in; without it the setup switches nothing).
GnomeExtensionSetup liveGnomeSetup(const std::filesystem::path& home,
                                   const std::filesystem::path& resourceDir,
                                   std::function<bool(bool enabled)> setEnabled = nullptr);
// The install (true) or uninstall (false) with the live setup.
void liveGnomeExtension(const std::filesystem::path& home, const std::filesystem::path& resourceDir,
                        bool install, std::function<bool(bool enabled)> setEnabled);
// The refresh with the live setup (it leaves the extension on or off as it is).
void liveGnomeExtensionRefresh(const std::filesystem::path& home,
                               const std::filesystem::path& resourceDir);

} // namespace varnhold::installer
