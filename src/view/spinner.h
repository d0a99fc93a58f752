#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace varnhold::view {

// An indeterminate progress spinner: an arc that turns while it is on show.
class Spinner final : public QWidget {
    Q_OBJECT

  public:
    Spinner(QColor colour, int diameter, QWidget* parent = nullptr);
    int angle() const { return m_angle; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QColor m_colour;
    QTimer m_turn;
    int m_angle = 0;
};

} // namespace varnhold::view
