#pragma once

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
};

} // namespace varnhold::installer
