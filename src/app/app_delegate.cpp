#include "app/app_delegate.h"

#include <future>
#include <iostream>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "app/companion_window.h"
#include "app/desktop_scheme.h"
#include "app/global_shortcut.h"
#include "app/grade_feedback.h"
#include "app/history_feedback.h"
#include "app/history_window.h"
#include "app/key_dialog.h"
#include "app/popover.h"
#include "app/qt_main_queue.h"
#include "app/regrade_on_save.h"
#include "app/render_demo.h"
#include "app/tray_activation.h"
#include "build_config.h"
#include "capture/capture.h"
#include "capture/text_format.h"
#include "history/history_store.h"
#include "launcher/catalog_download.h"
#include "launcher/catalog_search.h"
#include "model/companion_model.h"
#include "platform/dbus/appearance.h"
#include "platform/dbus/portal_shortcut.h"
#include "platform/gnome/companion_service.h"
#include "platform/gnome/gnome_session.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/process_names.h"
#include "platform/net/http_loader.h"
#include "platform/net/url.h"
#include "session/session.h"
#include "util/files.h"
#include "util/translate.h"
#include "util/unicode.h"
#include "view/companion_view.h"
#include "view/notice.h"
#include "view/style.h"

namespace varnhold::app {
namespace {

constexpr auto kTrayWait = std::chrono::seconds(5);
constexpr int kTrayWatchMs = 1000;
constexpr int kTrayLostTicks = 3; // a panel that restarts is back within that

} // namespace

// Everything the live model reaches the desktop through. Declared so that
// the model goes first (stopping its flows), then the worker threads are
// joined, and only then what the workers used.
struct AppDelegate::Live {
    platform::SteadyClock steadyClock;
    std::shared_ptr<platform::Clock> clock{std::shared_ptr<platform::Clock>(), &steadyClock};
    std::shared_ptr<platform::HttpClient> http = std::make_shared<net::LazyHttpClient>();
    std::unique_ptr<session::Backend> backend;
    xdg::ProcProcessNames processes;
    capture::Capture capture;
    platform::StopSignal stop; // ends the catalog download at quit
    QtMainQueue main;
    model::ThreadBackground background;
    std::unique_ptr<model::CompanionModel> model;

