// The desktop part of varnhold: the tray companion, --demo and --render.
// Loaded by the executable only for those modes.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include "app/app_delegate.h"
#include "app/qt_alerts.h"
#include "app/single_instance.h"
#include "app/translations.h"
#include "build_config.h"
#include "installer/gnome_extension.h"
#include "installer/kit_installer.h"
#include "launcher/display_check.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/gnome/gnome_session.h"
#include "util/files.h"
#include "view/style.h"

extern "C" __attribute__((visibility("default"))) int varnhold_run_gui(int argc, char** argv) {
    using namespace varnhold;
    launcher::setArgs(argc, argv); // this module keeps its own copy of the process values
    if (launcher::argValue("--render")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // a render needs no display
    } else {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            std::cerr << "varnhold: no X display (DISPLAY is not set); the companion needs an X11 "
                         "or XWayland session.\n";
            return 1;
        }
        // Qt would abort with advice to reinstall; nothing of the tray may run first.
        if (auto dead = launcher::deadDisplay()) {
            launcher::sayDisplayCannotOpen(*dead);
            return 1;
        }
        // On Wayland only XWayland lets us see and reach other apps.
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Varnhold Companion");
    QApplication::setDesktopFileName(launcher::kBundleID);
    QApplication::setQuitOnLastWindowClosed(false);
    const app::Translations translations([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    });
    view::style::install();
    // One tray icon per session: a second start opens the running one's panel.
    std::unique_ptr<app::SingleInstance> instance;
    if (!launcher::hasFlag(launcher::args(), "--demo") && !launcher::argValue("--render")) {
        const auto& env = launcher::kEnv();
        const auto it = env.find("XDG_RUNTIME_DIR");
        const auto runtime = it == env.end() ? std::nullopt : std::optional(it->second);
        if (auto dir = files::privateDirectory(runtime)) {
            const char* display = std::getenv("DISPLAY");
            instance = std::make_unique<app::SingleInstance>(*dir, display ? display : "");
            switch (instance->claim()) {
            case app::SingleInstance::Role::primary:
                break;
            case app::SingleInstance::Role::handedOver:
                return 0;
            case app::SingleInstance::Role::busy:
                std::cerr << "varnhold: " << instance->error() << ".\n";
                return 1;
            case app::SingleInstance::Role::unguarded:
                std::cerr << "varnhold: WARNING — " << instance->error()
                          << "; not checking for a running companion.\n";
                break;
            }
        }
    }
    app::QtAlerts alerts;
    // The delegate comes after the installer it is handed; it stops our writers for the uninstall.
    app::AppDelegate* running = nullptr;
    installer::KitInstaller installer(
        {launcher::home(), launcher::resourceDir(), launcher::executableDir().parent_path(),
         launcher::kBundleID, config::kConnectURL, launcher::kNoPersist(), launcher::kNoOpen(),
         launcher::hasPython3, launcher::sh,
         [](const std::string& url) {
             QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
         },
         [] { QApplication::quit(); }, alerts, platform::liveEnvironment(),
         [](bool install) {
             installer::liveGnomeExtension(launcher::home(), launcher::resourceDir(), install,
                                           gnome::setExtensionEnabled);
         },
         [] { installer::liveGnomeExtensionRefresh(launcher::home(), launcher::resourceDir()); },
         [&running] {
             if (running) running->stopWriting();
         }});
    app::AppDelegate delegate(installer);
    running = &delegate;
    delegate.loginItem = {[&installer] { return installer.startsAtLogin(); },
                          [&installer](bool on) { return installer.setStartAtLogin(on); }};
    if (instance) instance->onOpenRequest = [&delegate] { delegate.openPanel(); };
    if (auto status = delegate.applicationDidFinishLaunching()) {
        if (delegate.handOverTo) {
            instance.reset(); // the copy claims the session for itself
            // KWin's service cache looks for changed entries at most every
            // 1.5 s: a copy that connects sooner is not found in it.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            QStringList arguments;
            for (std::size_t i = 1; i < launcher::args().size(); ++i)
                arguments << QString::fromStdString(launcher::args()[i]);
            ::setenv(app::kHandedOverVariable, "kwin", 1);
            if (!QProcess::startDetached(QString::fromStdString(delegate.handOverTo->string()),
                                         arguments)) {
                std::cerr << "varnhold: could not start " << delegate.handOverTo->string() << ".\n";
                return 1;
            }
        }
        return *status;
    }
    QApplication::exec();
    return 0;
}
