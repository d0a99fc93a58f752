// What the window-shot programs share: the largest shown window of a
// desktop's list, pictured as a grade pictures it.
//   PROGRAM [OUT.png]    prints the PNG's size; writes it to OUT.png when given
//   PROGRAM --largest    prints WIDTHxHEIGHT of that window, takes no picture
#pragma once

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/capture_desktop.h"

namespace varnhold::bench {

inline int shootLargestWindow(platform::CaptureDesktop& desktop, const char* program, int argc,
                              char** argv) {
    const platform::WindowEntry* best = nullptr;
    const auto windows = desktop.windowList();
    for (const auto& w : windows)
        if (w.layer == 0 && w.number && w.width && w.height &&
            (!best || *w.width * *w.height > *best->width * *best->height))
            best = &w;
    if (!best) {
        std::cerr << program << ": no shown window\n";
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "--largest") {
        std::printf("%.0fx%.0f\n", *best->width, *best->height);
        return 0;
    }
    const auto png = desktop.windowPNG(*best->number);
    if (!png) {
        std::cerr << program << ": no picture of the window\n";
        return 1;
    }
    if (argc > 1) std::ofstream(argv[1], std::ios::binary) << *png;
    std::printf("%zu\n", png->size());
    return 0;
}

} // namespace varnhold::bench
