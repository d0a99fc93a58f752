#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "platform/environment.h"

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
    std::filesystem::path resourceDir;   // <prefix>/share/varnhold, holding kit/ and the catalog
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
    // XDG_CONFIG_HOME, XDG_DATA_HOME and PATH are read through this.
    platform::EnvLookup env = platform::liveEnvironment();
    // Installs (true) or removes (false) the desktop's own part, such as the GNOME Shell extension.
    std::function<void(bool install)> desktopExtension = {};
    // Brings an installed desktop part up to the running program, leaving it
    // switched on or off as it is.
    std::function<void()> refreshDesktopExtension = {};
    // Called once the user confirmed the uninstall and before anything is
    // removed: whatever of ours still writes stops for good.
    std::function<void()> stopWriting = {};
};

// A tool the kit's installer would not change, with the file and why.
struct Refusal {
    std::string label;
    std::string file;
    std::string reason;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// What the last install did, beyond what the tools' files show.
struct InstallResult {
    std::vector<Refusal> refused;
    // Lines for the user about the brindo command and start at login.
    std::vector<std::string> notes;
};

// An entry of ours that the uninstall could not take out (or that was
// changed since it was written and still runs the kit's validator).
struct LeftEntry {
    std::string file;
    std::string reason;
    friend bool operator==(const LeftEntry&, const LeftEntry&) = default;
};

// Text quoted for a POSIX shell: inside single quotes, each ' as '\''.
std::string shellQuote(const std::string& text);
// A desktop entry string value with \s, \n, \t, \r and \\ escaped; nullopt
// when the text cannot stand in an entry (not UTF-8, other control characters).
std::optional<std::string> desktopString(const std::string& text);
// An argument for a desktop entry's Exec key, quoted the way launchers read
// it back: inside double quotes, after the value's string escaping is undone.
// nullopt when it cannot be represented.
std::optional<std::string> desktopExecArgument(const std::string& text);
// "host/connect" for "https://host/connect?…".
std::string connectHost(const std::string& connectUrl);
// The "Wire my tools" alert text: what is wired, then one line per refused
// tool. The notes go to the panel.
std::string wiringReport(const std::vector<Harness>& status, const InstallResult& result,
                         const std::string& connectUrl);
// The final alert text of the uninstall.
std::string uninstallReport(const std::vector<LeftEntry>& left);

class KitInstaller final : public Installer {
  public:
    explicit KitInstaller(InstallerPlatform platform) : m(std::move(platform)) {}

    std::vector<Harness> harnessStatus() const;
    // The kit's scripts are in place and identical to the bundled ones.
    bool isInstalled() override;
    void runInstall(bool firstRun) override;
    // Places the copy (unless the program runs from a system prefix) and the
    // autostart and menu entries. A note for the user when an entry could
    // not be written.
    std::optional<std::string> persistToApplications();
    void runUninstall() override;
    bool startsAtLogin() override;
    bool setStartAtLogin(bool on) override;
    // True when the copy was replaced.
    bool refreshLoginCopyNow();
    void refreshLoginCopy() override { refreshLoginCopyNow(); }
    const InstallResult& lastInstall() const { return m_last; }
    std::vector<std::string> lastNotes() const override { return m_last.notes; }
    std::optional<std::filesystem::path> otherEntryExecutable() const override;

    std::filesystem::path brindoHome() const { return m.home / ".brindo"; }
    std::filesystem::path installedCopy() const { return m.home / ".local/opt/varnhold"; }
    std::filesystem::path autostartEntry() const;
    std::filesystem::path menuEntry() const;
    std::filesystem::path commandLink() const { return m.home / ".local/bin/brindo"; }
    // True when the program runs from a prefix the user did not build or
    // unpack (a package, /usr/local, /opt): no copy is made, the entries
    // point at it.
    bool runsFromSystemPrefix() const;
    // The executable the entries start.
    std::filesystem::path startExecutable() const;
    static std::string installScript();
    static std::string kitUninstallCommand();
    // Folders of ours that were not there before we made them.
    std::filesystem::path createdFoldersRecord() const {
        return brindoHome() / "status/created-folders.json";
    }

  private:
    void copyKit();
    std::vector<Refusal> readRefusals() const;
    std::optional<std::string> linkCommand();
    std::optional<std::string> pathNote() const;
    std::filesystem::path pathNoteMarker() const { return brindoHome() / "status/path-note-given"; }
    std::optional<std::string> desktopEntry(bool autostart, bool hidden) const;
    bool writeAutostart(bool hidden);
    std::optional<std::string> envValue(const std::string& name) const;
    std::filesystem::path xdgDir(const char* variable, const char* fallback) const;
    std::vector<LeftEntry> takeOutWiring();
    void removeKit(bool keepWhatEntriesNeed);
    // The program running now, put in the copy's place in one step.
    bool placeCopy();
    bool copyDiffers() const;
    // Every folder the install may make, deepest first.
    std::vector<std::filesystem::path> ownFolders() const;
    std::vector<std::filesystem::path> missingFolders() const;
    // Keeps those of `missing` that exist now in the record.
    void recordMadeFolders(const std::vector<std::filesystem::path>& missing);
    void removeMadeFolders(const std::vector<std::filesystem::path>& recorded);
    std::vector<std::filesystem::path> readMadeFolders() const;

    InstallerPlatform m;
    InstallResult m_last;
};

} // namespace varnhold::installer
