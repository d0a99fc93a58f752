#include "view/style.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>

namespace varnhold::view::style {

namespace {

class QuietMnemonics final : public QProxyStyle {
public:
    QuietMnemonics() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == SH_UnderlineShortcut) return 0;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};

} // namespace

void install() { QApplication::setStyle(new QuietMnemonics); }

QColor colour(Tint tint, double opacity) {
    QColor c;
    switch (tint) {
    case Tint::primary: c = QColor(242, 242, 247); break;
    case Tint::secondary: c = QColor(235, 235, 245, 153); break;
    case Tint::clear: c = QColor(0, 0, 0, 0); break;
    case Tint::green: c = QColor(48, 209, 88); break;
    case Tint::orange: c = QColor(255, 159, 10); break;
    case Tint::yellow: c = QColor(255, 214, 10); break;
    case Tint::red: c = QColor(255, 69, 58); break;
    case Tint::gray: c = QColor(142, 142, 147); break;
    case Tint::blue: c = QColor(10, 132, 255); break;
    case Tint::white: c = QColor(255, 255, 255); break;
    case Tint::black: c = QColor(0, 0, 0); break;
    }
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

QFont font(Text text, QFont::Weight weight) {
    QFont f = QApplication::font();
    int px = 14;
    switch (text) {
    case Text::body: px = 14; break;
    case Text::callout: px = 13; break;
    case Text::headline:
        px = 14;
        if (weight == QFont::Normal) weight = QFont::DemiBold;
        break;
    case Text::title2: px = 19; break;
    case Text::title3: px = 16; break;
    case Text::caption: px = 12; break;
    case Text::caption2: px = 11; break;
    }
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

QString css(const QColor& c) {
    return QStringLiteral("color: rgba(%1,%2,%3,%4);").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

QString secondaryButtonCss() {
    return "QPushButton { color: rgb(242,242,247); background: rgba(255,255,255,0.06);"
           " border: 1px solid rgba(255,255,255,0.18); border-radius: 6px; padding: 2px 10px; }"
           "QPushButton:hover { background: rgba(255,255,255,0.12); }"
           "QPushButton:focus { border-color: rgb(10,132,255); }";
}

} // namespace varnhold::view::style