    Live(catalog::AppCatalog catalog, std::unique_ptr<session::Backend> desktop,
         const StartValues& start)
        : backend(std::move(desktop)),
          capture({backend->capture, backend->pasteboard, steadyClock}) {
        model = std::make_unique<model::CompanionModel>(
            std::move(catalog), start.home,
            model::ModelPlatform{
                backend->front, backend->running, processes, main, background,
                [this](const detection::DetectedApp& app) { return capture.capture(app); }, http,
                clock, start.env, start.liveEnv, config::kBundleID});
    }
    ~Live() {
        stop.requestStop();
        model.reset();
    }
};

AppDelegate::AppDelegate(installer::Installer& installer, StartValues start)
    : m_installer(installer), m_start(std::move(start)) {}

AppDelegate::~AppDelegate() {
    delete m_shortcut;
    m_regrade.reset();
    delete m_historyWindow;
    m_history.reset(); // its answers go to the feedback
    m_feedback.reset();
    delete m_popover;
    delete m_demoWindow;
    delete m_retiredWindow;
    delete m_trayMenu;
}

std::optional<std::string> AppDelegate::reportUrl(const std::string& runId) {
    const std::string text =
        std::string(config::kWebHost) + "/console?run=" + net::percentEncodeSegment(runId);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return text;
}

QIcon AppDelegate::trayIcon(int height) const {
    // The icon theme's symbolic icon when one is installed (the package ships
    // it in hicolor), drawn at the tray's height; else the bundled logo. The
    // theme is asked once: the badge and the spinner draw the icon again often.
    if (!m_themedLogo)
        m_themedLogo = themeMayHaveLogo(QIcon::themeSearchPaths(), QIcon::fallbackSearchPaths())
                           ? QIcon::fromTheme(QString(config::kBundleID) + "-symbolic")
                           : QIcon();
    QImage logo = m_themedLogo->isNull()
                      ? QImage()
                      : m_themedLogo->pixmap(QSize(height * 2, height * 2)).toImage();
    if (logo.isNull()) {
        if (!m_bundledLogo) {
            // Read as PNG outright: finding the format by asking every image
            // plugin would load them all (and the SVG and JPEG libraries).
            QImageReader reader(QString::fromStdString((m_start.resources / "brindo.png").string()),
                                "png");
            reader.setAutoDetectImageFormat(false);
            m_bundledLogo = reader.read();
            // Kept while the start draws it two or three times, not for good:
            // the full-size picture is a quarter of a megabyte.
            QTimer::singleShot(0, qApp, [this] { m_bundledLogo.reset(); });
        }
        logo = *m_bundledLogo;
    }
    if (logo.isNull()) return {};
    QIcon icon;
    for (int scale : {1, 2}) {
        const int h = height * scale;
        const int w = std::max(1, static_cast<int>(logo.width() / std::max(logo.height(), 1) * h));
        QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawImage(QRect(0, 0, w, h), logo);
        p.end();
        icon.addPixmap(QPixmap::fromImage(out));
    }
    return icon;
}

bool AppDelegate::themeMayHaveLogo(const QStringList& themePaths,
                                   const QStringList& fallbackPaths) {
    // The package puts its icons into hicolor: without one of its files there
    // (or an unthemed one in the fallback paths) Qt's lookup finds nothing,
    // and its first lookup costs milliseconds (it reads hicolor's whole index).
    const QString id = QString::fromUtf8(config::kBundleID);
    QStringList themed = {"symbolic/apps/" + id + "-symbolic.svg",
                          "scalable/apps/" + id + "-symbolic.svg", "scalable/apps/" + id + ".svg"};
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        themed << QString("%1x%1/apps/").arg(size) + id + ".png";
    for (const QString& dir : themePaths)
        for (const QString& file : themed)
            if (QFileInfo::exists(dir + "/hicolor/" + file)) return true;
    for (const QString& dir : fallbackPaths)
        for (const QString& name : {id + "-symbolic", id})
            for (const char* ext : {".png", ".svg", ".xpm"})
                if (QFileInfo::exists(dir + "/" + name + ext)) return true;
    return false;
}

std::optional<int> AppDelegate::applicationDidFinishLaunching() {
    followDesktopScheme(m_start, !m_start.renderPath);
    if (m_start.renderPath)
        return renderDemo(launcher::loadCatalog(m_start.catalogPath), *m_start.renderPath, m_start);
    new dbus::AppearanceWatcher([this](unsigned scheme) { restyle(scheme); }, qApp);

    // Outside GNOME nothing of the backend has a say in the tray icon: the
    // icon comes first, the catalog and the desktop's connections after it.
    const bool iconFirst = !m_start.demo && !gnome::isGnomeSession(m_start.liveEnv);
    if (iconFirst) startTray();
    // Handed on, not copied: a copy would leave the original's freed pieces
    // scattered through the heap for good.
    m_live = std::make_unique<Live>(
        launcher::loadCatalog(m_start.catalogPath),
        session::openBackend(session::kindOf(m_start.liveEnv),
                             {m_start.home, config::kBundleID, m_start.liveEnv, &std::cerr}),
        m_start);
    auto& model = *m_live->model;

    if (m_start.demo) {
        model.seedDemo();
        showCompanionWindow(true);
        return std::nullopt;
    }

    wireModel();
    startShellService();
    // The icon before the feedback (its notifications ask the icon theme),
    // the history and the shortcut: none is needed before the event loop runs.
    if (!iconFirst) startTray();
    m_feedback = std::make_unique<GradeFeedback>(
        model, [this](int h) { return trayIcon(h); }, m_start.resources);
    if (m_statusItem) m_feedback->attachTray(m_statusItem);
    startHistory();
    startShortcut();
    if (installOrHandOver()) return 0;
    std::vector<std::string> notes;
    if (m_start.env(kHandedOverVariable) == "kwin")
        notes.push_back(i18n::translate(
            "Wayland", "Varnhold started again as its installed copy, the program KWin lets see "
                       "your windows."));
    showDesktopNote(std::move(notes));
    model.refresh();
    startTimers();
    refreshRemoteCatalog();
    return std::nullopt;
}

bool AppDelegate::installOrHandOver() {
    // A newer build than the copy that starts at login: that copy becomes this one.
    m_installer.refreshLoginCopy();
    if (!m_installer.isInstalled()) m_installer.runInstall(true);
    // KWin shows windows only to the executable its entry names, and decides
    // when a program connects: this one connected too early or is not named.
    if (m_live->backend->windowsWithheld)
        if (auto copy = m_installer.otherEntryExecutable()) {
            std::cerr << "varnhold: KWin shows windows only to " << copy->string()
                      << "; starting that copy in place of this one.\n";
            handOverTo = *copy;
            return true;
        }
    return false;
}

void AppDelegate::wireModel() {
    auto& model = *m_live->model;
    model.onWire = [this] {
        if (m_popover && m_popover->isOpen()) m_popover->dismiss();
        m_installer.runInstall(false);
        showDesktopNote(m_installer.lastNotes());
    };
    model.onGetKey = [this] {
        QDesktopServices::openUrl(QUrl(QString::fromUtf8(config::kConnectURL)));
        showKeyDialog(); // the key comes back from the page by paste
    };
    model.onUninstall = [this] {
        if (m_popover && m_popover->isOpen()) m_popover->dismiss();
        m_installer.runUninstall();
    };
    model.onQuit = [] { QApplication::quit(); };
    model.panelOpen = [this] {
        return (m_popover && m_popover->isOpen()) || (m_demoWindow && m_demoWindow->isVisible());
    };
    model.onOpenReport = [](const std::string& runId) {
        if (auto url = reportUrl(runId))
            QDesktopServices::openUrl(QUrl(QString::fromStdString(*url)));
    };
}

void AppDelegate::startShellService() {
    if (!m_live->backend->startLine.empty()) std::cerr << m_live->backend->startLine << "\n";
    if (auto* bus = m_live->backend->shellBus) {
        // The extension's top-bar button asks for the panel; it hides while a tray host shows ours.
        m_shellService = std::make_unique<gnome::CompanionService>(
            *bus, gnome::CompanionService::Handlers{
                      [this](int x, int y, int w, int h) { openPanelAt(QRect(x, y, w, h)); },
                      [this] {
                          if (m_live) m_live->model->refresh();
                      }});
    }
}

void AppDelegate::startTray() {
    // At login the panel may come up after us: give it a few seconds.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        showStatusItem();
        watchForTray();
    } else {
        auto* wait = new QTimer(qApp);
        auto started = std::chrono::steady_clock::now();
        QObject::connect(wait, &QTimer::timeout, qApp, [this, wait, started] {
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                wait->deleteLater();
                showStatusItem();
                watchForTray();
            } else if (std::chrono::steady_clock::now() - started > kTrayWait) {
                wait->deleteLater();
                if (m_shellService) return; // the extension's button stands in for the tray
                std::cerr << "varnhold: no system tray is available; showing the companion in a "
                             "window instead.\n";
                showStandIn();
                watchForTray();
            }
        });
        wait->start(200);
    }
}

