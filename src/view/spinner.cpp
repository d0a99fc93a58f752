/*
 * Draws a faint ring with a brighter arc that a timer turns by one step at a time, a full turn in
 * 960 ms. The timer runs from show to hide, so a hidden spinner costs no wakeups, and the angle is
 * kept for the next show.
 */
#include "view/spinner.h"

#include <QPainter>

namespace varnhold::view {

namespace {
constexpr int kStepDegrees = 30;
constexpr int kStepMs = 80; // 12 steps a turn: smooth enough, cheap on an idle desktop
} // namespace

Spinner::Spinner(QColor colour, int diameter, QWidget* parent) : QWidget(parent), m_colour(colour) {
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TranslucentBackground);
    m_turn.setInterval(kStepMs);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + kStepDegrees) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent*) {
    m_turn.start();
}
void Spinner::hideEvent(QHideEvent*) {
    m_turn.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = std::max(1.5, width() / 8.0);
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    QColor track = m_colour;
    track.setAlphaF(track.alphaF() * 0.25f);
    p.setPen(QPen(track, w));
    p.drawEllipse(r);
    p.setPen(QPen(m_colour, w, Qt::SolidLine, Qt::RoundCap));
    // Qt counts sixteenths of a degree, anticlockwise from three o'clock. The arc therefore starts
    // at twelve and the negative span runs 100 degrees clockwise.
    p.drawArc(r, (90 - m_angle) * 16, -100 * 16);
}

} // namespace varnhold::view
