// Whether the session is GNOME's, from the environment alone: the launcher asks
// before it loads anything that links GIO.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "platform/gnome/gnome_session.h"
#include "platform/shell_extension.h"

namespace varnhold::gnome {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

bool isGnomeSession(const platform::EnvLookup& env) {
    return platform::namesGnome(env);
}

bool isGnomeWayland(const platform::EnvLookup& env) {
    if (!isGnomeSession(env)) return false;
    if (auto type = env("XDG_SESSION_TYPE"); type && !type->empty())
        return lower(*type) == "wayland";
    auto wayland = env("WAYLAND_DISPLAY");
    return wayland && !wayland->empty();
}

} // namespace varnhold::gnome
