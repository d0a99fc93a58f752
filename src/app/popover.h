#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <QPoint>
#include <QWidget>

#include "model/companion_model.h"
#include "view/places.h"

class QScrollArea;

namespace varnhold::view {
class CompanionView;
}

namespace varnhold::app {

// The panel that opens from the tray icon: a frameless window on top that
// closes when it loses focus. It grabs neither mouse nor keyboard, so a
// capture can bring another app forward and send it keys while the panel
// stays on show; during a grade it does not close on focus loss.
class Popover final : public QWidget {
  public:
    // `swaySocket`: sway's IPC, which alone can place an X11 window there.
    Popover(model::CompanionModel& model, bool translucent, view::Places places = {},
            std::string swaySocket = {});

    // Shows it next to `anchor` (the tray icon's rectangle, or a point when
    // the tray gives none), inside the screen's free area.
    void showAt(const QRect& anchor);
    // True once after it was hidden by a focus loss just now: the click on
    // the tray icon that caused it must not open it again.
    bool consumeJustClosed();
    // On screen as far as the user can tell: shown and not iconified.
    bool isOpen() const;
    // Closes it on the user's or the program's word (not a focus loss).
    void dismiss();
    // Takes it off the screen while a window under it is read (true), and
    // back after (false), neither raising it nor taking the focus.
    void setAside(bool aside);
    view::CompanionView* view() const { return m_view; }

  protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    void fit();
    QPoint placeAt(const QRect& anchor) const;
    void refuseFocus(bool refuse);
    QRect workArea(const QRect& anchor) const;

    model::CompanionModel& m_model;
    view::CompanionView* m_view;
    QScrollArea* m_scroll;
    bool m_translucent;
    std::string m_swaySocket;
    bool m_holdOpen = false;
    bool m_aside = false;
    QRect m_anchor;
    std::optional<std::chrono::steady_clock::time_point> m_hiddenAt;
};

// A shape for the panel when the desktop cannot blend translucent windows.
bool compositingActive();

} // namespace varnhold::app
