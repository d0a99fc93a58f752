#include "app/popover.h"

#include <functional>
#include <memory>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/wayland/compositor_ipc.h"
#include "view/companion_view.h"
#include "view/style.h"

namespace varnhold::app {
namespace {

constexpr int kRadius = 12;
constexpr auto kClickGrace = std::chrono::milliseconds(350);

// Qt's own connection to the X server; none on other platforms.
Display* guiDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// A panel of the tray icon, not a window of its own: keep it out of the
// taskbar and the pager (Qt marks tool windows as utility windows only).
// Set on the window before it is mapped, so that no taskbar shows it even
// for a moment; Qt adds its own states to what it finds there.
void skipTaskbarBeforeMap(WId window) {
    Display* d = guiDisplay();
    if (!d) return;
    const Atom states[] = {XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                           XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};
    XChangeProperty(d, static_cast<Window>(window), XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(states), 2);
    XFlush(d);
}

// The same for a mapped window, which the window manager owns the state of.
void skipTaskbar(WId window) {
    Display* d = guiDisplay();
    if (!d) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1; // add
    ev.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False));
    ev.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False));
    ev.xclient.data.l[3] = 2; // from a pager-like tool
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XFlush(d);
}

// Asks the window manager for the focus on the user's behalf. Opened from a
// StatusNotifierItem host, the panel has no user time of its own to show,
// and a manager that prevents focus stealing would leave it unfocused: no
// Escape, no closing on a click elsewhere.
void activateOnServer(WId window) {
    Display* d = guiDisplay();
    if (!d || !window) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2; // from a pager-like tool: the user asked for it
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XFlush(d);
}

// Whether the X server has the keyboard focus on `window` now. Qt learns of
// a focus change only when it reads the event, which may be later.
bool serverFocusOn(const QWidget& window) {
    Display* d = guiDisplay();
    if (!d) return window.isActiveWindow();
    const WId id = window.internalWinId(); // none yet if never shown
    if (!id) return false;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == static_cast<Window>(id);
}

// sway centres a floating X11 window whatever position it asks for, and
// again on every resize: ask sway itself, once the window is in its tree.
void placeOnSway(QWidget* widget, const std::string& sock, QPoint at) {
    if (sock.empty() || !guiDisplay()) return;
    const auto window = static_cast<unsigned long>(widget->winId());
    auto tries = std::make_shared<int>(0);
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [w = QPointer<QWidget>(widget), sock, window, at, tries, attempt] {
        if (!w || !w->isVisible()) return;
        if (wayland::swayMoveXWindow(sock, window, at.x(), at.y())) {
            *attempt = nullptr; // ends the cycle that keeps it alive
            return;
        }
        if (++*tries < 10)
            QTimer::singleShot(30, w, [attempt] {
                if (*attempt) (*attempt)();
            });
        else
            *attempt = nullptr;
    };
    (*attempt)();
}

} // namespace

