// One window picture in a Wayland session, as a grade takes it: the largest
// shown window of the compositor's list, encoded as PNG. For whole-process
// time and peak memory (bench/wayland_shot.sh runs it beside grim).
//   wayland_shot [OUT.png]   prints the PNG's size; writes it to OUT.png when given
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/wayland/session_capture.h"
#include "session/xwayland.h"

int main(int argc, char** argv) {
    using namespace varnhold;
    const char* home = std::getenv("HOME");
    const auto session =
        session::sessionCapture(home ? home : "/", "app.varnhold.Companion", nullptr);
    auto& desktop = *session;
    const platform::WindowEntry* best = nullptr;
    const auto windows = desktop.windowList();
    for (const auto& w : windows)
        if (w.layer == 0 && w.number && w.width && w.height &&
            (!best || *w.width * *w.height > *best->width * *best->height))
            best = &w;
    if (!best) {
        std::cerr << "wayland_shot: no shown window\n";
        return 1;
    }
    const auto png = desktop.windowPNG(*best->number);
    if (!png) {
        std::cerr << "wayland_shot: no picture of the window\n";
        return 1;
    }
    if (argc > 1) std::ofstream(argv[1], std::ios::binary) << *png;
    std::printf("%zu\n", png->size());
    return 0;
}
