/*
 * Keeps the popover's widgets in step with the model by building a ViewState snapshot and
 * replacing the whole widget tree when that snapshot differs from the one on show. Model
 * notifications and new history go through scheduleUpdate(), which queues one update(); this
 * compares the states and hands a new one to rebuild(), where header, body and footer are made
 * afresh. Button and menu handlers run inside guarded(), which counts them in m_busy, and an
 * update that arrives meanwhile only sets m_held. When the count is back at zero, the held update
 * is queued again, so no control is deleted under its own handler.
 */
#include "view/companion_view.h"
#include "view/trend_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "eval/eval_bridge.h"
#include "view/components.h"
#include "view/notice.h"
#include "view/spinner.h"
#include "view/style.h"

namespace varnhold::view {
namespace {

using style::Text;

// The bytes are read as UTF-8, which is what fromStdString expects, so the state's strings have to
// be in that encoding.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A frame with a fixed height of one pixel, painted by its background; the border is switched off
// because it would otherwise take up that single pixel.
QWidget* divider(double opacity, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet("background: " + style::rgba(style::separator(opacity)) +
                        "; border: none;");
    return line;
}

// Letter spacing is set on a copy of the label's font and written back, because QLabel::font()
// hands out a const reference. The spacing is absolute, so 1.2 pixels are added after each letter
// whatever the font size.
QLabel* sectionTitle(const QString& text, QWidget* parent) {
    auto* l = label(text, Text::caption2, style::colour(Tint::secondary), parent, QFont::DemiBold);
    QFont f = l->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    l->setFont(f);
    return l;
}

// A flat button styled as a link. The object name matters beyond styling: rebuild() and
// focusFirst() find controls by it. The action is connected as it comes, so callers pass one
// already wrapped by guarded().
QPushButton* linkButton(const QString& text, QWidget* parent, const char* name,
                        const QString& description, std::function<void()> action) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // The arrow is decoration and is kept from screen readers: "Get a free key to start grading →"
    // is announced without its last two characters.
    b->setAccessibleName(QString(text).remove(QStringLiteral(" →")));
    b->setAccessibleDescription(description);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(style::font(Text::caption));
    // The border is there from the start, only transparent, so gaining focus changes its colour
    // and not the button's size; otherwise the text would shift by a pixel.
    b->setStyleSheet("QPushButton { " + style::css(style::colour(Tint::blue)) +
                     " background: transparent; border: 1px solid transparent; border-radius: 3px; "
                     "padding: 0 1px;"
                     " text-align: left; }"
                     "QPushButton:hover { text-decoration: underline; }"
                     "QPushButton:focus { border-color: " +
                     style::rgba(style::focusRing()) + "; }");
    QObject::connect(b, &QPushButton::clicked, b, std::move(action));
    return b;
}

// Passing the widget to the layout's constructor installs the layout on it, so callers only add
// children. Margins are zeroed because the surrounding section sets the padding.
QVBoxLayout* column(QWidget* w, int spacing) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

} // namespace

// The layout must exist before the first update(), as rebuild() adds the content to it, hence its
// creation in the initializer list. The view ends up fully built when the constructor returns;
// onResized still holds its empty default then, so an owner that sets it later has to ask for the
// first height itself.
CompanionView::CompanionView(model::CompanionModel& model, Places places, QWidget* parent)
    : QWidget(parent), m_model(model), m_places(std::move(places)), m_root(new QVBoxLayout(this)) {
    setFixedWidth(kWidth);
    setAttribute(Qt::WA_TranslucentBackground);
    m_root->setContentsMargins(0, 0, 0, 0);
    m_root->setSpacing(0);
    // Makes the layout refresh this widget's minimum and maximum size from its content, so a
    // rebuild with more or fewer sections changes the height without an explicit resize here.
    m_root->setSizeConstraint(QLayout::SetMinAndMaxSize);
    // Notifications come before the value changes: look once the change is done.
    m_model.observe([this](model::Field) { scheduleUpdate(); });
    update();
}

