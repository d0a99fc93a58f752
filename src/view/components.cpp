/*
 * Supplies the small building blocks the popover is put together from: painted symbols, dots,
 * rounded boxes, labels, pills and chips. Symbols are drawn as vectors in code, so they take any
 * colour and size without image files. The larger pieces are composed of the smaller ones:
 * capsule() puts a label in a RoundedBox, bandPill() is a capsule, and flowChips() lines up
 * agentChip() boxes that hold a Dot, a label and perhaps a shield. Each widget belongs to the
 * parent passed in, and colours are fixed when it is made.
 */
#include "view/components.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/linux/desktop_entries.h"

namespace varnhold::view {
namespace {

using style::Text;

// Coordinates are fractions of the side s, so one drawing serves each size; the pen scales too, to
// 1.6 pixels at 16. A name without a branch here draws nothing, and symbol() then returns a
// transparent icon.
void drawSymbol(QPainter& p, const std::string& name, const QColor& c, double s) {
    QPen pen(c, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (name == "sparkle.magnifyingglass") {
        p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.56, s * 0.56));
        p.drawLine(QPointF(s * 0.6, s * 0.6), QPointF(s * 0.9, s * 0.9));
        // the sparkle inside the lens
        QPainterPath star;
        const QPointF o(s * 0.4, s * 0.4);
        // r is the reach of the four tips and k the offset of the curves' control points from the
        // centre. Because k is much smaller than r, the sides bend inwards; a larger k would round
        // the star out.
        const double r = s * 0.14, k = s * 0.035;
        star.moveTo(o.x(), o.y() - r);
        star.quadTo(o.x() + k, o.y() - k, o.x() + r, o.y());
        star.quadTo(o.x() + k, o.y() + k, o.x(), o.y() + r);
        star.quadTo(o.x() - k, o.y() + k, o.x() - r, o.y());
        star.quadTo(o.x() - k, o.y() - k, o.x(), o.y() - r);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPath(star);
    } else if (name == "checkmark.seal") {
        QPainterPath seal;
        const QPointF o(s / 2, s / 2);
        // Steps of 15 degrees with the radius switching between 0.46 and 0.40 of the side give
        // twelve points and twelve notches. The first point has to open the path with moveTo.
        for (int i = 0; i < 24; ++i) {
            const double a = i * M_PI / 12, r = (i % 2 ? 0.40 : 0.46) * s;
            const QPointF pt(o.x() + r * std::cos(a), o.y() + r * std::sin(a));
            i ? seal.lineTo(pt) : seal.moveTo(pt);
        }
        seal.closeSubpath();
        p.drawPath(seal);
        p.drawPolyline(QPolygonF({QPointF(s * 0.33, s * 0.52), QPointF(s * 0.45, s * 0.64),
                                  QPointF(s * 0.68, s * 0.38)}));
    } else if (name == "arrow.triangle.2.circlepath") {
        const QRectF ring(s * 0.16, s * 0.16, s * 0.68, s * 0.68);
        // drawArc counts in sixteenths of a degree, hence the factor 16. The arcs run from 30 to
        // 180 and from 210 to 360 degrees, leaving two gaps of 30 degrees where the arrow heads
        // sit.
        p.drawArc(ring, 30 * 16, 150 * 16);
        p.drawArc(ring, 210 * 16, 150 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPolygon(QPolygonF({QPointF(s * 0.70, s * 0.08), QPointF(s * 0.92, s * 0.34),
                                 QPointF(s * 0.62, s * 0.36)}));
        // The first head turned by half a circle: each point (x, y) becomes (1 - x, 1 - y), as
        // 0.70, 0.08 becomes 0.30, 0.92. Move one and the other must follow.
        p.drawPolygon(QPolygonF({QPointF(s * 0.30, s * 0.92), QPointF(s * 0.08, s * 0.66),
                                 QPointF(s * 0.38, s * 0.64)}));
    } else if (name == "checkmark.shield.fill") {
        QPainterPath shield;
        shield.moveTo(s * 0.5, s * 0.06);
        shield.lineTo(s * 0.88, s * 0.2);
        shield.quadTo(s * 0.88, s * 0.78, s * 0.5, s * 0.96);
        shield.quadTo(s * 0.12, s * 0.78, s * 0.12, s * 0.2);
        shield.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPath(shield);
        // Drawn in the panel's colour so that the tick looks cut out of the filled shield.
        p.setPen(QPen(style::panel(), s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(s * 0.32, s * 0.5), QPointF(s * 0.45, s * 0.63),
                                  QPointF(s * 0.68, s * 0.37)}));
    }
}

} // namespace

// Holds the symbol at normal and double density: for size 16, pixmaps of 16 and 32 pixels that
// both measure 16 logical units.
QIcon symbol(const std::string& name, const QColor& colour, int size) {
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pm(size * scale, size * scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        drawSymbol(p, name, colour, size * scale);
        p.end();
        // Set after painting, because a painter on a pixmap with ratio 2 works in logical units
        // and would draw the symbol at twice the intended size.
        pm.setDevicePixelRatio(scale);
        icon.addPixmap(pm);
    }
    return icon;
}

Dot::Dot(const QColor& colour, int diameter, QWidget* parent) : QWidget(parent), m_colour(colour) {
    setFixedSize(diameter, diameter);
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_colour);
    p.drawEllipse(rect());
}

