// One window picture in a Wayland session, as a grade takes it: the largest
// shown window of the compositor's list, encoded as PNG. For whole-process
// time and peak memory (bench/wayland_shot.sh runs it beside grim).
//   wayland_shot [OUT.png | --largest], as largest_window_shot.h says
#include <cstdlib>

#include "largest_window_shot.h"
#include "platform/wayland/session_capture.h"
#include "session/xwayland.h"

int main(int argc, char** argv) {
    using namespace varnhold;
    const char* home = std::getenv("HOME");
    const auto session =
        session::sessionCapture(home ? home : "/", "app.varnhold.Companion", nullptr);
    auto& desktop = *session;
    return bench::shootLargestWindow(desktop, "wayland_shot", argc, argv);
}
