#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer/installer.h"

namespace varnhold::installer {

// One line of the wiring report.
struct Harness {
    std::string label;
    bool wired;
    friend bool operator==(const Harness&, const Harness&) = default;
};

enum class AlertStyle { warning, informational };

// Modal messages; the app shows them with QMessageBox, tests record them.
class Alerts {
public:
    virtual ~Alerts() = default;
    virtual void show(const std::string& title, const std::string& text, AlertStyle style) = 0;
    // The index of the button that closed it; -1 when closed otherwise.
    virtual int ask(const std::string& title, const std::string& text, AlertStyle style,
                    const std::vector<std::string>& buttons) = 0;
};

// Where things live and how the outside is reached; the app passes the
// real ones, tests a temporary home and fakes.
struct InstallerPlatform {
    std::filesystem::path home;
    std::filesystem::path resourceDir;  // <prefix>/share/varnhold, holding kit/ and the catalog
    std::filesystem::path runningPrefix; // <prefix> of the running executable
    std::string bundleId;
    std::string connectUrl;
    bool noPersist = false;
    bool noOpen = false;
    std::function<bool()> hasPython3;
    std::function<int(const std::string&)> sh;
    std::function<void(const std::string&)> openUrl;
    std::function<void()> terminate;
    Alerts& alerts;
    // Installs (true) or removes (false) the desktop's own part, such as the GNOME Shell extension.
    std::function<void(bool install)> desktopExtension = {};
};

// Text quoted for a POSIX shell: inside single quotes, each ' as '\''.
std::string shellQuote(const std::string& text);
// An argument for a desktop entry's Exec key, quoted the way launchers read
// it back: inside double quotes, after the value's string escaping is undone.
std::string desktopExecArgument(const std::string& text);
// "host/connect" for "https://host/connect?…".
std::string connectHost(const std::string& connectUrl);

class KitInstaller final : public Installer {
public:
    explicit KitInstaller(InstallerPlatform platform) : m(std::move(platform)) {}

    std::vector<Harness> harnessStatus() const;
    bool isInstalled() override;
    void runInstall(bool firstRun) override;
    void persistToApplications();
    void runUninstall() override;

    std::filesystem::path brindoHome() const { return m.home / ".brindo"; }
    std::filesystem::path installedCopy() const { return m.home / ".local/opt/varnhold"; }
    std::filesystem::path autostartEntry() const;
    std::filesystem::path menuEntry() const;
    // The install and uninstall shell scripts, as run.
    static std::string installScript();
    std::string uninstallScript() const;

private:
    void copyKit();
    std::string desktopEntry(bool autostart) const;

    InstallerPlatform m;
};

} // namespace varnhold::installer
