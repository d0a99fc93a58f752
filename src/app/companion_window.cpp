/*
 * Builds a top-level window around the companion view, with an optional reason line above it, and
 * reports through onClosed when a close has been accepted.
 */
#include "app/companion_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "view/companion_view.h"
#include "view/style.h"

namespace varnhold::app {

CompanionWindow::CompanionWindow(model::CompanionModel& model, const QString& reason,
                                 view::Places places)
    : QWidget(nullptr, Qt::Window) {
    setWindowTitle("Varnhold Companion");
    setAttribute(Qt::WA_StyledBackground);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, view::style::panel());
    setPalette(pal);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (!reason.isEmpty()) {
        auto* why = new QLabel(reason, this);
        why->setObjectName("reason");
        why->setWordWrap(true);
        why->setFont(view::style::font(view::style::Text::caption));
        why->setStyleSheet(view::style::css(view::style::colour(view::Tint::orange)) +
                           "padding: 10px 16px 0 16px;");
        // The wrapped text needs its final width now, because its height goes into the size hint
        // used for resize() below.
        why->setFixedWidth(view::CompanionView::kWidth);
        layout->addWidget(why);
    }
    m_view = new view::CompanionView(model, std::move(places), this);
    layout->addWidget(m_view, 0, Qt::AlignTop);
    layout->addStretch(1);
    // 560 is the least height: a hint of 480 gives 560, a hint of 700 stays 700.
    resize(view::CompanionView::kWidth, std::max(560, layout->sizeHint().height()));
}

void CompanionWindow::closeEvent(QCloseEvent* e) {
    // The base class may change whether the event is accepted, so it goes first and a refused
    // close does not reach onClosed.
    QWidget::closeEvent(e);
    if (e->isAccepted()) onClosed();
}

} // namespace varnhold::app
