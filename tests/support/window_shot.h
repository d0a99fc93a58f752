#pragma once

#include <filesystem>
#include <string>

#include "platform/x11/x11_capture.h"
#include "support/wait_for.h"
#include "util/files.h"

namespace varnhold::testing {

// Keeps a picture of an X window for review (and the README) at `file`;
// whether one was taken. A window that just grew may still be mapping: it
// tries for a few seconds. Header only: only tests that link the X11
// backend use it.
inline bool shootWindow(const std::filesystem::path& home, const std::string& window,
                        const std::filesystem::path& file) {
    x11::X11CaptureDesktop desktop(home, "test");
    return waitFor(3, [&] {
        auto png = desktop.windowPNG(std::stoll(window));
        return png && files::writeAtomically(file, *png, 0644);
    });
}

} // namespace varnhold::testing