void AppDelegate::startTimers() {
    m_timer = new QTimer(qApp);
    QObject::connect(m_timer, &QTimer::timeout, qApp, [this] {
        if (m_live) m_live->model->refresh();
    });
    m_timer->start(4000);
#ifdef __GLIBC__
    // What was freed (the catalog's text, each agent scan's listings) stays
    // resident in malloc's heaps until handed back: an idle tray gives it
    // back now and then, at a cost of well under a millisecond each time.
    // A scan's listings (hundreds of kB with many processes) go back as soon
    // as its result is in, not up to half a minute later.
    m_live->model->observe([](model::Field f) {
        if (f == model::Field::agents) QTimer::singleShot(0, qApp, [] { ::malloc_trim(0); });
    });
    auto* trim = new QTimer(qApp);
    trim->setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(trim, &QTimer::timeout, qApp, [] { ::malloc_trim(0); });
    trim->start(30000);
#endif
}

void AppDelegate::watchForTray() {
    // The tray host may come late, or quit (a panel restarting, a crash):
    // the interface follows it between the tray and a window of its own.
    auto* watch = new QTimer(qApp);
    QObject::connect(watch, &QTimer::timeout, qApp, [this, missing = 0]() mutable {
        const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
        missing = tray ? 0 : missing + 1;
        if (tray && m_demoWindow) {
            std::cerr << "varnhold: a system tray appeared; moving the companion there.\n";
            // Hidden by us, not closed by the user: no quit. Kept, since its
            // view watches the model for as long as the model lives.
            m_demoWindow->hide();
            m_retiredWindow = m_demoWindow;
            m_demoWindow = nullptr;
            if (!m_statusItem) showStatusItem(); // Qt docks an existing icon again by itself
        } else if (missing == kTrayLostTicks && m_statusItem && !m_demoWindow) {
            std::cerr
                << "varnhold: the system tray went away; showing the companion in a window.\n";
            if (m_popover) m_popover->dismiss();
            showStandIn();
        }
    });
    watch->start(kTrayWatchMs);
}