bool compositingActive() {
    Display* d = guiDisplay();
    if (!d) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

Popover::Popover(model::CompanionModel& model, bool translucent, view::Places places,
                 std::string swaySocket)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_model(model), m_view(new view::CompanionView(model, std::move(places))),
      m_scroll(new QScrollArea(this)), m_translucent(translucent),
      m_swaySocket(std::move(swaySocket)) {
    if (translucent) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The body scrolls when the panel would not fit the screen (a large
    // scale on a small monitor); otherwise no scroll bar shows.
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setWidget(m_view);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_view->setAutoFillBackground(false); // setWidget turned it on: the panel paints its ground
    layout->addWidget(m_scroll);
    m_view->onResized = [this] { fit(); };
    // Keep the panel up while a grade runs: the capture moves focus to the
    // graded app, and the verdict should be there when it comes back.
    m_view->onFlowStarted = [this] { m_holdOpen = true; };
    m_model.observe([this](model::Field f) {
        // Told before the change: grading is about to turn false, the flow is over.
        if (f == model::Field::grading && m_model.grading()) {
            // A flow that ends at once (a quick failure, a local service) can
            // end before the focus loss from its capture has reached us: the
            // hold then lasts until the user is back at the panel.
            if (serverFocusOn(*this)) m_holdOpen = false;
            refuseFocus(false); // the user may come back to it by keyboard
        }
    });
    fit();
}

void Popover::fit() {
    // Window lists and screen readers name the panel by what it shows.
    const auto& shown = m_view->shown();
    QString title = QCoreApplication::translate("Panel", "Varnhold — %1", "window title")
                        .arg(QString::fromStdString(shown.now.title));
    if (shown.verdictKind == view::VerdictKind::grading)
        title += " — " + QCoreApplication::translate("Panel", "Grading…");
    if (shown.verdictKind == view::VerdictKind::card && shown.card) {
        title += " — " + QString::fromStdString(view::bandLabel(shown.card->band));
        if (shown.card->score) title += " · " + QString::fromStdString(*shown.card->score);
    }
    setWindowTitle(title);
    const int content = m_view->heightForContent();
    const QRect area = workArea(m_anchor);
    const int h = std::min(content, std::max(120, area.height() - 8));
    const int bar = content > h ? m_scroll->verticalScrollBar()->sizeHint().width() : 0;
    setFixedSize(view::CompanionView::kWidth + bar, h);
    if (!m_translucent) {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, width(), h), kRadius, kRadius);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    // Only moved: raising or activating here would take the focus from the
    // app a capture is sending the copy shortcut to.
    if (isVisible() && !m_anchor.isNull()) {
        move(placeAt(m_anchor));
        placeOnSway(this, m_swaySocket, placeAt(m_anchor));
    }
}

QRect Popover::workArea(const QRect& anchor) const {
    QScreen* screen = anchor.isNull() ? nullptr : QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
}

QPoint Popover::placeAt(const QRect& anchor) const {
    const QRect area = workArea(anchor);
    // Below the icon when there is room, else above it (a panel at the bottom).
    int x = anchor.center().x() - width() / 2;
    int y = anchor.bottom() + 6;
    if (y + height() > area.bottom()) y = anchor.top() - 6 - height();
    x = std::clamp(x, area.left() + 4, std::max(area.left() + 4, area.right() - width() - 4));
    y = std::clamp(y, area.top() + 4, std::max(area.top() + 4, area.bottom() - height() - 4));
    return {x, y};
}

void Popover::showAt(const QRect& anchor) {
    m_anchor = anchor;
    m_aside = false;
    refuseFocus(false);
    fit(); // the anchor's screen decides how tall it may be
    move(placeAt(anchor));
    if (!isVisible()) skipTaskbarBeforeMap(winId());
    // Iconified by the window manager before: Qt maps it again as it leaves
    // that state, which a plain show() would not.
    if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    skipTaskbar(winId());
    raise();
    activateWindow();
    activateOnServer(winId());
    placeOnSway(this, m_swaySocket, placeAt(anchor));
    m_view->focusFirst();
}

void Popover::setAside(bool aside) {
    if (aside) {
        if (!isVisible() || m_aside) return;
        m_aside = true;
        hide();
        return;
    }
    if (!m_aside) return;
    m_aside = false;
    // Mapped again, a window may be handed the focus: it declines it until
    // the flow is over or the user opens it anew.
    refuseFocus(true);
    skipTaskbarBeforeMap(winId());
    show();
    skipTaskbar(winId());
}

void Popover::refuseFocus(bool refuse) {
    setAttribute(Qt::WA_ShowWithoutActivating, refuse);
    if (QWindow* w = windowHandle()) w->setFlag(Qt::WindowDoesNotAcceptFocus, refuse);
}

void Popover::dismiss() {
    m_holdOpen = false;
    m_aside = false;
    hide();
    m_hiddenAt.reset(); // hiding may have sent a deactivation of its own
}

bool Popover::consumeJustClosed() {
    const bool just = m_hiddenAt && std::chrono::steady_clock::now() - *m_hiddenAt < kClickGrace;
    m_hiddenAt.reset();
    return just;
}

bool Popover::isOpen() const {
    return isVisible() && !(windowState() & Qt::WindowMinimized);
}

void Popover::changeEvent(QEvent* e) {
    // A taskbar or a pager that iconifies the panel closes it; Qt would keep
    // it visible, and no later show() would map it again.
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
        QTimer::singleShot(0, this, [this] {
            if (!(windowState() & Qt::WindowMinimized)) return;
            m_holdOpen = false;
            m_aside = false;
            hide(); // stays iconified in Qt's eyes until it is shown again
        });
    QWidget::changeEvent(e);
}

bool Popover::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) m_holdOpen = false; // the user is back
    if (e->type() == QEvent::WindowDeactivate && isVisible() && !m_holdOpen && !m_model.grading()) {
        // A menu of ours (Settings) or a dialog opened from it takes focus
        // without the user leaving.
        if (!QApplication::activePopupWidget() && !QApplication::activeModalWidget()) {
            m_hiddenAt = std::chrono::steady_clock::now();
            hide();
        }
    }
    return QWidget::event(e);
}

void Popover::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(e);
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!m_translucent) {
        // The mask cuts the corners; every pixel it keeps must be panel. A
        // soft edge here would blend with the window's light background.
        p.fillRect(rect(), view::style::panel());
        return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = view::style::panel();
    fill.setAlphaF(0.94f);
    p.setPen(QPen(view::style::separator(0.5), 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
}

} // namespace varnhold::app
