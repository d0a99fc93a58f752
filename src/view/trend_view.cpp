/*
 * Draws recent scores as a line with coloured dots and names the nearest dot in a tooltip.
 * Painting and hit testing share one mapping from index to position, computed from the current
 * widget size, so they agree after a resize without any cached layout.
 */
#include "view/trend_view.h"

#include <algorithm>

#include <QCoreApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "view/notice.h"
#include "view/style.h"

namespace varnhold::view {
namespace {
constexpr double kPad = 6;
constexpr double kDot = 3.5;
} // namespace

TrendView::TrendView(std::vector<TrendPoint> points, QWidget* parent)
    : QWidget(parent), m_points(std::move(points)) {
    setObjectName("trend");
    setFixedHeight(kHeight);
    setMouseTracking(true);
    setAccessibleName(QString::fromStdString(trendDescription(m_points)));
}

// Needs a valid index. Points are spread evenly by index, not by time, and a single one is
// centred.
QPointF TrendView::pointAt(std::size_t i) const {
    int lo = 100, hi = 0;
    for (const auto& p : m_points) {
        lo = std::min(lo, p.score);
        hi = std::max(hi, p.score);
    }
    // A flat run sits in the middle; otherwise the line uses the height.
    const double span = std::max(hi - lo, 10);
    const double mid = (hi + lo) / 2.0;
    const double w = width() - 2 * kPad, h = height() - 2 * kPad;
    const double x = m_points.size() < 2 ? width() / 2.0
                                         : kPad + w * static_cast<double>(i) /
                                                      static_cast<double>(m_points.size() - 1);
    const double y = kPad + h / 2 - (m_points[i].score - mid) / span * h;
    return {x, std::clamp(y, kPad, height() - kPad)};
}

QString TrendView::tipAt(const QPoint& pos) const {
    std::optional<std::size_t> best;
    // Just the horizontal distance counts, up to and including 12 pixels, so the pointer may be
    // well above or below the dot. On a tie the later point wins.
    double bestDist = 12;
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        const double d = std::abs(pointAt(i).x() - pos.x());
        if (d <= bestDist) {
            bestDist = d;
            best = i;
        }
    }
    if (!best) return {};
    const auto& p = m_points[*best];
    return QString::fromStdString(p.when + " \u00B7 " + bandName(p.band) + " \u00B7 " +
                                  std::to_string(p.score));
}

bool TrendView::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString tip = tipAt(help->pos());
        // Moving away from the dots hides a tooltip that is still showing.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(e);
}

void TrendView::paintEvent(QPaintEvent*) {
    if (m_points.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A faint baseline, then the line, then the dots over it.
    p.setPen(QPen(style::colour(Tint::secondary, 0.25), 1));
    p.drawLine(QPointF(kPad, height() - kPad / 2), QPointF(width() - kPad, height() - kPad / 2));
    if (m_points.size() > 1) {
        QPainterPath path(pointAt(0));
        for (std::size_t i = 1; i < m_points.size(); ++i)
            path.lineTo(pointAt(i));
        p.setPen(QPen(style::colour(Tint::secondary, 0.7), 1.5, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    // Outlining the dots in the panel's colour sets them apart from the line and from each other.
    p.setPen(QPen(style::panel(), 1));
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        p.setBrush(style::colour(tint(m_points[i].band)));
        const double r = i + 1 == m_points.size() ? kDot + 1 : kDot; // the newest stands out
        p.drawEllipse(pointAt(i), r, r);
    }
}

} // namespace varnhold::view
