/*
 * Gathers hints about light or dark from the environment, the portal, the GTK settings and the
 * palette, lets chooseScheme() decide, then applies the choice to the style and the application
 * palette.
 */
#include "app/desktop_scheme.h"

#include "platform/dbus/appearance.h"
#include "util/files.h"
#include "view/style.h"

namespace varnhold::app {
view::Scheme followDesktopScheme(const StartValues& start, bool askDesktop,
                                 std::optional<unsigned> portal) {
    const auto& env = start.env;
    view::SchemeHints hints;
    hints.setting = env("VARNHOLD_THEME");
    if (askDesktop) {
        hints.portal = portal ? portal : dbus::portalColorScheme();
        // An empty XDG_CONFIG_HOME counts as unset, and both fall back to .config under the home
        // directory.
        const auto configHome = env("XDG_CONFIG_HOME");
        const std::filesystem::path config = configHome && !configHome->empty()
                                                 ? std::filesystem::path(*configHome)
                                                 : start.home / ".config";
        // The first settings.ini that can be read ends the search, so gtk-3.0 counts only when
        // gtk-4.0 has no readable file.
        for (const char* dir : {"gtk-4.0", "gtk-3.0"})
            if (auto ini = files::readFile(config / dir / "settings.ini")) {
                view::readGtkSettings(*ini, hints);
                break;
            }
        if (auto gtk = env("GTK_THEME"); gtk && !gtk->empty())
            hints.gtkTheme = gtk; // wins over the file
        hints.paletteLightness = view::style::desktopPaletteLightness();
    }
    const view::Scheme chosen = view::chooseScheme(hints);
    view::style::setScheme(chosen);
    view::style::applyPalette();
    return chosen;
}

} // namespace varnhold::app
