#pragma once

#include <functional>
#include <optional>

#include <QWidget>

#include "model/companion_model.h"
#include "view/places.h"
#include "view/view_state.h"

class QIcon;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace varnhold::view {

// The popover's content: redrawn from the model after each change, but only
// when what it shows differs, so an open menu or a tooltip survives the
// periodic refresh.
class CompanionView final : public QWidget {
  public:
    static constexpr int kWidth = 360;

    explicit CompanionView(model::CompanionModel& model, Places places = {},
                           QWidget* parent = nullptr);

    // Called when "Grade this" or "Iterate" started a flow.
    std::function<void()> onFlowStarted = [] {};
    // Called when the content's size may have changed.
    std::function<void()> onResized = [] {};
    // Settings items that need the desktop; an empty one leaves its item out.
    std::function<void()> onEnterKey;
    std::function<bool()> startsAtLogin;
    std::function<void(bool)> setStartAtLogin;
    // Whether re-grade on save is on for the document in front; nullopt when
    // that document cannot be re-graded on save (the item is left out).
    std::function<std::optional<bool>()> regradeOnSave;
    std::function<void(bool)> setRegradeOnSave;
    std::function<void()> onShowHistory;

    const ViewState& shown() const { return m_shown; }
    int rebuilds() const { return m_rebuilds; }
    // A change came while a handler of ours ran (an alert's event loop, the
    // Settings menu): the redraw waits until it returns.
    bool rebuildHeld() const { return m_held; }
    // Lays out for the fixed width and returns the height it needs.
    int heightForContent();
    // Redraws now if the state changed (normally done after each change).
    void update();
    // Builds everything again in the colours of the current scheme.
    void restyle();
    // What the history says about the verdict on show and the work in front.
    void setHistory(HistoryView history);
    // Gives keyboard focus to the control a user would want first.
    void focusFirst();

  protected:
    // Return and Enter press the focused button, as Space does.
    void keyPressEvent(QKeyEvent* e) override;

  private:
    // `action` wrapped so that no redraw deletes the control it runs from.
    std::function<void()> guarded(std::function<void()> action);
    void scheduleUpdate();
    void rebuild(const ViewState& s);
    QWidget* header(const ViewState& s);
    QWidget* body(const ViewState& s);
    void addVerdict(const ViewState& s, QWidget* parent, QVBoxLayout* column);
    QWidget* verdictCard(const ViewState& s, const CardState& card, QWidget* parent);
    QWidget* actionsSection(const ViewState& s, QWidget* parent);
    QWidget* footer();
    QWidget* gradingBox(const ViewState& s, QWidget* parent);
    void fillSettings(QMenu* menu);
    QPushButton* flowButton(QWidget* parent, const char* name, const QIcon& icon,
                            const QString& text, QFont::Weight weight, bool enabled,
                            const QString& css, std::function<void()> start);

    model::CompanionModel& m_model;
    Places m_places;
    ViewState m_shown;
    HistoryView m_history;
    bool m_built = false;
    bool m_pending = false;
    bool m_held = false;
    int m_busy = 0; // handlers of ours on the stack, and an open Settings menu
    int m_rebuilds = 0;
    QVBoxLayout* m_root;
    QWidget* m_content = nullptr;
};

} // namespace varnhold::view
