#include <cstdlib>
#include <iostream>

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <unistd.h>

#include "app/app_delegate.h"
#include "app/qt_alerts.h"
#include "build_config.h"
#include "installer/kit_installer.h"
#include "launcher/catalog_search.h"
#include "view/style.h"
#include "launcher/detect_probe.h"
#include "launcher/grade_command.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/clock.h"
#include "platform/net/curl_http_client.h"
#include "platform/x11/process_names.h"
#include "platform/x11/x11_desktop.h"
#include "selftest/self_test.h"

namespace {

using namespace varnhold;

constexpr const char* kUsage =
    "Usage: varnhold [MODE] [--catalog <path>]\n"
    "\n"
    "Without a mode, runs the tray companion.\n"
    "\n"
    "Modes:\n"
    "  --selftest          run the built-in checks and exit with their result\n"
    "  --detect            print one JSON line describing what the companion sees now\n"
    "  --render <png>      draw the demo popover into a PNG file\n"
    "  --demo              show the demo popover in a window\n"
    "  --grade <file>      grade one file through the eval API, print one JSON line\n"
    "  --version           print the version\n"
    "  --help              print this help\n"
    "\n"
    "Options:\n"
    "  --catalog <path>    read the app catalog from <path> first\n";

int runApplication(int argc, char** argv) {
    if (launcher::argValue("--render")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // a render needs no display
    } else {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            std::cerr << "varnhold: no X display (DISPLAY is not set); the companion needs an X11 "
                         "or XWayland session.\n";
            return 1;
        }
        // On Wayland only XWayland lets us see and reach other apps.
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Varnhold Companion");
    QApplication::setDesktopFileName(launcher::kBundleID);
    QApplication::setQuitOnLastWindowClosed(false);
    view::style::install();
    app::QtAlerts alerts;
    installer::KitInstaller installer({launcher::home(), launcher::resourceDir(),
                                       launcher::executableDir().parent_path(), launcher::kBundleID,
                                       config::kConnectURL, launcher::kNoPersist(), launcher::kNoOpen(),
                                       launcher::hasPython3, launcher::sh,
                                       [](const std::string& url) {
                                           QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
                                       },
                                       [] { QApplication::quit(); }, alerts});
    app::AppDelegate delegate(installer);
    if (auto status = delegate.applicationDidFinishLaunching()) return *status;
    QApplication::exec();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    launcher::setArgs(argc, argv);
    const auto& args = launcher::args();

    if (launcher::hasFlag(args, "--help") || launcher::hasFlag(args, "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (launcher::hasFlag(args, "--version")) {
        std::cout << "varnhold " << launcher::kVersion << '\n';
        return 0;
    }
    if (launcher::hasFlag(args, "--selftest")) {
        auto catalog = launcher::loadCatalog(launcher::argValue("--catalog"));
        return selftest::SelfTest::run(catalog, std::cout);
    }
    if (launcher::hasFlag(args, "--detect")) {
        auto catalog = launcher::loadCatalog(launcher::argValue("--catalog"));
        x11::X11Desktop desktop(launcher::home(), launcher::kBundleID);
        x11::ProcProcessNames processes;
        launcher::runDetect(catalog, desktop, desktop, processes, launcher::home(), std::cout);
        return 0;
    }
    if (launcher::hasFlag(args, "--grade")) {
        net::CurlHttpClient http;
        platform::SteadyClock clock;
        const auto env = platform::liveEnvironment();
        return launcher::runGradeCommand(
            args, {env, launcher::home(), http, clock, std::cout, std::cerr, ::isatty(2) == 1});
    }
    return runApplication(argc, argv);
}
