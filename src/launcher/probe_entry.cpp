// --detect in modules of its own: X11 and Wayland (and, in the GNOME build,
// GIO) are loaded only by the mode that uses them, so --version and
// --selftest start as small processes.
#include <iostream>
#include <string>

#include "build_config.h"
#include "launcher/catalog_search.h"
#include "launcher/detect_probe.h"
#include "launcher/display_check.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/wayland/session_desktop.h"
#include "platform/x11/process_names.h"
#ifdef VARNHOLD_PROBE_GNOME
#include "platform/gnome/gnome_session.h"
#endif

using namespace varnhold;
using launcher::deadDisplay;
using launcher::sayDisplayCannotOpen;

extern "C" __attribute__((visibility("default"))) int varnhold_detect(int argc, char** argv) {
    launcher::setArgs(argc, argv);
    auto catalog = launcher::loadCatalog(launcher::argValue("--catalog"));
    x11::ProcProcessNames processes;
#ifdef VARNHOLD_PROBE_GNOME
    // GNOME on Wayland: native windows only through our Shell extension.
    auto gnomeShell = gnome::connectGnome(platform::liveEnvironment(), launcher::home(), launcher::kBundleID);
    if (gnomeShell.note) std::cerr << "varnhold: " << *gnomeShell.note << "\n";
    if (auto* shell = gnomeShell.backend.get()) {
        launcher::runDetect(catalog, shell->desktop, shell->desktop, processes, launcher::home(), std::cout);
        return 0;
    }
#endif
    // A display that is named but dead is not "nothing in front": say so.
    const auto dead = deadDisplay();
    if (dead) sayDisplayCannotOpen(*dead);
    // Native Wayland windows through the compositor, X11 ones through the X server.
    wayland::SessionDesktop desktop(launcher::home(), launcher::kBundleID, &std::cerr);
    launcher::runDetect(catalog, desktop, desktop, processes, launcher::home(), std::cout);
    return dead ? 1 : 0;
}
