/*
 * Holds the current colour scheme and derives the application's palette, fonts and style sheets
 * from it. Colours are looked up at the moment of the call, so changing the scheme affects later
 * calls but not a palette already applied or a style sheet string already built. After a scheme
 * change the palette has to be applied again and the style sheets fetched anew. The scheme and the
 * desktop's lightness are plain globals without locking, to be used from the GUI thread like the
 * widgets they serve.
 */
#include "view/style.h"

#include <memory>

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>

namespace varnhold::view::style {

namespace {

Scheme g_scheme = Scheme::dark;
// Stays empty until install() finds a palette that differs from Fusion's own.
std::optional<int> g_desktopLightness;

// Wraps Fusion and answers a single style hint itself; the rest goes to the base style. The proxy
// owns the Fusion instance it is given.
class QuietMnemonics final : public QProxyStyle {
  public:
    QuietMnemonics() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        // Zero hides the underline, while the shortcut itself goes on working.
        if (hint == SH_UnderlineShortcut) return 0;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};

bool light() {
    return g_scheme == Scheme::light;
}

} // namespace

Scheme scheme() {
    return g_scheme;
}
// Stores the value and repaints nothing; applyPalette() carries the change to the application.
void setScheme(Scheme s) {
    g_scheme = s;
}

// Reads the desktop's palette before replacing it, so the order of the steps matters. Call it
// once: a second call would measure the palette set by the first and take it for the desktop's.
void install() {
    // A platform theme (KDE, GTK through a plugin) hands over the desktop's
    // palette; Qt's own built-in one says nothing about the desktop.
    const QColor given = QApplication::palette().color(QPalette::Active, QPalette::Window);
    // A temporary style, made to learn which window colour Fusion would choose by itself. A
    // desktop that uses exactly that colour cannot be told apart and counts as having given none.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    if (fusion && given != fusion->standardPalette().color(QPalette::Active, QPalette::Window))
        g_desktopLightness = given.lightness();
    // The application takes ownership of the style.
    QApplication::setStyle(new QuietMnemonics);
    applyPalette();
}

std::optional<int> desktopPaletteLightness() {
    return g_desktopLightness;
}

void applyPalette() {
    QPalette p;
    const QColor text = colour(Tint::primary);
    const QColor dim = colour(Tint::secondary);
    const QColor base = light() ? QColor(255, 255, 255) : QColor(44, 44, 46);
    const QColor button = light() ? QColor(255, 255, 255) : QColor(58, 58, 60);
    // Active and inactive windows get the same colours, so nothing changes shade when a window
    // loses focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, panel());
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, panel());
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, colour(Tint::red));
        p.setColor(group, QPalette::Highlight, colour(Tint::blue));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, colour(Tint::blue));
        p.setColor(group, QPalette::ToolTipBase, base);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, dim);
        p.setColor(group, QPalette::Light, light() ? QColor(255, 255, 255) : QColor(72, 72, 74));
        p.setColor(group, QPalette::Midlight, light() ? QColor(229, 229, 234) : QColor(58, 58, 60));
        p.setColor(group, QPalette::Mid, light() ? QColor(199, 199, 204) : QColor(44, 44, 46));
        p.setColor(group, QPalette::Dark, light() ? QColor(174, 174, 178) : QColor(20, 20, 20));
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, light() ? 60 : 160));
    }
    // Disabled text is the secondary colour dimmed once more: on dark its alpha of 153/255, or
    // 0.6, times 0.6 gives 0.36.
    p.setColor(QPalette::Disabled, QPalette::WindowText, colour(Tint::secondary, 0.6));
    p.setColor(QPalette::Disabled, QPalette::Text, colour(Tint::secondary, 0.6));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, colour(Tint::secondary, 0.6));
    p.setColor(QPalette::Disabled, QPalette::Window, panel());
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Button, button);
    QApplication::setPalette(p);
}

