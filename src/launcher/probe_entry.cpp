// --detect and the display check, in modules of their own: X11 and Wayland
// (and, in the GNOME build, GIO) are loaded only by the modes that use them,
// so --version and --selftest start as small processes.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "build_config.h"
#include "launcher/catalog_search.h"
#include "launcher/detect_probe.h"
#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/wayland/session_desktop.h"
#include "platform/x11/process_names.h"
#include "platform/x11/x11_desktop.h"
#ifdef VARNHOLD_PROBE_GNOME
#include "platform/gnome/gnome_session.h"
#endif

namespace {

using namespace varnhold;

// The display named by DISPLAY when it is set and no server answers there.
std::optional<std::string> deadDisplay() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name || x11::displayOpens(name)) return std::nullopt;
    return std::string(name);
}

void sayDisplayCannotOpen(const std::string& name) {
    std::cerr << "varnhold: cannot open the X display \"" << name
              << "\" (is its X server running, and may this user reach it?)\n";
}

} // namespace

// 0 when DISPLAY is unset or answers; else says so and returns 1.
extern "C" __attribute__((visibility("default"))) int varnhold_check_display() {
    if (auto dead = deadDisplay()) {
        sayDisplayCannotOpen(*dead);
        return 1;
    }
    return 0;
}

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
