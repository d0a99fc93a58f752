/*
 * Picks the light or dark scheme from a set of optional hints, and fills two of those hints from
 * the text of a GTK settings file. Hints are tried in a fixed order, and one that is absent or
 * indecisive passes the choice on to the next.
 */
#include "view/theme.h"

#include <algorithm>
#include <cctype>

#include "util/key_file.h"

namespace varnhold::view {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

} // namespace

Scheme chooseScheme(const SchemeHints& h) {
    if (h.setting) {
        // Case and outer blanks are ignored, so " Dark" counts as "dark"; other words fall
        // through.
        const std::string s = lower(trim(*h.setting));
        if (s == "light") return Scheme::light;
        if (s == "dark") return Scheme::dark;
    }
    // An empty optional equals no number, so a missing portal answer and 0 both fall through.
    if (h.portal == 1u) return Scheme::dark;
    if (h.portal == 2u) return Scheme::light;
    // Just true decides here; false leaves the choice to the theme name.
    if (h.gtkPreferDark == true) return Scheme::dark;
    if (h.gtkTheme && !trim(*h.gtkTheme).empty())
        // "Adwaita-dark", "Adwaita:dark", "Yaru-dark", "HighContrastInverse"
        return lower(*h.gtkTheme).find("dark") != std::string::npos ||
                       lower(*h.gtkTheme).find("inverse") != std::string::npos
                   ? Scheme::dark
                   : Scheme::light;
    if (h.paletteLightness) return *h.paletteLightness < 128 ? Scheme::dark : Scheme::light;
    return Scheme::dark;
}

void readGtkSettings(std::string_view ini, SchemeHints& hints) {
    // GTK reads the last of a repeated key.
    keyfile::forEachKey(ini, [&](const keyfile::Line& l) {
        if (l.group != "Settings" || !l.locale.empty()) return true;
        if (l.key == "gtk-theme-name" && !l.raw.empty()) hints.gtkTheme = l.value();
        if (l.key == "gtk-application-prefer-dark-theme") {
            const std::string v = lower(l.value());
            // Other values store false, which also replaces an earlier true.
            hints.gtkPreferDark = v == "1" || v == "true" || v == "yes";
        }
        return true;
    });
}

} // namespace varnhold::view