// The opacity multiplies the tint's own alpha and does not replace it, so a translucent tint stays
// translucent at 1.0 and the clear tint stays invisible at any opacity.
QColor colour(Tint tint, double opacity) {
    QColor c;
    // The system colours of each appearance: vivid on dark, deeper on light
    // so that small text keeps its contrast.
    switch (tint) {
    case Tint::primary:
        c = light() ? QColor(29, 29, 31) : QColor(242, 242, 247);
        break;
    case Tint::secondary:
        c = light() ? QColor(60, 60, 67, 196) : QColor(235, 235, 245, 153);
        break;
    case Tint::clear:
        c = QColor(0, 0, 0, 0);
        break;
    case Tint::green:
        c = light() ? QColor(36, 160, 68) : QColor(48, 209, 88);
        break;
    case Tint::orange:
        c = light() ? QColor(230, 126, 0) : QColor(255, 159, 10);
        break;
    case Tint::yellow:
        c = light() ? QColor(245, 196, 0) : QColor(255, 214, 10);
        break;
    case Tint::red:
        c = light() ? QColor(224, 45, 35) : QColor(255, 69, 58);
        break;
    case Tint::gray:
        c = QColor(142, 142, 147);
        break;
    case Tint::blue:
        c = light() ? QColor(0, 110, 230) : QColor(10, 132, 255);
        break;
    case Tint::white:
        c = QColor(255, 255, 255);
        break;
    case Tint::black:
        c = QColor(0, 0, 0);
        break;
    }
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

QColor panel() {
    return light() ? QColor(246, 246, 248) : QColor::fromRgbF(0.11f, 0.11f, 0.11f, 1.0f);
}

// An opacity above 1 strengthens the line, as the menu does with 1.4: on dark 64/255 becomes about
// 0.35. The product must stay within 0 to 1, the range setAlphaF accepts.
QColor separator(double opacity) {
    QColor c = light() ? QColor(0, 0, 0, 30) : QColor(255, 255, 255, 64);
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

QColor focusRing() {
    return colour(Tint::blue, light() ? 0.6 : 0.75);
}

// Family and other traits come from the application font. Sizes are in pixels, so they do not
// follow the point size set on the desktop.
QFont font(Text text, QFont::Weight weight) {
    QFont f = QApplication::font();
    int px = 14;
    switch (text) {
    case Text::body:
        px = 14;
        break;
    case Text::callout:
        px = 13;
        break;
    case Text::headline:
        px = 14;
        // Normal is also the default argument, so a headline asked for explicitly in Normal comes
        // out DemiBold too. Other weights are kept.
        if (weight == QFont::Normal) weight = QFont::DemiBold;
        break;
    case Text::title2:
        px = 19;
        break;
    case Text::title3:
        px = 16;
        break;
    case Text::caption:
        px = 12;
        break;
    case Text::caption2:
        px = 11;
        break;
    }
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

// Red, green and blue are written as 0 to 255 but alpha as a fraction, so opaque white gives
// "rgba(255,255,255,1)".
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF());
}

// Ends with a semicolon so that callers can append further declarations directly.
QString css(const QColor& c) {
    return "color: " + rgba(c) + ";";
}

// The transparent 2px border reserves room for the focus ring, so focus changes a colour and not
// the button's size. The order of the rules counts: a pressed button is usually hovered as well,
// and of equally specific rules the later one wins.
QString primaryButtonCss() {
    const QColor accent = colour(Tint::blue);
    const QColor quiet = light() ? QColor(0, 0, 0) : QColor(255, 255, 255);
    return "QPushButton { color: white; background: " + rgba(accent) +
           "; border: 2px solid transparent; border-radius: 7px; padding: 0 12px; }"
           "QPushButton:hover { background: " +
           rgba(accent.lighter(112)) +
           "; }"
           "QPushButton:pressed { background: " +
           rgba(accent.darker(115)) +
           "; }"
           "QPushButton:focus { border-color: " +
           rgba(light() ? QColor(0, 60, 140) : QColor(160, 205, 255)) +
           "; }"
           "QPushButton:disabled { color: " +
           rgba(light() ? QColor(0, 0, 0, 80) : QColor(255, 255, 255, 90)) + "; background: " +
           rgba(QColor(quiet.red(), quiet.green(), quiet.blue(), light() ? 14 : 20)) + "; }";
}

// Shades are black or white ink at a low alpha out of 255, so the panel shows through and one
// recipe serves both schemes. On light the resting button is solid white, and hovering swaps that
// for the ink at alpha 10.
QString secondaryButtonCss() {
    const QColor ink = light() ? QColor(0, 0, 0) : QColor(255, 255, 255);
    const auto tone = [&](int alpha) {
        return rgba(QColor(ink.red(), ink.green(), ink.blue(), alpha));
    };
    return "QPushButton { " + css(colour(Tint::primary)) +
           " background: " + (light() ? QString("white") : tone(15)) + "; border: 1px solid " +
           tone(light() ? 40 : 46) +
           "; border-radius: 7px; padding: 2px 12px; }"
           "QPushButton:hover { background: " +
           tone(light() ? 10 : 31) +
           "; }"
           "QPushButton:pressed { background: " +
           tone(light() ? 22 : 40) +
           "; }"
           "QPushButton:focus { border: 2px solid " +
           rgba(focusRing()) +
           "; }"
           "QPushButton:disabled { " +
           css(colour(Tint::secondary, 0.55)) + " border-color: " + tone(20) + "; }";
}

// The border is present but transparent at rest, so the focus ring does not shift the text. The
// last rule removes the arrow Qt adds to a button with a menu.
QString menuButtonCss() {
    return "QToolButton { " + css(colour(Tint::secondary)) +
           " background: transparent; border: 1px solid transparent; border-radius: 4px; padding: "
           "0 2px; }"
           "QToolButton:hover { " +
           css(colour(Tint::primary)) +
           " }"
           "QToolButton:focus { border-color: " +
           rgba(focusRing()) +
           "; }"
           "QToolButton::menu-indicator { image: none; width: 0; }";
}

// The left padding of an item leaves room for its check mark, which starts at 6px and is 14px
// wide: it ends at 20px, before the text at 24px.
QString menuCss() {
    return "QMenu { background: " + rgba(light() ? QColor(255, 255, 255) : QColor(44, 44, 46)) +
           "; " + css(colour(Tint::primary)) + " border: 1px solid " + rgba(separator(1.4)) +
           "; border-radius: 6px; padding: 4px; }"
           "QMenu::item { padding: 5px 22px 5px 24px; border-radius: 4px; }"
           "QMenu::item:selected { background: " +
           rgba(colour(Tint::blue)) +
           "; color: white; }"
           "QMenu::item:disabled { " +
           css(colour(Tint::secondary, 0.6)) +
           " }"
           "QMenu::separator { height: 1px; background: " +
           rgba(separator()) +
           "; margin: 4px 8px; }"
           "QMenu::indicator { width: 14px; height: 14px; left: 6px; }";
}

} // namespace varnhold::view::style
