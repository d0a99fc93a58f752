#pragma once

#include <vector>

#include <QWidget>

#include "view/view_state.h"

namespace varnhold::view {

// A small score line of the last verdicts, each point in its band's colour;
// hovering a point names its time and band.
class TrendView final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kHeight = 44;

    explicit TrendView(std::vector<TrendPoint> points, QWidget* parent = nullptr);
    const std::vector<TrendPoint>& points() const { return m_points; }
    // The centre of point `i` in widget coordinates.
    QPointF pointAt(std::size_t i) const;
    // The tooltip of the point nearest to `pos`, or empty when none is near.
    QString tipAt(const QPoint& pos) const;

    QSize sizeHint() const override { return {kWidthHint, kHeight}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    static constexpr int kWidthHint = 328; // the panel's width inside its padding
    std::vector<TrendPoint> m_points;
};

} // namespace varnhold::view