void AppDelegate::showStandIn() {
    if (!m_retiredWindow) {
        showCompanionWindow(false);
        return;
    }
    m_demoWindow = m_retiredWindow;
    m_retiredWindow = nullptr;
    m_demoWindow->show();
    m_demoWindow->raise();
}

void AppDelegate::showStatusItem() {
    watchTrayActivations();
    m_statusItem = new QSystemTrayIcon(trayIcon(22), qApp);
    m_statusItem->setToolTip(
        QString::fromStdString(i18n::translate("Tray", view::kTrayTooltip.data())));
    // Right-click: the Settings items, so the tray host's own menu is not all there is.
    m_trayMenu = new QMenu;
    m_trayMenu->addAction(QCoreApplication::translate("Settings", "Get a free &key…"), qApp,
                          [this] { m_live->model->onGetKey(); });
    m_trayMenu->addAction(QCoreApplication::translate("Settings", "&Enter key…"), qApp,
                          [this] { showKeyDialog(); });
    if (loginItem.enabled && loginItem.setEnabled) {
        QAction* login =
            m_trayMenu->addAction(QCoreApplication::translate("Settings", "Start at &login"));
        login->setObjectName("startAtLogin");
        login->setCheckable(true);
        // Changed outside meanwhile (another copy, the desktop's settings): looked at each time.
        QObject::connect(m_trayMenu, &QMenu::aboutToShow, login,
                         [this, login] { login->setChecked(loginItem.enabled()); });
        QObject::connect(login, &QAction::triggered, qApp, [this](bool on) { setLogin(on); });
    }
    m_trayMenu->addAction(QCoreApplication::translate("Settings", "&Uninstall Varnhold…"), qApp,
                          [this] { m_live->model->onUninstall(); });
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(QCoreApplication::translate("Settings", "&Quit"), qApp,
                          [this] { m_live->model->onQuit(); });
    m_statusItem->setContextMenu(m_trayMenu);
    QObject::connect(m_statusItem, &QSystemTrayIcon::activated, qApp,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger &&
                             reason != QSystemTrayIcon::DoubleClick)
                             return;
                         // A tray without geometry (D-Bus): open where its host says the
                         // click was. The cursor may be stale there (XWayland over native
                         // surfaces), so without a point: the corner by the desktop's panel.
                         const auto point = recentActivationPoint();
                         m_cursorAnchor = point ? QRect(*point, QSize(1, 1)) : fallbackAnchor();
                         togglePopover();
                     });
    m_statusItem->show();
    // Drawn again at the tray's own height once it says what that is.
    if (const QRect slot = m_statusItem->geometry(); slot.height() > 0)
        m_statusItem->setIcon(trayIcon(slot.height()));
    if (m_feedback) m_feedback->attachTray(m_statusItem); // else once it is made
    if (m_openWhenReady) openPanel();
}

void AppDelegate::makePopover() {
    m_popover = new Popover(*m_live->model, compositingActive(), places(),
                            m_start.env("SWAYSOCK").value_or(""));
    wireSettings(m_popover->view());
    // A window under the panel is read on the capture's worker; the panel
    // steps aside on the GUI thread meanwhile (waited for, with a limit).
    m_live->backend->capture.setOwnWindowsAside(
        [popover = QPointer<Popover>(m_popover)](bool aside) {
            auto done = std::make_shared<std::promise<void>>();
            auto future = done->get_future();
            QMetaObject::invokeMethod(
                qApp,
                [popover, aside, done] {
                    if (popover) popover->setAside(aside);
                    done->set_value();
                },
                Qt::QueuedConnection);
            future.wait_for(std::chrono::seconds(2));
        });
}