// Folds a burst of changes into one redraw: the first call queues a zero timer, and further calls
// return until update() clears m_pending. With three fields changed in one handler, update() runs
// once and sees all three new values. The timer has this view as its context, so it does not fire
// after the view is gone.
void CompanionView::scheduleUpdate() {
    if (m_pending) return;
    m_pending = true;
    QTimer::singleShot(0, this, [this] { update(); });
}

// Returns a wrapper that keeps m_busy raised while the action runs. It is a count and not a flag
// because handlers can nest: if one opens an alert and a second handler runs in the alert's event
// loop, the count goes 1, 2, 1, 0, and only the last step releases a held redraw.
std::function<void()> CompanionView::guarded(std::function<void()> action) {
    return [this, action = std::move(action)] {
        ++m_busy;
        action();
        if (--m_busy == 0 && m_held) scheduleUpdate(); // once the caller's stack has unwound
    };
}

void CompanionView::update() {
    // Cleared ahead of the early returns below, so a change that comes after a held or skipped
    // update can queue a new one.
    m_pending = false;
    // An alert opened from a control of ours runs its own event loop: a redraw
    // there would delete that control (or its menu) under the running handler.
    if (m_busy > 0) {
        m_held = true;
        return;
    }
    m_held = false;
    ViewState s = describe(m_model);
    // The history does not come from describe(); it is joined in here so that it takes part in the
    // comparison with m_shown and a new trend alone leads to a redraw.
    s.history = m_history;
    if (s.verdictKind != VerdictKind::card) s.history.changeLine.reset(); // it speaks of the card
    // m_built is false before the first build and after restyle(), which forces a rebuild even
    // when the state is equal.
    if (m_built && s == m_shown) return;
    // The new state is moved into m_shown only after the build, because rebuild() still reads it.
    // onResized comes last, so a listener that calls shown() or heightForContent() gets the new
    // content.
    rebuild(s);
    m_shown = std::move(s);
    m_built = true;
    onResized();
}

// Compares with m_history and not with m_shown.history, since update() may have dropped the change
// line from the shown copy. The full history is kept, so the line can appear once a card is on
// show.
void CompanionView::setHistory(HistoryView history) {
    if (history == m_history) return;
    m_history = std::move(history);
    scheduleUpdate();
}

// Colours are baked into style sheets and pixmaps when the widgets are made, so a new scheme needs
// new widgets. If a handler is running, update() holds back and m_built stays false, so the later
// redraw still rebuilds.
void CompanionView::restyle() {
    m_built = false;
    update();
}

// Wrapped labels make the height depend on the width, so it is asked for at kWidth after
// activate() has settled pending layout work. A box layout without any height-for-width item
// answers with a negative value, and then the minimum height wins.
int CompanionView::heightForContent() {
    m_root->activate();
    return std::max(m_root->totalHeightForWidth(kWidth), m_root->totalMinimumSize().height());
}

// Tries the names in order of preference and takes the first enabled control. While a grade runs
// that is Cancel; with a grade button that is disabled it moves on, and Settings, present in each
// build, is the last resort.
void CompanionView::focusFirst() {
    for (const char* name : {"cancel", "grade", "iterate", "keyLink", "settings"})
        if (auto* w = m_content ? m_content->findChild<QWidget*>(name) : nullptr;
            w && w->isEnabled()) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
}

// Handles the keys only when the focused widget is an enabled button inside this view; other cases
// go to the base class. animateClick() shows the button pressed and clicks it a moment later, so
// the handler runs after this event has returned.
void CompanionView::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (auto* b = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
            b && isAncestorOf(b) && b->isEnabled()) {
            b->animateClick();
            return;
        }
    }
    QWidget::keyPressEvent(e);
}

