#pragma once

#include <functional>

#include <QString>
#include <QWidget>

#include "model/companion_model.h"
#include "view/places.h"

namespace varnhold::view {
class CompanionView;
}

namespace varnhold::app {

// Heads the window that stands in for a missing tray.
inline const char* const kNoTrayReason =
    "No system tray is running, so Varnhold shows in this window. It moves to the tray as soon "
    "as one appears; closing this window quits Varnhold.";

// The companion view in an ordinary window: the demo, or the stand-in for a
// tray, with `reason` above the view when it is not empty.
class CompanionWindow final : public QWidget {
  public:
    CompanionWindow(model::CompanionModel& model, const QString& reason, view::Places places = {});

    view::CompanionView* view() const { return m_view; }

    // Called when the user closes the window (not when the program hides it).
    std::function<void()> onClosed = [] {};

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    view::CompanionView* m_view;
};

} // namespace varnhold::app
