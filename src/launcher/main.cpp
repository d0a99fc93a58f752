#include <cstdlib>
#include <dlfcn.h>
#include <iostream>
#include <string>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "build_config.h"
#include "history/history_store.h"
#include "launcher/catalog_download.h"
#include "launcher/catalog_search.h"
#include "launcher/detect_probe.h"
#include "launcher/grade_command.h"
#include "launcher/history_command.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/clock.h"
#include "platform/net/http_loader.h"
#include "selftest/self_test.h"
#include "session/session.h"
#include "util/modules.h"

namespace {

using namespace varnhold;

constexpr const char* kUsage =
    "Usage: varnhold [MODE] [--catalog <path>]\n"
    "\n"
    "Without a mode, runs the tray companion. Arguments other than these are\n"
    "ignored, as is an option without its value.\n"
    "\n"
    "Modes:\n"
    "  --selftest          run the built-in checks and exit with their result\n"
    "  --detect            print one JSON line describing what the companion sees now\n"
    "  --render <png>      draw the demo popover into a PNG file\n"
    "  --demo              show the demo popover in a window\n"
    "  --grade <file>      grade one file through the eval API, print one JSON line\n"
    "  --history           print the verdicts of past grades (a table at a terminal,\n"
    "                      JSON lines otherwise)\n"
    "  --version           print the version\n"
    "  --help, -h          print this help\n"
    "\n"
    "Options:\n"
    "  --catalog <path>    read the app catalog from <path> first (any mode)\n"
    "  --modality <name>   with --grade: the kind of work (text, code, document,\n"
    "                      spreadsheet, image, ...); guessed from the file otherwise\n"
    "  --intent <text>     with --grade: what the work should achieve\n"
    "  --watch             with --grade: iterate on every save of the file, one JSON\n"
    "                      line per verdict, until Ctrl+C or the file is removed\n"
    "  --app <id>          with --history: only the verdicts of this app\n"
    "  --limit <n>         with --history: the newest n verdicts (default 50)\n"
    "  --json              with --history: JSON lines at a terminal too\n"
    "  --csv <file>        with --history: write the verdicts to a CSV file instead\n"
    "\n"
    "Environment:\n"
    "  BRINDO_API_KEY         the eval API key (else the file ~/.brindo/key)\n"
    "  BRINDO_API_BASE        the eval API's base address\n"
    "  BRINDO_POLICY_ID       a policy to grade against\n"
    "  BRINDO_APP_NO_OPEN     when set, the first run does not open the connect page\n"
    "  BRINDO_APP_NO_PERSIST  when set, the first run neither copies the program nor\n"
    "                         starts it at login\n"
    "  VARNHOLD_GRADE_SHORTCUT  the desktop-wide shortcut for Grade this (default\n"
    "                         Ctrl+Alt+G; empty turns it off)\n"
    "  VARNHOLD_THEME         light or dark, instead of the desktop's preference\n"
    "  GTK_THEME              a theme whose name says dark asks for the dark panel\n"
    "  LANGUAGE, LC_ALL, LC_MESSAGES, LANG  the language of the tray and the panel\n"
    "  HOME                   the home directory: an absolute path that exists (the\n"
    "                         tray, --demo, --grade's key file and --detect's scan\n"
    "                         need it)\n"
    "  DISPLAY                the X display of the tray, --demo and --detect\n"
    "  WAYLAND_DISPLAY        a Wayland session: native windows through the compositor\n"
    "  SWAYSOCK               sway's IPC socket (process ids, window rectangles)\n"
    "  HYPRLAND_INSTANCE_SIGNATURE  Hyprland's instance: its IPC socket, the same\n"
    "  XDG_CURRENT_DESKTOP    GNOME: windows through the companion's Shell extension\n"
    "  XDG_SESSION_TYPE       wayland or x11: the kind of GNOME session; wayland also\n"
    "                         has the shortcut asked of the desktop portal\n"
    "  CODEX_HOME             where Codex keeps its configuration (else ~/.codex)\n"
    "  XDG_CACHE_HOME         where the downloaded catalog and what was read of the\n"
    "                         desktop entries are kept (else ~/.cache)\n"
    "  XDG_CONFIG_HOME        where the autostart entry and the GTK settings are\n"
    "                         (else ~/.config)\n"
    "  XDG_RUNTIME_DIR        the private directory: the single-instance lock and\n"
    "                         socket, and window pictures from the GNOME extension\n"
    "  XDG_DATA_HOME, XDG_DATA_DIRS  where desktop entries are looked for, and where\n"
    "                         the menu entry and the history (varnhold/history.sqlite3)\n"
    "                         go\n"
    "\n"
    "Exit status:\n"
    "  0  success (--selftest: every check passed; --grade: a verdict came, or\n"
    "     --watch ended with Ctrl+C; --detect: always)\n"
    "  1  failure (a self-test check failed, the grade failed, the watched file\n"
    "     was removed, the history cannot be read or the CSV file written, the X\n"
    "     display cannot be opened, HOME is not an absolute path to a directory)\n"
    "  2  --grade without a file, with a file it cannot read, or without a key;\n"
    "     --history with a --limit that is no number\n"
    "  3  --render could not write the PNG file\n";

// The desktop part (Qt) lives in a module of its own, loaded only for the
// tray, --demo and --render: the one-shot modes then start without loading
// Qt at all. Lazily: the module is linked to bind its own symbols at once (a
// module that does not fit still fails here), while the libraries under it
// that bind lazily in any program (Xlib's calls and a few hundred more) are
// not all resolved before the tray icon.
int runApplication(int argc, char** argv) {
    const auto module =
        launcher::executableDir().parent_path() / config::kModuleSubdir / "libvarnhold_gui.so";
    void* handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "varnhold: cannot load the desktop part: " << ::dlerror() << "\n";
        return 1;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "varnhold_run_gui"));
    if (!entry) {
        std::cerr << "varnhold: " << module.string()
                  << " is not the desktop part of this program\n";
        return 1;
    }
    return entry(argc, argv);
}