void CompanionView::rebuild(const ViewState& s) {
    ++m_rebuilds;
    // The widgets are made anew: keep the keyboard where it was.
    QString focused;
    // A null name means that the focus was outside this view, and then the block at the end leaves
    // it there instead of pulling the keyboard into the popover.
    if (QWidget* f = QApplication::focusWidget(); f && isAncestorOf(f)) focused = f->objectName();
    // deleteLater() only queues the deletion, so the old widgets are still valid when they are
    // taken out of the layout on the next line. The focus lookup below searches the new tree, so a
    // control of the old one with the same name is not found.
    if (m_content) m_content->deleteLater();
    if (m_content) m_root->removeWidget(m_content);
    m_content = new QWidget(this);
    auto* root = column(m_content, 0);
    root->addWidget(header(s));
    root->addWidget(divider(0.4, m_content));
    root->addWidget(body(s));
    root->addWidget(divider(0.4, m_content));
    root->addWidget(footer());
    m_root->addWidget(m_content);
    m_content->show(); // children added to a shown widget stay hidden until told
    if (!focused.isNull()) {
        QWidget* again = focused.isEmpty() ? nullptr : m_content->findChild<QWidget*>(focused);
        // The same control may be gone or disabled now: after Grade this has started a grade, for
        // example, that button may no longer accept focus, and the keyboard moves to the preferred
        // control instead.
        if (again && again->isEnabled())
            again->setFocus(Qt::OtherFocusReason);
        else
            focusFirst();
    }
}

QWidget* CompanionView::header(const ViewState& s) {
    auto* w = new QWidget(m_content);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(8);
    row->addWidget(brindoMark(m_places.resources, w));
    row->addWidget(
        label("Varnhold", Text::headline, style::colour(Tint::primary), w, QFont::DemiBold));
    row->addWidget(capsule("Companion", Text::caption, style::colour(Tint::secondary),
                           style::colour(Tint::secondary, 0.12), 8, {6, 2, 6, 2}, w));
    row->addStretch(1);
    auto* dot = new Dot(style::colour(s.header.dot), 8, w);
    // The dot tells its state by colour alone, so the same text serves as tooltip and as
    // accessible description.
    dot->setToolTip(qs(s.header.dotTooltip));
    dot->setObjectName("keyStatus");
    dot->setAccessibleName(QCoreApplication::translate("Panel", "Key status"));
    dot->setAccessibleDescription(qs(s.header.dotTooltip));
    row->addWidget(dot);
    return w;
}

