#include "app/desktop_scheme.h"

#include "launcher/paths.h"
#include "launcher/process_values.h"
#include "platform/dbus/appearance.h"
#include "util/files.h"
#include "view/style.h"

namespace varnhold::app {
namespace {

std::optional<std::string> env(const std::string& name) {
    const auto& e = launcher::kEnv();
    auto it = e.find(name);
    return it == e.end() ? std::nullopt : std::optional(it->second);
}

} // namespace

view::Scheme followDesktopScheme(bool askDesktop, std::optional<unsigned> portal) {
    view::SchemeHints hints;
    hints.setting = env("VARNHOLD_THEME");
    if (askDesktop) {
        hints.portal = portal ? portal : dbus::portalColorScheme();
        const auto configHome = env("XDG_CONFIG_HOME");
        const std::filesystem::path config = configHome && !configHome->empty()
                                                 ? std::filesystem::path(*configHome)
                                                 : launcher::home() / ".config";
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
