#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::installer {

// Installs the validator kit, wires the coding tools, starts the companion
// at login, and takes it all away again. Runs on the GUI thread; it may
// show dialogs.
class Installer {
  public:
    virtual ~Installer() = default;
    virtual bool isInstalled() = 0;
    virtual void runInstall(bool firstRun) = 0;
    // Asks first; on "yes" removes everything and ends the application.
    virtual void runUninstall() = 0;
    // Whether the start-at-login entry is there and not switched off.
    virtual bool startsAtLogin() = 0;
    // Writes the start-at-login entry, or switches it off with Hidden=true
    // (kept when the entry is rewritten later). False when it could not be
    // written.
    virtual bool setStartAtLogin(bool on) = 0;
    // Brings the copy that starts at login up to the program running now,
    // when that is a build or a tree the user unpacked. Called at start.
    virtual void refreshLoginCopy() {}
    // What the last "Wire my tools" has to tell beside its report (the
    // brindo command, start at login): for the panel's note.
    virtual std::vector<std::string> lastNotes() const { return {}; }
    // The copy the desktop entries start, when it is there and is not the
    // program running now (a build or a tree the user unpacked).
    virtual std::optional<std::filesystem::path> otherEntryExecutable() const {
        return std::nullopt;
    }
};

} // namespace varnhold::installer