void AppDelegate::openPanel() {
    if (m_demoWindow) {
        m_demoWindow->show();
        m_demoWindow->raise();
        m_demoWindow->activateWindow();
        return;
    }
    if (!m_statusItem && m_shellService) {
        // The extension's top-bar button stands in for the tray: open beside it.
        if (!m_popover) makePopover();
        if (m_popover->isVisible()) {
            m_popover->raise();
            m_popover->activateWindow();
            return;
        }
        QRect anchor = fallbackAnchor();
        if (auto* bus = m_live->backend->shellBus)
            if (auto b = bus->topBarButton()) anchor = QRect((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
        m_live->model->refreshForPanel();
        m_popover->view()->update();
        m_popover->showAt(anchor);
        return;
    }
    if (!m_statusItem) {
        m_openWhenReady = true; // still waiting for a tray
        return;
    }
    m_openWhenReady = false;
    if (!m_popover) makePopover();
    if (m_popover->isOpen()) {
        m_popover->raise();
        m_popover->activateWindow();
        return;
    }
    m_live->model->refreshForPanel();
    m_popover->view()->update();
    const QRect icon = m_statusItem->geometry();
    m_popover->showAt(icon.isValid() && !icon.isEmpty() ? icon : fallbackAnchor());
}

QRect AppDelegate::fallbackAnchor() const {
    // The corner at the end of the desktop panel's edge, where trays sit.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QRect all = screen->geometry(), free = screen->availableGeometry();
    const int top = free.top() - all.top(), bottom = all.bottom() - free.bottom();
    const int left = free.left() - all.left(), right = all.right() - free.right();
    if (bottom > top && bottom >= left && bottom >= right)
        return QRect(free.right(), free.bottom(), 1, 1);
    if (left > top && left >= right) return QRect(free.left(), free.bottom(), 1, 1);
    if (right > top) return QRect(free.right(), free.bottom(), 1, 1);
    return QRect(free.right(), free.top(), 1, 1);
}

void AppDelegate::setLogin(bool on) {
    if (!loginItem.setEnabled(on))
        QMessageBox::warning(
            nullptr, QCoreApplication::translate("Settings", "Start at login"),
            on ? QCoreApplication::translate(
                     "Settings", "Couldn't add Varnhold to the programs that start at login.")
               : QCoreApplication::translate("Settings",
                                             "Couldn't stop Varnhold from starting at login."));
}

void AppDelegate::startHistory() {
    // The app a tick found in front, while it is in front: the panel comes
    // up over it later, and its document is still the one meant.
    m_live->model->observe([this](model::Field f) {
        if (f != model::Field::detected || !m_live) return;
        m_frontPid = m_live->model->detectedPid();
    });
    const auto data = m_start.liveEnv("XDG_DATA_HOME");
    m_history = std::make_unique<HistoryFeedback>(
        *m_live->model, history::defaultPath(data ? data->c_str() : nullptr, m_start.home),
        m_live->background, m_live->main);
    m_history->documentInFront = [this]() -> std::optional<std::string> {
        if (!m_frontPid) return std::nullopt;
        const auto file = documentOfProcess(*m_frontPid);
        if (!file) return std::nullopt;
        return file->filename().string(); // its name only: where it lives is none of the history's
    };
    m_history->onChanged = [this](const view::HistoryView& shown) {
        if (m_popover) m_popover->view()->setHistory(shown);
        if (auto* window = dynamic_cast<CompanionWindow*>(m_demoWindow))
            window->view()->setHistory(shown);
    };
    // A save during a grade is graded once the grade is over.
    m_live->model->observe([this](model::Field f) {
        if (f != model::Field::grading) return;
        QTimer::singleShot(0, qApp, [this] {
            if (m_regrade && m_live && !m_live->model->grading()) m_regrade->flowEnded();
        });
    });
    m_feedback->annotate = [this](const model::CompanionModel::FlowEnd& end,
                                  std::function<void(std::optional<std::string>)> told) {
        m_history->remember(end, std::move(told));
    };
}

void AppDelegate::showHistory() {
    if (!m_history) return;
    if (!m_historyWindow) {
        m_historyWindow = new HistoryWindow;
        m_historyWindow->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_historyWindow->QWidget::show();
    m_historyWindow->raise();
    m_historyWindow->activateWindow();
    m_history->recent(200, [window = m_historyWindow](const history::Recorder::Outcome& out) {
        if (window) window->show(out.trend, out.problem);
    });
}

std::optional<AppDelegate::RegradeTarget> AppDelegate::regradeTarget() {
    const auto& app = m_live->model->detected().app;
    if (!app) return std::nullopt;
    const std::string& m = app->primaryModality;
    // Only work that is text can be read from its file as it was graded.
    if (app->capture != "selection" && m != "text" && m != "document" && m != "code")
        return std::nullopt;
    if (!m_frontPid) return std::nullopt;
    auto file = documentOfProcess(*m_frontPid);
    if (!file) return std::nullopt;
    return RegradeTarget{*file, *m_frontPid, m};
}

void AppDelegate::setRegradeOnSave(bool on) {
    if (!on) {
        if (m_regrade) m_regrade->turnOff();
        return;
    }
    auto target = regradeTarget();
    if (!target || m_regrade) return;
    auto& model = *m_live->model;
    m_regrade = std::make_unique<RegradeOnSave>(
        target->file,
        RegradeOnSave::Hooks{
            [&model] { return model.grading(); },
            [this, modality = target->modality](const std::filesystem::path& file) {
                auto text = files::readFile(file, 16u << 20);
                if (!text || !text::isValidUtf8(*text) || !m_live) return;
                const auto format = capture::textFormatFor(modality);
                capture::ArtifactPart part{format.mimeType, std::move(*text), std::nullopt,
                                           file.stem().string() + "." + format.extension};
                m_live->model->regrade(
                    capture::CaptureResult{{std::move(part)}, modality, true, std::nullopt});
            },
            [pid = target->pid] { return processRuns(pid); },
            [this](RegradeOnSave::Stop) {
                // Called from inside it: it goes once its call is over.
                if (m_regrade) m_regrade.release()->deleteLater();
            }});
}

void AppDelegate::wireSettings(view::CompanionView* view) {
    if (m_history) view->setHistory(m_history->shown());
    view->onShowHistory = [this] { showHistory(); };
    view->regradeOnSave = [this]() -> std::optional<bool> {
        if (m_regrade && m_regrade->active()) return true;
        if (!m_live || !regradeTarget()) return std::nullopt;
        return false;
    };
    view->setRegradeOnSave = [this](bool on) { setRegradeOnSave(on); };
    view->onEnterKey = [this] { showKeyDialog(); };
    if (loginItem.enabled && loginItem.setEnabled) {
        view->startsAtLogin = loginItem.enabled;
        view->setStartAtLogin = [this](bool on) { setLogin(on); };
    }
}

void AppDelegate::restyle(unsigned colorScheme) {
    followDesktopScheme(m_start, true, colorScheme);
    if (m_popover) {
        m_popover->view()->restyle();
        m_popover->update();
    }
    if (m_demoWindow) {
        QPalette pal = m_demoWindow->palette();
        pal.setColor(QPalette::Window, view::style::panel());
        m_demoWindow->setPalette(pal);
        if (auto* w = dynamic_cast<CompanionWindow*>(m_demoWindow)) w->view()->restyle();
    }
}

void AppDelegate::startShortcut() {
    const auto text = gradeShortcutText(m_start.env("VARNHOLD_GRADE_SHORTCUT"));
    if (!text) return; // turned off
    const auto combo = parseShortcut(*text);
    if (!combo) {
        std::cerr
            << "varnhold: VARNHOLD_GRADE_SHORTCUT \"" << *text
            << "\" is not a shortcut Varnhold can use (for example Ctrl+Alt+G); none is set.\n";
        return;
    }
    const bool wayland = m_start.env("XDG_SESSION_TYPE") == "wayland" ||
                         !m_start.env("WAYLAND_DISPLAY").value_or("").empty();
    if (wayland && dbus::PortalShortcut::available()) {
        // The desktop owns the keys under Wayland: ask it for them.
        auto* portal = new dbus::PortalShortcut(
            "grade",
            QCoreApplication::translate("Settings",
                                        "Grade this: grade the work in the app in front"),
            QString::fromStdString(portalTrigger(*combo)), [this] { gradeFromShortcut(); }, qApp);
        if (portal->start()) {
            m_shortcut = portal;
            return;
        }
        delete portal;
    }
    if (wayland)
        std::cerr << "varnhold: this Wayland desktop offers no global shortcuts to programs; "
                  << *text << " works only while an X11 window is in front.\n";
    auto* shortcut = new GlobalShortcut(
        *combo, [this] { gradeFromShortcut(); }, qApp);
    std::string whyNot;
    if (!shortcut->grab(&whyNot)) {
        std::cerr << "varnhold: the shortcut " << *text
                  << " for \"Grade this\" is not available: " << whyNot << ".\n";
        delete shortcut;
        return;
    }
    m_shortcut = shortcut;
}

void AppDelegate::gradeFromShortcut() {
    if (!m_live) return;
    auto& model = *m_live->model;
    model.refresh(); // the app in front now, not the one of the last tick
    if (auto refusal = view::shortcutRefusal(model)) {
        m_feedback->tell(*refusal);
        return;
    }
    model.grade();
}

void AppDelegate::showKeyDialog() {
    if (!m_live) return;
    if (m_keyDialog) {
        m_keyDialog->raise();
        m_keyDialog->activateWindow();
        return;
    }
    const bool envKey = m_start.env("BRINDO_API_KEY").value_or("").size() > 0;
    auto* dialog = new KeyDialog(m_start.brindoHome, envKey);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->onSaved = [this] {
        if (m_live) m_live->model->refresh(); // the dot turns green now, not at the next tick
    };
    // Modal, so the panel stays open beneath it and shows the green dot after.
    dialog->setWindowModality(Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, qApp, [this] {
        if (m_popover && m_popover->isOpen()) m_popover->activateWindow();
    });
    m_keyDialog = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void AppDelegate::togglePopover() {
    if (!m_statusItem) return;
    // Made at the first opening: a tray that is never opened keeps neither
    // the panel's widgets nor its fonts in memory.
    if (!m_popover) makePopover();
    const bool justClosed = m_popover->consumeJustClosed(); // this very click took its focus away
    if (m_popover->isOpen()) {
        m_popover->dismiss();
        return;
    }
    if (justClosed) return;
    m_live->model->refreshForPanel();
    m_popover->view()->update(); // open on the fresh state, not on the next event-loop turn
    const QRect icon = m_statusItem->geometry();
    m_popover->showAt(icon.isValid() && !icon.isEmpty() ? icon : m_cursorAnchor);
}

void AppDelegate::showDesktopNote(std::vector<std::string> lines) {
    if (!m_live) return;
    // Only while the GNOME Shell extension is wanted and silent.
    if (auto note = m_live->backend->desktopNote()) {
        std::cerr << "varnhold: " << *note << "\n";
        lines.push_back(*note);
    }
    if (lines.empty()) return;
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    m_live->model->showNote(std::move(text));
}

void AppDelegate::openPanelAt(const QRect& anchor) {
    if (!m_live) return;
    if (!m_popover) makePopover();
    const bool justClosed = m_popover->consumeJustClosed();
    if (m_popover->isOpen()) {
        m_popover->dismiss();
        return;
    }
    if (justClosed) return;
    m_live->model->refreshForPanel();
    m_popover->view()->update();
    m_popover->showAt(anchor);
}

void AppDelegate::showCompanionWindow(bool demo) {
    auto* window =
        new CompanionWindow(*m_live->model, demo ? QString() : QString(kNoTrayReason), places());
    if (!demo) {
        // The stand-in for the tray is the whole interface: closing it ends the program.
        window->onClosed = [] { QApplication::quit(); };
        // ... and it has the same Settings.
        wireSettings(window->view());
    }
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    if (demo) window->view()->setHistory(demoHistory());
    if (demo)
        std::cout << "WINDOW_ID=" << window->winId() << std::endl; // flushed: the process lives on
    m_demoWindow = window;
}

void AppDelegate::refreshRemoteCatalog() {
    auto done = std::make_shared<std::promise<void>>();
    m_catalogDownload = done->get_future().share();
    m_live->background.run([stop = &m_live->stop, done] {
        launcher::refreshRemoteCatalogInChild("/proc/self/exe", stop);
        done->set_value();
    });
}

void AppDelegate::stopWriting() {
    if (m_timer) m_timer->stop();
    // Every cache of the process, the panel's icons among them.
    xdg::DesktopEntryCache::stopDiskWrites();
    if (!m_live) return;
    m_live->model->stop();
    // The download's process is ended, and waited for: it writes into the cache folder.
    m_live->stop.requestStop();
    if (m_catalogDownload.valid()) m_catalogDownload.wait_for(std::chrono::seconds(5));
}

} // namespace varnhold::app
