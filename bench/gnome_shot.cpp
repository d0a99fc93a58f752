// One window picture in a GNOME Shell session, as a grade takes it there:
// the largest shown window of the shell's list, asked of the companion's
// extension, which encodes the PNG inside the shell; only the PNG's bytes
// reach this process. For whole-process time and peak memory
// (bench/wayland_shot.sh runs it in bench/gnome_shot_session).
//   gnome_shot [OUT.png | --largest], as largest_window_shot.h says
#include <iostream>
#include <unistd.h>

#include "largest_window_shot.h"
#include "platform/environment.h"
#include "platform/gnome/gnome_desktop.h"
#include "platform/gnome/shell_bus.h"

int main(int argc, char** argv) {
    using namespace varnhold;
    const auto bus = gnome::ShellBus::connect(platform::liveEnvironment());
    if (!bus) {
        std::cerr << "gnome_shot: no session bus\n";
        return 1;
    }
    gnome::GnomeCaptureDesktop desktop(*bus, "app.varnhold.Companion",
                                       static_cast<int>(::getpid()));
    return bench::shootLargestWindow(desktop, "gnome_shot", argc, argv);
}
