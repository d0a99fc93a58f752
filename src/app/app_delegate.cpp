#include "app/app_delegate.h"

#include <iostream>

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/catalog_download.h"
#include "app/popover.h"
#include "app/qt_main_queue.h"
#include "app/render_demo.h"
#include "build_config.h"
#include "capture/capture.h"
#include "launcher/catalog_search.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "model/companion_model.h"
#include "platform/net/http_loader.h"
#include "platform/net/url.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/process_names.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_selection.h"
#include "util/files.h"
#include "view/companion_view.h"
#include "view/style.h"

namespace varnhold::app {
namespace {

constexpr auto kTrayWait = std::chrono::seconds(5);

std::optional<std::string> startEnv(const std::string& name) {
    const auto& env = launcher::kEnv();
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
}

} // namespace

// Everything the live model reaches the desktop through. Declared so that
// the model goes first (stopping its flows), then the worker threads are
// joined, and only then what the workers used.
struct AppDelegate::Live {
    platform::SteadyClock steadyClock;
    std::shared_ptr<platform::Clock> clock{std::shared_ptr<platform::Clock>(), &steadyClock};
    std::shared_ptr<platform::HttpClient> http = std::make_shared<net::LazyHttpClient>();
    x11::X11Desktop desktop{launcher::home(), config::kBundleID};
    std::unique_ptr<x11::X11Desktop> workerDesktop = desktop.sibling(); // the agent scan's, on a worker
    x11::ProcProcessNames processes;
    x11::X11CaptureDesktop captureDesktop{launcher::home(), config::kBundleID};
    x11::X11SelectionReader selections;
    qt::QtPasteboard pasteboard{[this](bool primary) {
        return selections.read(primary ? x11::X11SelectionReader::Which::primary
                                       : x11::X11SelectionReader::Which::clipboard);
    }};
    capture::Capture capture{{captureDesktop, pasteboard, steadyClock,
                              [] { return files::privateDirectory(startEnv("XDG_RUNTIME_DIR")); }}};
    platform::StopSignal stop; // ends the catalog download at quit
    QtMainQueue main;
    model::ThreadBackground background;
    std::unique_ptr<model::CompanionModel> model;

    explicit Live(const catalog::AppCatalog& catalog) {
        model = std::make_unique<model::CompanionModel>(
            catalog, launcher::home(),
            model::ModelPlatform{desktop, *workerDesktop, processes, main, background,
                                 [this](const detection::DetectedApp& app) { return capture.capture(app); },
                                 http, clock,
                                 startEnv,
                                 platform::liveEnvironment(), config::kBundleID});
    }
    ~Live() {
        stop.requestStop();
        model.reset();
    }
};

AppDelegate::AppDelegate(installer::Installer& installer) : m_installer(installer) {}

AppDelegate::~AppDelegate() {
    delete m_popover;
    delete m_demoWindow;
}

std::optional<std::string> AppDelegate::reportUrl(const std::string& runId) {
    const std::string text = std::string(config::kWebHost) + "/console?run=" + net::percentEncodeSegment(runId);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return text;
}

QIcon AppDelegate::trayIcon(int height) {
    const QImage logo(QString::fromStdString((launcher::resourceDir() / "brindo.png").string()));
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

std::optional<int> AppDelegate::applicationDidFinishLaunching() {
    const auto catalog = launcher::loadCatalog(launcher::argValue("--catalog"));
    if (auto path = launcher::argValue("--render")) return renderDemo(catalog, *path);

    m_live = std::make_unique<Live>(catalog);
    auto& model = *m_live->model;

    if (launcher::hasFlag(launcher::args(), "--demo")) {
        model.seedDemo();
        showCompanionWindow(true);
        return std::nullopt;
    }

    model.onWire = [this] {
        if (m_popover && m_popover->isVisible()) m_popover->dismiss();
        m_installer.runInstall(false);
    };
    model.onGetKey = [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(config::kConnectURL))); };
    model.onUninstall = [this] {
        if (m_popover && m_popover->isVisible()) m_popover->dismiss();
        m_installer.runUninstall();
    };
    model.onQuit = [] { QApplication::quit(); };
    model.panelOpen = [this] {
        return (m_popover && m_popover->isVisible()) || (m_demoWindow && m_demoWindow->isVisible());
    };
    model.onOpenReport = [](const std::string& runId) {
        if (auto url = reportUrl(runId)) QDesktopServices::openUrl(QUrl(QString::fromStdString(*url)));
    };

    // At login the panel may come up after us: give it a few seconds.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        showStatusItem();
    } else {
        auto* wait = new QTimer(qApp);
        auto started = std::chrono::steady_clock::now();
        QObject::connect(wait, &QTimer::timeout, qApp, [this, wait, started] {
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                wait->deleteLater();
                showStatusItem();
            } else if (std::chrono::steady_clock::now() - started > kTrayWait) {
                wait->deleteLater();
                std::cerr << "varnhold: no system tray is available; showing the companion in a "
                             "window instead.\n";
                showCompanionWindow(false);
            }
        });
        wait->start(200);
    }

    if (!m_installer.isInstalled()) m_installer.runInstall(true);
    model.refresh();
    m_timer = new QTimer(qApp);
    QObject::connect(m_timer, &QTimer::timeout, qApp, [this] {
        if (m_live) m_live->model->refresh();
    });
    m_timer->start(4000);
    refreshRemoteCatalog();
    return std::nullopt;
}

void AppDelegate::showStatusItem() {
    m_statusItem = new QSystemTrayIcon(trayIcon(22), qApp);
    m_statusItem->setToolTip("Varnhold — grade your work in any app");
    QObject::connect(m_statusItem, &QSystemTrayIcon::activated, qApp,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
                             return;
                         // A tray without geometry (D-Bus): open where the click was.
                         m_cursorAnchor = QRect(QCursor::pos(), QSize(1, 1));
                         togglePopover();
                     });
    m_statusItem->show();
    // Drawn again at the tray's own height once it says what that is.
    if (const QRect slot = m_statusItem->geometry(); slot.height() > 0) m_statusItem->setIcon(trayIcon(slot.height()));
}

void AppDelegate::togglePopover() {
    if (!m_statusItem) return;
    // Made at the first opening: a tray that is never opened keeps neither
    // the panel's widgets nor its fonts in memory.
    if (!m_popover) m_popover = new Popover(*m_live->model, compositingActive());
    const bool justClosed = m_popover->consumeJustClosed(); // this very click took its focus away
    if (m_popover->isVisible()) {
        m_popover->dismiss();
        return;
    }
    if (justClosed) return;
    m_live->model->refreshForPanel();
    m_popover->view()->update(); // open on the fresh state, not on the next event-loop turn
    const QRect icon = m_statusItem->geometry();
    m_popover->showAt(icon.isValid() && !icon.isEmpty() ? icon : m_cursorAnchor);
}

void AppDelegate::showCompanionWindow(bool demo) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle("Varnhold Companion");
    window->setAttribute(Qt::WA_StyledBackground);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, view::style::panel());
    window->setPalette(pal);
    window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new view::CompanionView(*m_live->model, window), 0, Qt::AlignTop);
    layout->addStretch(1);
    window->resize(view::CompanionView::kWidth, 560);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    if (demo) std::cout << "WINDOW_ID=" << window->winId() << std::endl; // flushed: the process lives on
    m_demoWindow = window;
}

void AppDelegate::refreshRemoteCatalog() {
    m_live->background.run([stop = &m_live->stop] {
        app::refreshRemoteCatalogInChild("/proc/self/exe", stop);
    });
}

} // namespace varnhold::app
