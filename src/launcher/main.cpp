#include <cstdlib>
#include <dlfcn.h>
#include <iostream>

#include <unistd.h>

#include "app/catalog_download.h"
#include "build_config.h"
#include "launcher/catalog_search.h"
#include "launcher/detect_probe.h"
#include "launcher/grade_command.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/clock.h"
#include "platform/net/http_loader.h"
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

// The desktop part (Qt) lives in a module of its own, loaded only for the
// tray, --demo and --render: the one-shot modes then start without loading
// Qt at all.
int runApplication(int argc, char** argv) {
    const auto module = launcher::executableDir().parent_path() / "lib/varnhold/libvarnhold_gui.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "varnhold: cannot load the desktop part: " << ::dlerror() << "\n";
        return 1;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "varnhold_run_gui"));
    if (!entry) {
        std::cerr << "varnhold: " << module.string() << " is not the desktop part of this program\n";
        return 1;
    }
    return entry(argc, argv);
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
        net::LazyHttpClient http;
        platform::SteadyClock clock;
        const auto env = platform::liveEnvironment();
        return launcher::runGradeCommand(
            args, {env, launcher::home(), http, clock, std::cout, std::cerr, ::isatty(2) == 1});
    }
    if (launcher::hasFlag(args, app::kFetchCatalogFlag)) {
        // The tray's catalog download, in a process of its own (the tray keeps HTTP unloaded).
        net::LazyHttpClient http;
        app::refreshRemoteCatalog(http, config::kCatalogURL, launcher::brindoHome(), nullptr);
        return 0;
    }
    return runApplication(argc, argv);
}
