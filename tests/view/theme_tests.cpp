/*
 * Checks how the light or dark scheme is chosen from desktop hints, and how two of those hints are
 * read from GTK's settings text. Hints are tried in a fixed order, and the first usable one
 * decides even if all later ones disagree.
 */
#include <gtest/gtest.h>

#include "view/theme.h"

namespace {
using namespace varnhold::view;

TEST(Theme, FirstHintThatSaysSomethingWins) {
    struct Case {
        const char* name;
        SchemeHints hints;
        Scheme scheme;
    };
    // The order is the explicit setting, the portal's value, the GTK hints, then the palette's
    // lightness, with dark as the last resort. In PortalNoPreferenceFallsToGtk, 0 expresses no
    // choice, so "Adwaita-dark" decides and the light palette of 240 is not consulted.
    const Case cases[] = {
        {"NothingKnown", {}, Scheme::dark},
        {"SettingLight", {"light", 1u, "Adwaita-dark", true, 20}, Scheme::light},
        {"SettingDarkAnyCase", {" Dark ", 2u, {}, {}, {}}, Scheme::dark},
        {"UnknownSettingIgnored", {"sepia", 2u, {}, {}, {}}, Scheme::light},
        {"PortalDark", {{}, 1u, "Adwaita", false, 240}, Scheme::dark},
        {"PortalLight", {{}, 2u, "Adwaita-dark", true, 20}, Scheme::light},
        {"PortalNoPreferenceFallsToGtk", {{}, 0u, "Adwaita-dark", {}, 240}, Scheme::dark},
        {"GtkPreferDark", {{}, {}, "Adwaita", true, {}}, Scheme::dark},
        {"GtkColonDark", {{}, {}, "Adwaita:dark", {}, {}}, Scheme::dark},
        {"GtkInverse", {{}, {}, "HighContrastInverse", {}, {}}, Scheme::dark},
        {"GtkLightTheme", {{}, {}, "Arc", false, 20}, Scheme::light},
        {"BlankGtkFallsToPalette", {{}, {}, " ", {}, 240}, Scheme::light},
        {"DarkPalette", {{}, {}, {}, {}, 40}, Scheme::dark},
        {"LightPalette", {{}, {}, {}, {}, 200}, Scheme::light},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseScheme(c.hints), c.scheme) << c.name;
}

TEST(Theme, ReadsTheGtkSettingsFile) {
    SchemeHints h;
    // Keys count under [Settings] alone, so "Nope" is passed over. Spaces around the equals sign
    // and the trailing carriage return are not part of the value.
    readGtkSettings(
        "# mine\n[Other]\ngtk-theme-name=Nope\n[Settings]\ngtk-theme-name = Yaru-dark \r\n"
        "gtk-application-prefer-dark-theme=true\n",
        h);
    EXPECT_EQ(h.gtkTheme, "Yaru-dark");
    EXPECT_EQ(h.gtkPreferDark, true);
    SchemeHints none;
    readGtkSettings("[Settings]\ngtk-font-name=Cantarell 11\n", none);
    // An absent key leaves its hint unset, which is not the same as an explicit false.
    EXPECT_FALSE(none.gtkTheme);
    EXPECT_FALSE(none.gtkPreferDark);
}

} // namespace