namespace {

// NOW: the app in front, or what to bring there.
QWidget* nowSection(const ViewState& s, const std::filesystem::path& home, QWidget* parent) {
    auto* now = new QWidget(parent);
    auto* nowCol = column(now, 6);
    nowCol->addWidget(sectionTitle(QCoreApplication::translate("Panel", "NOW"), now));
    auto* nowRow = new QHBoxLayout;
    nowRow->setSpacing(12);
    // The bundle id is looked up only for a matched app. Without one a neutral search symbol takes
    // the icon's place, and the title below is set in a lighter weight.
    if (s.now.matched) {
        nowRow->addWidget(appGlyph(s.now.bundleId, home, now));
    } else {
        auto* glass = new QLabel(now);
        glass->setPixmap(
            symbol("sparkle.magnifyingglass", style::colour(Tint::secondary), 22).pixmap(22, 22));
        nowRow->addWidget(glass);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = label(qs(s.now.title), Text::title3, style::colour(Tint::primary), now,
                        s.now.matched ? QFont::DemiBold : QFont::Medium);
    title->setWordWrap(true);
    texts->addWidget(title);
    auto* sub = label(qs(s.now.subtitle), Text::caption, style::colour(Tint::secondary), now);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    // The stretch gives the texts all the width the icon leaves, which is what their word wrap
    // works against.
    nowRow->addLayout(texts, 1);
    nowCol->addLayout(nowRow);
    return now;
}

// AGENTS: the coding agents found, or that none were.
QWidget* agentsSection(const ViewState& s, QWidget* parent) {
    auto* agents = new QWidget(parent);
    auto* agentCol = column(agents, 8);
    agentCol->addWidget(sectionTitle(QCoreApplication::translate("Panel", "AGENTS"), agents));
    // The rows arrive already split into lines; nothing is wrapped here, and flowChips() lays them
    // out as given.
    if (s.agentRows.empty())
        agentCol->addWidget(
            label(QCoreApplication::translate("Panel", "No coding agents detected yet"),
                  Text::caption, style::colour(Tint::secondary), agents));
    else
        agentCol->addWidget(flowChips(s.agentRows, agents));
    return agents;
}

// WORKFLOW: the apps of the work so far.
QWidget* workflowSection(const WorkflowView& workflow, QWidget* parent) {
    auto* flow = new QWidget(parent);
    auto* flowCol = column(flow, 6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(sectionTitle(QCoreApplication::translate("Panel", "WORKFLOW"), flow));
    if (workflow.multiModal) {
        titleRow->addWidget(capsule(QCoreApplication::translate("Panel", "multi-modal"),
                                    Text::caption2, style::colour(Tint::blue),
                                    style::colour(Tint::blue, 0.12), 7, {5, 1, 5, 1}, flow));
    }
    titleRow->addStretch(1);
    flowCol->addLayout(titleRow);
    auto* names = label(qs(workflow.names), Text::caption, style::colour(Tint::primary, 0.8), flow);
    names->setWordWrap(true);
    flowCol->addWidget(names);
    return flow;
}

} // namespace

QWidget* CompanionView::body(const ViewState& s) {
    auto* w = new QWidget(m_content);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(14);
    col->addWidget(nowSection(s, m_places.home, w));
    addVerdict(s, w, col);
    col->addWidget(actionsSection(s, w));
    col->addWidget(divider(0.3, w));
    col->addWidget(agentsSection(s, w));
    if (s.workflow) col->addWidget(workflowSection(*s.workflow, w));
    return w;
}

// The grade under way, or the last verdict with its trend; then the note.
void CompanionView::addVerdict(const ViewState& s, QWidget* w, QVBoxLayout* col) {
    // While grading, both the card and the trend are left out. A state of kind card that carries
    // no card draws nothing here, but its trend and note can still appear, since these do not
    // depend on the card.
    if (s.verdictKind == VerdictKind::grading) {
        col->addWidget(gradingBox(s, w));
    } else if (s.verdictKind == VerdictKind::card && s.card) {
        col->addWidget(verdictCard(s, *s.card, w));
    }
    if (!s.history.trend.empty() && s.verdictKind != VerdictKind::grading)
        col->addWidget(new TrendView(s.history.trend, w));
    if (s.note) {
        auto* n = label(qs(*s.note), Text::caption, style::colour(Tint::secondary), w);
        n->setObjectName("note");
        n->setWordWrap(true);
        col->addWidget(n);
    }
}

QWidget* CompanionView::verdictCard(const ViewState& s, const CardState& c, QWidget* parent) {
    auto* card = new RoundedBox(style::colour(tint(c.band), 0.12), 12, parent,
                                style::colour(tint(c.band), 0.4));
    auto* cardCol = new QVBoxLayout(card);
    cardCol->setContentsMargins(12, 12, 12, 12);
    cardCol->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->addWidget(bandPill(c.band, card));
    if (c.score)
        top->addWidget(label(qs(*c.score), Text::caption, style::colour(Tint::secondary), card));
    top->addStretch(1);
    // The link needs a run to open. The id is copied into the handler because c belongs to a state
    // that update() moves away after the build, long before a click.
    if (c.runId)
        top->addWidget(linkButton(
            QCoreApplication::translate("Panel", "Full report"), card, "report",
            QCoreApplication::translate("Panel", "Opens the full report in your browser"),
            guarded([this, id = *c.runId] { m_model.onOpenReport(id); })));
    cardCol->addLayout(top);
    if (c.message) {
        auto* m = label(qs(*c.message), Text::caption, style::colour(Tint::secondary), card);
        m->setWordWrap(true);
        cardCol->addWidget(m);
    }
    for (const auto& f : c.flaws) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->setAlignment(Qt::AlignTop);
        // Aligned to the top so that the marker stays beside the first line when the flaw's text
        // wraps.
        row->addWidget(
            label(qs(f.marker), Text::caption2, style::colour(f.markerColour), card, QFont::Bold),
            0, Qt::AlignTop);
        auto* text = label(qs(f.text), Text::caption, style::colour(Tint::primary, 0.85), card);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        cardCol->addLayout(row);
    }
    if (c.more)
        cardCol->addWidget(
            label(qs(*c.more), Text::caption2, style::colour(Tint::secondary), card));
    if (s.history.changeLine) {
        auto* change = label(qs(*s.history.changeLine), Text::caption,
                             style::colour(Tint::secondary), card, QFont::DemiBold);
        change->setObjectName("change");
        change->setWordWrap(true);
        cardCol->addWidget(change);
    }
    return card;
}

// Grade this and Iterate, with the key link while there is no key.
QWidget* CompanionView::actionsSection(const ViewState& s, QWidget* parent) {
    auto* actions = new QWidget(parent);
    auto* actionCol = column(actions, 6);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // Drawn in white when enabled to stand out on the primary button, and in a faded secondary
    // tint when disabled, because the icon's colour is fixed here and does not follow the style
    // sheet.
    auto* grade = flowButton(
        actions, "grade",
        symbol("checkmark.seal",
               s.gradeEnabled ? QColor(Qt::white) : style::colour(Tint::secondary, 0.6), 16),
        "  " + QCoreApplication::translate("Panel", "&Grade this"), QFont::DemiBold, s.gradeEnabled,
        style::primaryButtonCss(), [this] { m_model.grade(); });
    grade->setCursor(Qt::PointingHandCursor);
    // The description names the nearest obstacle: the missing key comes before the missing app, so
    // with both absent the user hears about the key first.
    grade->setAccessibleDescription(
        s.gradeEnabled
            ? QCoreApplication::translate("Panel", "Grades the work open in the app in front")
        : s.showKeyLink
            ? QCoreApplication::translate("Panel", "Needs an eval API key first")
            : QCoreApplication::translate("Panel", "Bring a supported app to the front first"));
    buttons->addWidget(grade, 1);
    buttons->addWidget(flowButton(
        actions, "iterate", symbol("arrow.triangle.2.circlepath", style::colour(Tint::primary), 16),
        "  " + QCoreApplication::translate("Panel", "&Iterate"), QFont::Normal, s.iterateEnabled,
        style::secondaryButtonCss(), [this] { m_model.iterate(); }));
    // The button went straight into addWidget(), so it is fetched back as the layout's last item.
    // Anything added between these two statements would receive the description instead.
    buttons->itemAt(buttons->count() - 1)
        ->widget()
        ->setAccessibleDescription(QCoreApplication::translate(
            "Panel", "Grades the same run again after you fixed the flaws"));
    actionCol->addLayout(buttons);
    if (s.showKeyLink)
        actionCol->addWidget(
            linkButton(QCoreApplication::translate("Panel", "Get a free key to start grading") +
                           QStringLiteral(" →"),
                       actions, "keyLink",
                       QCoreApplication::translate(
                           "Panel", "Opens the connect page and a box to paste the key into"),
                       guarded([this] { m_model.onGetKey(); })));
    return actions;
}

// Both start a flow; the panel is told when one really started.
QPushButton* CompanionView::flowButton(QWidget* parent, const char* name, const QIcon& icon,
                                       const QString& text, QFont::Weight weight, bool enabled,
                                       const QString& css, std::function<void()> start) {
    auto* b = new QPushButton(icon, text, parent);
    b->setObjectName(name);
    // Turns the caption into a spoken name: "  &Grade this" loses the mnemonic mark and the two
    // spaces that set it off from the icon, leaving "Grade this".
    b->setAccessibleName(QString(text).remove('&').trimmed());
    b->setEnabled(enabled);
    b->setFont(style::font(Text::body, weight));
    b->setMinimumHeight(32);
    b->setStyleSheet(css);
    // start() may return without a grade under way, so the model is asked before onFlowStarted is
    // called. Both calls lie inside the guard, so a redraw cannot remove the button between them.
    QObject::connect(b, &QPushButton::clicked, this, guarded([this, start = std::move(start)] {
                         start();
                         if (m_model.grading()) onFlowStarted();
                     }));
    return b;
}

QWidget* CompanionView::footer() {
    auto* w = new QWidget(m_content);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    row->addWidget(linkButton(
        QCoreApplication::translate("Panel", "Wire my tools"), w, "wire",
        QCoreApplication::translate(
            "Panel", "Adds the validation to your coding tools and says which are wired"),
        guarded([this] { m_model.onWire(); })));
    row->addStretch(1);
    auto* settings = new QToolButton(w);
    settings->setText(QCoreApplication::translate("Panel", "&Settings"));
    settings->setObjectName("settings");
    settings->setAccessibleName(QCoreApplication::translate("Panel", "Settings"));
    settings->setAccessibleDescription(
        QCoreApplication::translate("Panel", "Key, start at login, uninstall and quit"));
    settings->setFocusPolicy(Qt::StrongFocus);
    settings->setFont(style::font(Text::caption));
    // The menu opens on the press itself; the tool button has no click action of its own.
    settings->setPopupMode(QToolButton::InstantPopup);
    settings->setToolButtonStyle(Qt::ToolButtonTextOnly);
    settings->setStyleSheet(style::menuButtonCss());
    auto* menu = new QMenu(settings);
    menu->setObjectName("settingsMenu");
    menu->setStyleSheet(style::menuCss());
    fillSettings(menu);
    // The open menu runs in an event loop of its own inside the button's handler.
    // The desktop's items may have been wired after the build, and the
    // start-at-login state may have changed outside: look at each opening.
    QObject::connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        ++m_busy;
        fillSettings(menu);
    });
    // Balances the increment made on opening, so a change held back while the menu was open is
    // drawn after it closes. The items have guards of their own, which cover an action that runs
    // on after the menu has hidden.
    QObject::connect(menu, &QMenu::aboutToHide, this, [this] {
        if (--m_busy == 0 && m_held) scheduleUpdate();
    });
    settings->setMenu(menu);
    row->addWidget(settings);
    return w;
}

