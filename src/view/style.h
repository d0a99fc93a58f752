#pragma once

#include <optional>

#include <QColor>
#include <QFont>
#include <QString>

#include "view/theme.h"
#include "view/view_state.h"

// The look of the popover: a dark or a light panel with the system colours
// of that desktop theme and the usual sizes of the named text styles.
namespace varnhold::view::style {

enum class Text { body, callout, headline, title2, title3, caption, caption2 };

// The scheme every colour below is taken from; dark until told otherwise.
Scheme scheme();
void setScheme(Scheme scheme);

QColor colour(Tint tint, double opacity = 1.0);
QFont font(Text text, QFont::Weight weight = QFont::Normal);
// The application style: Fusion, with Alt+letter mnemonics that work
// without underlining every button label, and a palette of the scheme so
// that menus, dialogs and message boxes match the panel.
void install();
// Applies the current scheme to the application palette again.
void applyPalette();
// The lightness (0–255) of the window colour the desktop's own palette had
// before install(); nullopt when it was only Qt's built-in one.
std::optional<int> desktopPaletteLightness();

// "color: rgba(...)" for a style sheet.
QString css(const QColor& c);
// "rgba(...)" alone.
QString rgba(const QColor& c);
// The filled accent button ("Grade this").
QString primaryButtonCss();
// A bordered button of the panel ("Iterate", Cancel).
QString secondaryButtonCss();
// The borderless Settings button of the footer.
QString menuButtonCss();
// A menu of the panel (Settings): the panel's colours, roomy rows.
QString menuCss();
// The panel behind everything.
QColor panel();
// The hairline around the panel and between its sections.
QColor separator(double opacity = 1.0);
// The ring keyboard focus draws around a control.
QColor focusRing();

} // namespace varnhold::view::style
