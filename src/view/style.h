#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "view/view_state.h"

// The look of the popover: a dark panel with the system colours of a dark
// desktop theme and the usual sizes of the named text styles.
namespace varnhold::view::style {

enum class Text { body, callout, headline, title2, title3, caption, caption2 };

QColor colour(Tint tint, double opacity = 1.0);
QFont font(Text text, QFont::Weight weight = QFont::Normal);
// The application style: Fusion, with Alt+letter mnemonics that work
// without underlining every button label.
void install();

// "color: rgba(...)" for a style sheet.
QString css(const QColor& c);
// A small bordered button of the panel (Cancel, dialog buttons).
QString secondaryButtonCss();
// The panel behind everything: white level 0.11.
inline QColor panel() { return QColor::fromRgbF(0.11f, 0.11f, 0.11f, 1.0f); }

} // namespace varnhold::view::style
