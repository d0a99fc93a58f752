// --detect in modules of its own: X11 and Wayland (and, for GNOME on
// Wayland, GIO) are loaded only by the mode that uses them, so --version and
// --selftest start as small processes. Each module is one kind of session.
#include "launcher/probe_entry.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "build_config.h"
#include "launcher/catalog_search.h"
#include "launcher/detect_probe.h"
#include "launcher/display_check.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/environment.h"
#include "platform/linux/process_names.h"

namespace varnhold::launcher {

int runProbe(int argc, char** argv, DesktopFactory open) {
    setArgs(argc, argv);
    auto catalog = loadCatalog(argValue("--catalog"));
    // The executable names of the last run are kept: reading each one again
    // is most of the cost of a listing.
    const auto environment = platform::liveEnvironment();
    const auto cacheHome = environment("XDG_CACHE_HOME");
    xdg::ProcProcessNames processes(
        "/proc", std::chrono::minutes(5), std::chrono::seconds(60),
        home().empty() ? std::filesystem::path()
                       : xdg::processCacheFile(home(), cacheHome ? cacheHome->c_str() : nullptr));
    const auto desktop = open({home(), kBundleID, environment, &std::cerr});
    // A display that is named but dead is not "nothing in front": say so, and
    // still answer with the line.
    const char* display = std::getenv("DISPLAY");
    if (display && *display && !desktop->xConnected) sayDisplayCannotOpen(display);
    runDetect(catalog, desktop->front, desktop->running, processes, home(), std::cout);
    // One line and done: closing the displays and freeing the catalog would
    // only cost a round trip and time.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
}

} // namespace varnhold::launcher
