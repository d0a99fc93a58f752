// --detect in modules of its own: X11 and Wayland (and, in the GNOME build,
// GIO) are loaded only by the mode that uses them, so --version and
// --selftest start as small processes. Outside a Wayland session the X11
// module serves, without the Wayland libraries.
#include <cstdlib>
#include <iostream>
#include <string>

#include "build_config.h"
#include "launcher/catalog_search.h"
#include "launcher/detect_probe.h"
#include "launcher/display_check.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/linux/process_names.h"
#ifdef VARNHOLD_PROBE_X11
#include "platform/x11/x11_desktop.h"
#else
#include "platform/wayland/session_desktop.h"
#endif
#ifdef VARNHOLD_PROBE_GNOME
#include "platform/gnome/gnome_session.h"
#endif

using namespace varnhold;
using launcher::sayDisplayCannotOpen;

extern "C" __attribute__((visibility("default"))) int varnhold_detect(int argc, char** argv) {
    launcher::setArgs(argc, argv);
    auto catalog = launcher::loadCatalog(launcher::argValue("--catalog"));
    // The executable names of the last run are kept: reading each one again
    // is most of the cost of a listing.
    const auto home = launcher::home();
    xdg::ProcProcessNames processes(
        "/proc", std::chrono::minutes(5), std::chrono::seconds(60),
        home.empty() ? std::filesystem::path()
                     : xdg::processCacheFile(home, std::getenv("XDG_CACHE_HOME")));
#ifdef VARNHOLD_PROBE_GNOME
    // GNOME on Wayland: native windows only through our Shell extension.
    auto gnomeShell =
        gnome::connectGnome(platform::liveEnvironment(), launcher::home(), launcher::kBundleID);
    if (gnomeShell.note) std::cerr << "varnhold: " << *gnomeShell.note << "\n";
    if (auto* shell = gnomeShell.backend.get()) {
        launcher::runDetect(catalog, shell->desktop, shell->desktop, processes, launcher::home(),
                            std::cout);
        return 0;
    }
#endif
#ifdef VARNHOLD_PROBE_X11
    x11::X11Desktop desktop(launcher::home(), launcher::kBundleID);
    const bool xConnected = desktop.connected();
#else
    // Native Wayland windows through the compositor, X11 ones through the X server.
    wayland::SessionDesktop desktop(launcher::home(), launcher::kBundleID, &std::cerr);
    const bool xConnected = desktop.xConnected();
#endif
    // A display that is named but dead is not "nothing in front": say so, and
    // still answer with the line.
    const char* display = std::getenv("DISPLAY");
    const bool dead = display && *display && !xConnected;
    if (dead) sayDisplayCannotOpen(display);
    launcher::runDetect(catalog, desktop, desktop, processes, launcher::home(), std::cout);
    // One line and done: closing the displays and freeing the catalog would
    // only cost a round trip and time.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
}