RoundedBox::RoundedBox(QColor fill, double radius, QWidget* parent, QColor outline)
    : QWidget(parent), m_fill(fill), m_outline(outline), m_radius(radius) {}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(m_fill);
    // An outline with zero alpha means none. Otherwise the rectangle is drawn half a pixel inside,
    // so a pen one pixel wide covers the edge pixels fully instead of being half clipped.
    if (m_outline.alpha()) {
        p.setPen(QPen(m_outline, 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
    } else {
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }
}

// The format is fixed to plain text because QLabel otherwise guesses, and a title or flaw
// containing markup would be rendered instead of shown as written.
QLabel* label(const QString& text, Text textStyle, const QColor& colour, QWidget* parent,
              QFont::Weight weight) {
    auto* l = new QLabel(text, parent);
    l->setFont(style::font(textStyle, weight));
    l->setStyleSheet(style::css(colour) + "background: transparent;");
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Falls back to a check mark character when there is no resource directory or the image does not
// load, so callers always get a widget.
QWidget* brindoMark(const std::filesystem::path& resources, QWidget* parent) {
    QPixmap logo;
    if (!resources.empty()) logo.load(QString::fromStdString((resources / "brindo.png").string()));
    if (logo.isNull())
        return label(QStringLiteral("\u2714"), Text::title3, style::colour(Tint::primary), parent);
    auto* l = new QLabel(parent);
    // The logo is scaled for at least double density: at ratio 1 it becomes 40 by 40 pixels shown
    // in 20 by 20 units.
    const qreal dpr = parent ? parent->devicePixelRatioF() : 2.0;
    QPixmap scaled = logo.scaled(QSize(20, 20) * std::max<qreal>(dpr, 2.0), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(std::max<qreal>(dpr, 2.0));
    l->setPixmap(scaled);
    l->setFixedSize(20, 20);
    return l;
}

std::optional<QIcon> appIcon(const std::string& identity, const std::filesystem::path& home) {
    if (identity.empty() || home.empty()) return std::nullopt;
    // Looked up each time: a popover rebuild is rare and the cache reloads
    // only when a directory changed. One home a process.
    static xdg::DesktopEntryCache entries = xdg::DesktopEntryCache::forUser(home);
    const auto* entry = entries.byId(identity);
    if (!entry || entry->icon.empty()) return std::nullopt;
    const QString name = QString::fromStdString(entry->icon);
    // A desktop entry's icon is either an absolute path or a theme name, and the leading slash
    // tells them apart.
    QIcon icon = name.startsWith('/') ? QIcon(name) : QIcon::fromTheme(name);
    if (icon.isNull()) return std::nullopt;
    return icon;
}

// The icon and the plain box that replaces it are both 32 by 32, so the text beside them does not
// move. Scaled contents stretch an icon the theme has only in a smaller size.
QWidget* appGlyph(const std::string& identity, const std::filesystem::path& home, QWidget* parent) {
    if (auto icon = appIcon(identity, home)) {
        auto* l = new QLabel(parent);
        l->setPixmap(icon->pixmap(QSize(32, 32)));
        l->setFixedSize(32, 32);
        l->setScaledContents(true);
        return l;
    }
    auto* box = new RoundedBox(style::colour(Tint::secondary, 0.2), 7, parent);
    box->setFixedSize(32, 32);
    return box;
}

QWidget* capsule(const QString& text, Text textStyle, const QColor& textColour, const QColor& fill,
                 double radius, const QMargins& padding, QWidget* parent, QFont::Weight weight) {
    auto* box = new RoundedBox(fill, radius, parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(padding);
    layout->addWidget(label(text, textStyle, textColour, box, weight));
    return box;
}

QWidget* bandPill(eval::Band band, QWidget* parent) {
    const QString text = QString::fromStdString(bandLabel(band));
    auto* pill = capsule(text, Text::caption, style::colour(bandLabelColour(band)),
                         style::colour(tint(band)), 9, {9, 3, 9, 3}, parent, QFont::Bold);
    // Fixed in both directions so that the pill hugs its text instead of growing with the row.
    pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pill->setAccessibleName(QCoreApplication::translate("Panel", "Verdict"));
    pill->setAccessibleDescription(text);
    return pill;
}

QWidget* agentChip(const ChipState& chip, QWidget* parent) {
    auto* box = new RoundedBox(style::colour(Tint::secondary, 0.1), 11, parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(5);
    layout->addWidget(new Dot(style::colour(chip.dot), 7, box));
    layout->addWidget(
        label(QString::fromStdString(chip.name), Text::caption, style::colour(Tint::primary), box));
    if (chip.shield) {
        auto* shield = new QLabel(box);
        shield->setPixmap(
            symbol("checkmark.shield.fill", style::colour(Tint::green), 11).pixmap(11, 11));
        layout->addWidget(shield);
    }
    box->setToolTip(QString::fromStdString(chip.tooltip));
    box->setAccessibleName(QString::fromStdString(chip.name));
    box->setAccessibleDescription(QString::fromStdString(chip.tooltip));
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

QWidget* flowChips(const std::vector<std::vector<ChipState>>& rows, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (const auto& row : rows) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        for (const auto& chip : row)
            line->addWidget(agentChip(chip, w));
        // The stretch takes up the spare width, keeping the chips together at the start of each
        // line.
        line->addStretch(1);
        column->addLayout(line);
    }
    return w;
}

} // namespace varnhold::view