// The --detect module of each kind of session: only GNOME on Wayland needs
// the one that speaks to our Shell extension (GIO), and only a Wayland
// session the one that loads the Wayland libraries.
const char* probeModule(session::Kind kind) {
    switch (kind) {
    case session::Kind::gnome:
        return "libvarnhold_gnome_probe.so";
    case session::Kind::wayland:
        return "libvarnhold_probe.so";
    case session::Kind::x11:
        break;
    }
    return "libvarnhold_x11_probe.so";
}

// --detect's line when nothing could be looked at.
void printEmptyProbeLine() {
    const auto catalog = launcher::loadCatalog(launcher::argValue("--catalog"));
    std::cout << launcher::probeLine(detection::DetectedApp{}, catalog.apps().size(), {}) << '\n'
              << std::flush;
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
        const int status = selftest::SelfTest::run(catalog, std::cout);
        // Freeing the catalog would only cost time at the door.
        std::cout.flush();
        std::_Exit(status);
    }
    if (launcher::hasFlag(args, "--detect")) {
        // Without a usable home the configuration files and the desktop-entry
        // cache have no place: the line with nothing detected.
        if (auto problem = launcher::homeProblem()) {
            std::cerr << "varnhold: " << *problem << "\n";
            printEmptyProbeLine();
            return 0;
        }
        const char* file = probeModule(session::kindOf(platform::liveEnvironment()));
        std::string error;
        auto detect = reinterpret_cast<int (*)(int, char**)>(
            modules::symbol(file, "varnhold_detect", &error));
        if (!detect) {
            std::cerr << "varnhold: cannot load the desktop probe: " << error << "\n";
            printEmptyProbeLine();
            return 0;
        }
        return detect(argc, argv);
    }
    if (launcher::hasFlag(args, "--grade")) {
        net::LazyHttpClient http;
        platform::SteadyClock clock;
        const auto env = platform::liveEnvironment();
        // The home holds only the key file here: a key in the environment needs
        // none, and a command line without a file is told so first.
        if (launcher::argValue(args, "--grade") && env("BRINDO_API_KEY").value_or("").empty())
            if (auto problem = launcher::homeProblem()) {
                std::cerr << "varnhold: " << *problem << "\n";
                return 1;
            }
        std::optional<std::filesystem::path> historyFile;
        if (!launcher::homeProblem())
            historyFile = history::defaultPath(
                env("XDG_DATA_HOME") ? env("XDG_DATA_HOME")->c_str() : nullptr, launcher::home());
        // Ctrl+C ends a watch cleanly: the signals arrive as a descriptor.
        int stopFd = -1;
        if (launcher::hasFlag(args, "--watch")) {
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGINT);
            sigaddset(&stops, SIGTERM);
            if (::sigprocmask(SIG_BLOCK, &stops, nullptr) == 0)
                stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC);
        }
        return launcher::runGradeCommand(args, {env, launcher::home(), http, clock, std::cout,
                                                std::cerr, ::isatty(2) == 1, historyFile, stopFd});
    }
    if (launcher::hasFlag(args, "--history")) {
        if (auto problem = launcher::homeProblem()) {
            std::cerr << "varnhold: " << *problem << "\n";
            return 1;
        }
        const auto env = platform::liveEnvironment();
        const auto data = env("XDG_DATA_HOME");
        return launcher::runHistoryCommand(
            args, {history::defaultPath(data ? data->c_str() : nullptr, launcher::home()),
                   std::cout, std::cerr, ::isatty(1) == 1});
    }
    if (launcher::hasFlag(args, launcher::kFetchCatalogFlag)) {
        // The tray's catalog download, in a process of its own (the tray keeps HTTP unloaded).
        if (launcher::homeProblem()) return 1;
        net::LazyHttpClient http;
        launcher::refreshRemoteCatalog(http, config::kCatalogURL, launcher::catalogCacheDir(),
                                       nullptr);
        return 0;
    }
    // The tray and --demo write into the home (the first run, caches); a
    // render draws the demo alone.
    if (!launcher::argValue("--render"))
        if (auto problem = launcher::homeProblem()) {
            std::cerr << "varnhold: " << *problem << "\n";
            return 1;
        }
    return runApplication(argc, argv);
}
