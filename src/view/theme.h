#pragma once

#include <optional>
#include <string>
#include <string_view>

// Light or dark: what the desktop prefers, asked in the order desktops
// answer most reliably.
namespace varnhold::view {

enum class Scheme { dark, light };

struct SchemeHints {
    std::optional<std::string> setting; // VARNHOLD_THEME: "light" or "dark" wins
    std::optional<unsigned>
        portal; // org.freedesktop.appearance color-scheme: 0 none, 1 dark, 2 light
    std::optional<std::string> gtkTheme; // GTK_THEME, else the GTK settings file's theme name
    std::optional<bool> gtkPreferDark;   // gtk-application-prefer-dark-theme
    std::optional<int> paletteLightness; // the desktop's own palette (0–255), when it gave one
};

// The first hint that says something; dark, our own look, when none does.
Scheme chooseScheme(const SchemeHints& hints);

// The [Settings] entries of a GTK settings.ini: gtk-theme-name and
// gtk-application-prefer-dark-theme.
void readGtkSettings(std::string_view ini, SchemeHints& hints);

} // namespace varnhold::view