void CompanionView::fillSettings(QMenu* menu) {
    // Clearing deletes the actions the menu owns along with their connections, so filling it at
    // each opening neither doubles an item nor leaves an old handler behind.
    menu->clear();
    menu->addAction(QCoreApplication::translate("Settings", "Get a free &key…"), this,
                    guarded([this] { m_model.onGetKey(); }));
    if (onEnterKey)
        menu->addAction(QCoreApplication::translate("Settings", "&Enter key…"), this,
                        guarded([this] { onEnterKey(); }));
    if (startsAtLogin && setStartAtLogin) {
        QAction* login =
            menu->addAction(QCoreApplication::translate("Settings", "Start at &login"));
        login->setObjectName("startAtLogin");
        login->setCheckable(true);
        // The state is set before toggled is connected; the other way round, merely opening the
        // menu would call the setter.
        login->setChecked(startsAtLogin());
        // guarded() takes an action without arguments, so the new value is bound into a small
        // lambda, which is wrapped and called at once.
        QObject::connect(login, &QAction::toggled, this,
                         [this](bool on) { guarded([this, on] { setStartAtLogin(on); })(); });
    }
    // Two separate conditions: both callbacks must be set, and the getter must return a value. A
    // returned false still shows the item, only unchecked.
    if (regradeOnSave && setRegradeOnSave)
        if (const auto on = regradeOnSave()) {
            QAction* regrade =
                menu->addAction(QCoreApplication::translate("Settings", "&Re-grade on save"));
            regrade->setObjectName("regradeOnSave");
            regrade->setCheckable(true);
            regrade->setChecked(*on);
            QObject::connect(regrade, &QAction::toggled, this, [this](bool enable) {
                guarded([this, enable] { setRegradeOnSave(enable); })();
            });
        }
    if (onShowHistory)
        menu->addAction(QCoreApplication::translate("Settings", "&History…"), this,
                        guarded([this] { onShowHistory(); }));
    menu->addAction(QCoreApplication::translate("Settings", "&Uninstall Varnhold…"), this,
                    guarded([this] { m_model.onUninstall(); }));
    menu->addSeparator();
    menu->addAction(QCoreApplication::translate("Settings", "&Quit"), this,
                    guarded([this] { m_model.onQuit(); }));
}

