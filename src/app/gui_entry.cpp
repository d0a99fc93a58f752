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

namespace {

using namespace varnhold;

// The command line and the environment, read here once; the rest of the
// desktop part is handed what it needs of them.
app::StartValues readStart(int argc, char** argv) {
    launcher::setArgs(argc, argv); // this module keeps its own copy of the process values
    (void)launcher::kEnv();        // taken now, before Qt's variables are set below
    const auto& args = launcher::args();
    return {[](const std::string& name) -> std::optional<std::string> {
                const auto& env = launcher::kEnv();
                const auto it = env.find(name);
                return it == env.end() ? std::nullopt : std::optional(it->second);
            },
            platform::liveEnvironment(),
            launcher::home(),
            launcher::resourceDir(),
            launcher::brindoHome(),
            launcher::argValue(args, "--catalog"),
            launcher::argValue(args, "--render"),
            launcher::hasFlag(args, "--demo"),
            std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())};
}

} // namespace

extern "C" __attribute__((visibility("default"))) int varnhold_run_gui(int argc, char** argv) {
    const app::StartValues start = readStart(argc, argv);
    const auto display = start.env("DISPLAY").value_or("");
    if (start.renderPath) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // a render needs no display
    } else {
        if (display.empty()) {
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
    QApplication::setDesktopFileName(config::kBundleID);
    QApplication::setQuitOnLastWindowClosed(false);
    const app::Translations translations(
        [&start](const char* name) { return start.env(std::string(name)); });
    view::style::install();
    // One tray icon per session: a second start opens the running one's panel.
    std::unique_ptr<app::SingleInstance> instance;
    if (!start.demo && !start.renderPath) {
        if (auto dir = files::privateDirectory(start.env("XDG_RUNTIME_DIR"))) {
            instance = std::make_unique<app::SingleInstance>(*dir, display);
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
        {start.home, start.resources, launcher::executableDir().parent_path(), config::kBundleID,
         config::kConnectURL, start.env("BRINDO_APP_NO_PERSIST").has_value(),
         start.env("BRINDO_APP_NO_OPEN").has_value(), launcher::hasPython3, launcher::sh,
         [](const std::string& url) {
             QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
         },
         [] { QApplication::quit(); }, alerts, start.liveEnv,
         [&start](bool install) {
             installer::liveGnomeExtension(start.home, start.resources, install,
                                           gnome::setExtensionEnabled);
         },
         [&start] { installer::liveGnomeExtensionRefresh(start.home, start.resources); },
         [&running] {
             if (running) running->stopWriting();
         }});
    app::AppDelegate delegate(installer, start);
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
            for (const auto& argument : start.arguments)
                arguments << QString::fromStdString(argument);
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
