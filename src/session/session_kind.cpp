#include "platform/gnome/gnome_session.h"
#include "session/session.h"

namespace varnhold::session {

Kind kindOf(const platform::EnvLookup& env) {
    // Only GNOME Shell keeps its windows from other programs: our extension
    // speaks for it there.
    if (gnome::isGnomeWayland(env)) return Kind::gnome;
    return env("WAYLAND_DISPLAY").value_or("").empty() ? Kind::x11 : Kind::wayland;
}

} // namespace varnhold::session