// Motion, the time so far and a way out while a grade runs.
QWidget* CompanionView::gradingBox(const ViewState& s, QWidget* parent) {
    // The elapsed time is written straight into its label by a timer, so it moves on without a new
    // ViewState and the spinner is not restarted by a rebuild.
    auto* box = new RoundedBox(style::colour(Tint::secondary, 0.08), 12, parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto* spinner = new Spinner(style::colour(Tint::blue), 16, box);
    spinner->setObjectName("spinner");
    spinner->setAccessibleName(QCoreApplication::translate("Panel", "Grading in progress"));
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* what = label(qs(s.gradingText), Text::callout, style::colour(Tint::secondary), box);
    what->setObjectName("gradingText");
    what->setWordWrap(true);
    texts->addWidget(what);
    if (s.warmingReport) {
        auto* warming =
            label(qs(*s.warmingReport), Text::caption2, style::colour(Tint::secondary), box);
        warming->setObjectName("warmingReport");
        warming->setWordWrap(true);
        texts->addWidget(warming);
    }
    auto* elapsed = label("", Text::caption2, style::colour(Tint::secondary), box);
    elapsed->setObjectName("elapsed");
    // Shows the time against the bridge's default deadline. When the model has no elapsed time,
    // the label keeps its last text.
    const auto tick = [this, elapsed] {
        if (auto e = m_model.gradingElapsed())
            elapsed->setText(qs(elapsedText(*e, eval::EvalBridge::kDefaultDeadlineSec)));
    };
    // Run once by hand, as the timer's first tick comes half a second later and the label would be
    // blank until then.
    tick();
    // The timer is a child of the label it writes to, so both go together when a rebuild drops
    // this box, and no tick reaches a deleted label.
    auto* timer = new QTimer(elapsed);
    QObject::connect(timer, &QTimer::timeout, elapsed, tick);
    timer->start(500);
    texts->addWidget(elapsed);
    row->addLayout(texts, 1);
    auto* cancel = new QPushButton(QCoreApplication::translate("Panel", "&Cancel"), box);
    cancel->setObjectName("cancel");
    cancel->setFont(style::font(Text::caption));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setMinimumHeight(24);
    cancel->setToolTip(QCoreApplication::translate("Panel", "Stop this grade"));
    cancel->setAccessibleName(QCoreApplication::translate("Panel", "Cancel grading"));
    cancel->setAccessibleDescription(
        QCoreApplication::translate("Panel", "Stops the running grade; no verdict is kept"));
    cancel->setStyleSheet(style::secondaryButtonCss());
    QObject::connect(cancel, &QPushButton::clicked, this, guarded([this] { m_model.cancel(); }));
    row->addWidget(cancel, 0, Qt::AlignVCenter);
    return box;
}

} // namespace varnhold::view
