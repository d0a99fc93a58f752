// One window picture in a GNOME Shell session, as a grade takes it there:
// the largest shown window of the shell's list, asked of the companion's
// extension, which encodes the PNG inside the shell; only the PNG's bytes
// reach this process. For whole-process time and peak memory
// (bench/wayland_shot.sh runs it in bench/gnome_shot_session).
//   gnome_shot [OUT.png]   prints the PNG's size; writes it to OUT.png when given
//   gnome_shot --largest   prints WIDTHxHEIGHT of that window, takes no picture
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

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
    const platform::WindowEntry* best = nullptr;
    const auto windows = desktop.windowList();
    for (const auto& w : windows)
        if (w.layer == 0 && w.number && w.width && w.height &&
            (!best || *w.width * *w.height > *best->width * *best->height))
            best = &w;
    if (!best) {
        std::cerr << "gnome_shot: no shown window\n";
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "--largest") {
        std::printf("%.0fx%.0f\n", *best->width, *best->height);
        return 0;
    }
    const auto png = desktop.windowPNG(*best->number);
    if (!png) {
        std::cerr << "gnome_shot: no picture of the window\n";
        return 1;
    }
    if (argc > 1) std::ofstream(argv[1], std::ios::binary) << *png;
    std::printf("%zu\n", png->size());
    return 0;
}
