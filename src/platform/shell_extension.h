#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/environment.h"

// What the installer, which writes the companion's GNOME Shell extension,
// and the GNOME backend, which speaks to it, both go by.
namespace varnhold::platform {

inline constexpr const char* kShellExtensionUuid = "companion@varnhold.app";

// ~/.local/share/gnome-shell/extensions/<uuid>
inline std::filesystem::path shellExtensionDir(const std::filesystem::path& home) {
    return home / ".local/share/gnome-shell/extensions" / kShellExtensionUuid;
}

// XDG_CURRENT_DESKTOP names GNOME (it is a colon-separated list, any case).
inline bool namesGnome(const EnvLookup& env) {
    const auto desktop = env("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    std::stringstream parts(*desktop);
    for (std::string part; std::getline(parts, part, ':');) {
        std::transform(part.begin(), part.end(), part.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (part == "gnome") return true;
    }
    return false;
}

} // namespace varnhold::platform
