#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QStringList>

#include "app/login_item.h"
#include "app/start_values.h"
#include "catalog/app_catalog.h"
#include "installer/installer.h"
#include "view/places.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace varnhold::gnome {
class CompanionService;
}
namespace varnhold::view {
class CompanionView;
}

namespace varnhold::app {

class GradeFeedback;
class HistoryFeedback;
class HistoryWindow;
class RegradeOnSave;
class Popover;

// Runs the tray companion: the model with its live platform, the tray icon
// and its panel, the refresh timer and the background catalog download; or
// the demo window with the demo state.
// Set for the program started in place of this one, to say why: "kwin".
inline constexpr const char* kHandedOverVariable = "VARNHOLD_HANDED_OVER";

class AppDelegate {
  public:
    AppDelegate(installer::Installer& installer, StartValues start);
    ~AppDelegate();

    // The set-up after QApplication exists; returns the exit status when the
    // mode ends at once (a render), else nullopt and the event loop runs.
    std::optional<int> applicationDidFinishLaunching();
    void togglePopover();
    // Opens the panel (or raises its window): a later start asked for it.
    void openPanel();
    // The logo scaled to `height` pixels high; null when it is missing.
    QIcon trayIcon(int height = 18) const;
    // False when none of the package's icons is in hicolor under `themePaths`
    // or unthemed in `fallbackPaths`: Qt's theme lookup would find nothing.
    static bool themeMayHaveLogo(const QStringList& themePaths, const QStringList& fallbackPaths);
    void refreshRemoteCatalog();
    // The web report of a run; nullopt when no valid address results.
    static std::optional<std::string> reportUrl(const std::string& runId);
    // Settings ▸ Start at login; set before the launch.
    LoginItem loginItem;
    // Settings ▸ Enter key…, and with the connect page from the key link.
    void showKeyDialog();
    // Before the uninstall removes our files: the refresh, the scans, the
    // catalog download and the caches stop for good, and this returns once
    // none of them is still writing.
    void stopWriting();
    // Set when the launch ended so that this executable starts in our place.
    std::optional<std::filesystem::path> handOverTo;

  private:
    struct Live;
    // The model's hooks into the desktop part: install, key, uninstall, quit, report.
    void wireModel();
    // GNOME: the Shell extension's top-bar button asks for the panel.
    void startShellService();
    // The tray icon, or a few seconds' wait for one, then the stand-in window.
    void startTray();
    // The first run's install and the login copy's refresh; true when the
    // launch ends so that the installed copy runs instead (handOverTo).
    bool installOrHandOver();
    // The refresh every few seconds, and the heap handed back now and then.
    void startTimers();
    void showCompanionWindow(bool demo);
    void showStatusItem();
    // Moves between the tray and a stand-in window as tray hosts come and go.
    void watchForTray();
    void showStandIn();
    // Where the panel opens when the tray gives no icon geometry.
    QRect fallbackAnchor() const;
    // The panel at the GNOME Shell extension's button; a second request closes it.
    void openPanelAt(const QRect& anchor);
    // What to enable on GNOME when the Shell extension does not answer, in the
    // panel's note, after `lines` (what the last install had to say).
    void showDesktopNote(std::vector<std::string> lines = {});
    // The panel, with its Settings wired and its way of stepping aside for a picture.
    void makePopover();
    view::Places places() const { return {m_start.resources, m_start.home}; }
    void wireSettings(view::CompanionView* view);
    // The verdict history beside the model, once the feedback is there.
    void startHistory();
    void showHistory();
    // The document in front when it can be re-graded on save.
    struct RegradeTarget {
        std::filesystem::path file;
        int pid;
        std::string modality;
    };
    std::optional<RegradeTarget> regradeTarget();
    void setRegradeOnSave(bool on);
    // Start at login switched, or the reason it could not be.
    void setLogin(bool on);
    // "Grade this" from the desktop-wide shortcut: the app in front, no panel.
    void gradeFromShortcut();
    void startShortcut();
    // The desktop switched between light and dark.
    void restyle(unsigned colorScheme);

    installer::Installer& m_installer;
    const StartValues m_start;
    std::unique_ptr<Live> m_live;
    std::unique_ptr<GradeFeedback> m_feedback; // goes before the model it watches
    std::unique_ptr<HistoryFeedback> m_history;
    std::unique_ptr<RegradeOnSave> m_regrade;
    std::optional<int> m_frontPid; // of the last app a tick saw in front, not ours
    QPointer<HistoryWindow> m_historyWindow;
    // The icon theme's tray icon, looked up at the first drawing, and the
    // bundled logo while the start draws the icon.
    mutable std::optional<QIcon> m_themedLogo;
    mutable std::optional<QImage> m_bundledLogo;
    QSystemTrayIcon* m_statusItem = nullptr;
    Popover* m_popover = nullptr;
    QTimer* m_timer = nullptr;
    QWidget* m_demoWindow = nullptr; // also the stand-in while there is no tray
    QWidget* m_retiredWindow = nullptr;
    QMenu* m_trayMenu = nullptr;
    std::shared_future<void> m_catalogDownload;
    QRect m_cursorAnchor;
    bool m_openWhenReady = false;
    std::unique_ptr<gnome::CompanionService> m_shellService;
    QPointer<QWidget> m_keyDialog;
    QObject* m_shortcut = nullptr;
};

} // namespace varnhold::app
