#include "platform/x11/x11_capture.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include "platform/linux/png_writer.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x_connection.h"

namespace varnhold::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Modifier keys that would turn our Ctrl+C into another chord.
constexpr std::array kModifierKeysyms = {
    XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R,        XK_Alt_L,      XK_Alt_R, XK_Meta_L,
    XK_Meta_R,  XK_Super_L, XK_Super_R,   XK_ISO_Level3_Shift, XK_Mode_switch};

// How long our own windows get to leave the screen, and the app to paint
// what they uncovered (no compositor keeps that for it).
constexpr auto kAsideWait = 500ms;
constexpr auto kRepaintWait = 400ms;
constexpr auto kRepaintQuiet = 40ms;

int maskShift(unsigned long mask) {
    return mask ? std::countr_zero(mask) : 0;
}

struct ImageDeleter {
    void operator()(XImage* xi) const {
        if (xi) XDestroyImage(xi);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// An X image in the layout QImage reads as it is: 32 bits, 0xRRGGBB masks,
// our byte order.
bool nativeLayout(const XImage* xi, const Visual* visual) {
    return xi->bits_per_pixel == 32 && visual->red_mask == 0xff0000 &&
           visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
           xi->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
}

// Feeds an X image's rows to the encoder: straight from the server's buffer
// in the usual layout, else (16-bit, swapped bytes) through one row of ours.
bool feed(xdg::PngWriter& out, XImage* xi, const Visual* visual) {
    if (nativeLayout(xi, visual))
        return out.rows(reinterpret_cast<const unsigned char*>(xi->data), xi->bytes_per_line,
                        xi->height);
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint32_t {
        if (!mask) return 0;
        const unsigned long v = (pixel & mask) >> maskShift(mask);
        const unsigned long max = mask >> maskShift(mask);
        return static_cast<uint32_t>(v * 255 / max);
    };
    std::vector<uint32_t> row(static_cast<std::size_t>(xi->width));
    for (int y = 0; y < xi->height; ++y) {
        for (int x = 0; x < xi->width; ++x) {
            const unsigned long p = XGetPixel(xi, x, y);
            row[static_cast<std::size_t>(x)] = 0xff000000u | channel(p, visual->red_mask) << 16 |
                                               channel(p, visual->green_mask) << 8 |
                                               channel(p, visual->blue_mask);
        }
        if (!out.rows(reinterpret_cast<const unsigned char*>(row.data()), 0, 1)) return false;
    }
    return true;
}

bool intersects(const XRectangle& a, const XRectangle& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

} // namespace

struct X11CaptureDesktop::Impl {
    std::filesystem::path home;
    std::string own;
    std::unique_ptr<X11Desktop> apps; // made at the first capture: most sessions never grade
    std::unique_ptr<XConnection> x;
    SelectionWatch watch; // from the start: PRIMARY's age needs the history
    bool hasXTest = false, hasComposite = false, hasDamage = false;
    int damageEvent = 0;
    int pngLevel = xdg::kWindowPngLevel;
    std::function<void(bool)> aside;
    Atom activeWindow = 0, stacking = 0, wmWindowType = 0, typeNormal = 0, wmState = 0, hidden = 0,
         compositor = 0;

    Impl(std::filesystem::path h, std::string o) : home(std::move(h)), own(std::move(o)) {}

    // The connection is opened at the first call that needs it: an idle
    // tray that never grades keeps one X connection (and its buffers) fewer.
    bool tried = false;
    void connect() {
        if (std::exchange(tried, true)) return;
        x = XConnection::open();
        if (!x) return;
        Display* d = x->display();
        int event = 0, error = 0, major = 0, minor = 0;
        hasXTest = XTestQueryExtension(d, &event, &error, &major, &minor);
        major = 0, minor = 2;
        hasComposite = XCompositeQueryExtension(d, &event, &error) &&
                       XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
        hasDamage = XDamageQueryExtension(d, &damageEvent, &error);
        activeWindow = x->atom("_NET_ACTIVE_WINDOW");
        stacking = x->atom("_NET_CLIENT_LIST_STACKING");
        wmWindowType = x->atom("_NET_WM_WINDOW_TYPE");
        typeNormal = x->atom("_NET_WM_WINDOW_TYPE_NORMAL");
        wmState = x->atom("_NET_WM_STATE");
        hidden = x->atom("_NET_WM_STATE_HIDDEN");
        compositor = x->atom(("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str());
    }

    // Client windows front first.
    std::vector<Window> frontToBack() {
        auto list = x->cardinals(x->root(), stacking, XA_WINDOW);
        return {list.rbegin(), list.rend()};
    }

    bool isNormal(Window w) {
        auto types = x->cardinals(w, wmWindowType, XA_ATOM);
        if (!types.empty() && types[0] != typeNormal) return false;
        for (unsigned long s : x->cardinals(w, wmState, XA_ATOM))
            if (s == hidden) return false;
        return true;
    }

    bool compositing() {
        return hasComposite && XGetSelectionOwner(x->display(), compositor) != None;
    }

    // The child of the root that holds `w` (its frame under a reparenting
    // window manager): what a compositor redirects.
    Window topLevel(Window w) {
        Display* d = x->display();
        for (;;) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &n)) return w;
            if (children) XFree(children);
            if (!parent || parent == root) return w;
            w = parent;
        }
    }

    std::optional<XRectangle> onRoot(Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x->display(), w, &a) || a.map_state != IsViewable)
            return std::nullopt;
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(x->display(), w, x->root(), 0, 0, &rx, &ry, &child);
        return XRectangle{static_cast<short>(rx), static_cast<short>(ry),
                          static_cast<unsigned short>(a.width),
                          static_cast<unsigned short>(a.height)};
    }

    // Viewable windows of this process over `area`, managed or not (menus).
    std::vector<Window> ownWindowsOver(const XRectangle& area) {
        const int self = static_cast<int>(::getpid());
        std::vector<Window> out;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        std::vector<Window> candidates = frontToBack();
        if (XQueryTree(x->display(), x->root(), &root, &parent, &children, &n)) {
            candidates.insert(candidates.end(), children, children + n);
            if (children) XFree(children);
        }
        for (Window w : candidates) {
            if (x->pidOf(w) != self) continue;
            if (auto r = onRoot(w); r && intersects(*r, area)) out.push_back(w);
        }
        return out;
    }

    // Whether any of `windows` still lies over `area` (hidden or moved away).
    bool anyOver(const std::vector<Window>& windows, const XRectangle& area) {
        for (Window w : windows)
            if (auto r = onRoot(w); r && intersects(*r, area)) return true;
        return false;
    }

    // Reads `w` (with `attrs`) as PNG, band by band so that the frame is
    // never held whole: from the compositor's copy of its own pixels when
    // there is one, else from the screen.
    std::optional<std::string> shoot(Window w, const XWindowAttributes& attrs, int level) {
        Display* d = x->display();
        Drawable source = w;
        const Visual* visual = attrs.visual;
        int depth = attrs.depth, sx = 0, sy = 0, width = 0, height = 0;
        Pixmap pixmap = 0;
        if (compositing()) {
            const Window top = topLevel(w);
            XWindowAttributes topAttrs{};
            int ox = 0, oy = 0;
            Window child = 0;
            if (XGetWindowAttributes(d, top, &topAttrs) &&
                XTranslateCoordinates(d, w, top, 0, 0, &ox, &oy, &child)) {
                sx = std::max(0, ox), sy = std::max(0, oy);
                width = std::min(topAttrs.width + 2 * topAttrs.border_width, ox + attrs.width) - sx;
                height =
                    std::min(topAttrs.height + 2 * topAttrs.border_width, oy + attrs.height) - sy;
                pixmap = XCompositeNameWindowPixmap(d, top);
                // Not redirected after all (a full-screen window the
                // compositor let through): read the screen.
                ImagePtr probe(width > 0 && height > 0
                                   ? XGetImage(d, pixmap, sx, sy, static_cast<unsigned>(width), 1,
                                               AllPlanes, ZPixmap)
                                   : nullptr);
                if (probe) {
                    source = pixmap;
                    visual = topAttrs.visual;
                    depth = topAttrs.depth;
                } else {
                    XFreePixmap(d, pixmap);
                    pixmap = 0;
                }
            }
        }
        if (!pixmap) {
            // Only the part on screen can be read back.
            int rx = 0, ry = 0;
            Window child = 0;
            XTranslateCoordinates(d, w, x->root(), 0, 0, &rx, &ry, &child);
            XWindowAttributes rootAttrs{};
            XGetWindowAttributes(d, x->root(), &rootAttrs);
            sx = std::max(0, -rx), sy = std::max(0, -ry);
            width = std::min(attrs.width, rootAttrs.width - rx) - sx;
            height = std::min(attrs.height, rootAttrs.height - ry) - sy;
        }
        std::optional<std::string> png;
        if (width > 0 && height > 0) {
            xdg::PngWriter out(width, height, depth == 32, level);
            const int band = std::max(1, (1 << 20) / (width * 4)); // about 1 MiB a read
            bool ok = true;
            for (int y = 0; ok && y < height; y += band) {
                const int rows = std::min(band, height - y);
                ImagePtr xi(XGetImage(d, source, sx, sy + y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(rows), AllPlanes, ZPixmap));
                ok = xi && feed(out, xi.get(), visual);
            }
            if (ok) png = out.finish();
        }
        if (pixmap) XFreePixmap(d, pixmap);
        return png;
    }

    // Waits until the app has painted what our windows uncovered: damage
    // comes in, then stops for a moment.
    void awaitRepaint(Damage damage) {
        Display* d = x->display();
        const auto deadline = Clock::now() + kRepaintWait;
        std::optional<Clock::time_point> last;
        while (Clock::now() < deadline) {
            XSync(d, False);
            while (XPending(d)) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type == damageEvent + XDamageNotify) last = Clock::now();
            }
            XDamageSubtract(d, damage, None, None);
            if (last && Clock::now() - *last >= kRepaintQuiet) return;
            std::this_thread::sleep_for(5ms);
        }
    }
};

X11CaptureDesktop::X11CaptureDesktop(std::filesystem::path home, std::string ownIdentity)
    : m(std::make_unique<Impl>(std::move(home), std::move(ownIdentity))) {}

X11CaptureDesktop::~X11CaptureDesktop() = default;

void X11CaptureDesktop::setOwnWindowsAside(std::function<void(bool)> aside) {
    std::lock_guard lock(m_mutex);
    m->aside = std::move(aside);
}

void X11CaptureDesktop::setPngLevel(int level) {
    std::lock_guard lock(m_mutex);
    m->pngLevel = level;
}

std::optional<platform::RunningApp> X11CaptureDesktop::firstRunning(const std::string& identity) {
    std::lock_guard lock(m_mutex);
    if (!m->apps) m->apps = std::make_unique<X11Desktop>(m->home, m->own);
    for (auto& app : m->apps->running())
        if (app.identity == identity) return app;
    return std::nullopt;
}

void X11CaptureDesktop::activate(const platform::RunningApp& app) {
    std::lock_guard lock(m_mutex);
    m->connect();
    if (!m->x || !app.pid) return;
    // Its front-most window, preferring a normal one over dialogs and panels.
    Window target = 0;
    for (Window w : m->frontToBack()) {
        if (m->x->pidOf(w) != app.pid) continue;
        if (!target) target = w;
        if (m->isNormal(w)) {
            target = w;
            break;
        }
    }
    if (!target) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = m->activeWindow;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2; // from a pager-like tool: the user asked for it
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(m->x->display(), m->x->root(), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(m->x->display());
}

std::optional<int> X11CaptureDesktop::frontmostPid() {
    std::lock_guard lock(m_mutex);
    m->connect();
    if (!m->x) return std::nullopt;
    auto active = m->x->cardinals(m->x->root(), m->activeWindow, XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    return m->x->pidOf(active[0]);
}

bool X11CaptureDesktop::trusted() {
    // Under a Wayland compositor XTest reaches only X clients, not the user's apps.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0) return false;
    std::lock_guard lock(m_mutex);
    m->connect();
    return m->x && m->hasXTest;
}

void X11CaptureDesktop::sendCopy(platform::CopyKeys keys) {
    std::lock_guard lock(m_mutex);
    m->connect();
    if (!m->x || !m->hasXTest) return;
    Display* d = m->x->display();
    // Let go of modifiers the user still holds, or Ctrl+C becomes Ctrl+Alt+C.
    char down[32] = {};
    XQueryKeymap(d, down);
    std::vector<KeyCode> released;
    for (KeySym sym : kModifierKeysyms) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code && (down[code / 8] & (1 << (code % 8))) &&
            std::find(released.begin(), released.end(), code) == released.end()) {
            XTestFakeKeyEvent(d, code, False, CurrentTime);
            released.push_back(code);
        }
    }
    std::vector<KeyCode> chord = {XKeysymToKeycode(d, XK_Control_L)};
    if (keys == platform::CopyKeys::ControlShift) chord.push_back(XKeysymToKeycode(d, XK_Shift_L));
    chord.push_back(XKeysymToKeycode(d, XK_c));
    const bool complete = std::find(chord.begin(), chord.end(), KeyCode{0}) == chord.end();
    // A layout that lacks a key gets nothing rather than half a chord.
    if (complete) {
        for (KeyCode c : chord)
            XTestFakeKeyEvent(d, c, True, CurrentTime);
        for (auto it = chord.rbegin(); it != chord.rend(); ++it)
            XTestFakeKeyEvent(d, *it, False, CurrentTime);
    }
    // The user's fingers are still on them: hand the keys back as they were.
    for (KeyCode c : released)
        XTestFakeKeyEvent(d, c, True, CurrentTime);
    XSync(d, False);
}

std::optional<int> X11CaptureDesktop::selectionOwnerPid() {
    std::lock_guard lock(m_mutex);
    m->connect();
    if (!m->x) return std::nullopt;
    const Window owner = XGetSelectionOwner(m->x->display(), XA_PRIMARY);
    if (!owner) return std::nullopt;
    return m->x->pidOf(owner);
}

std::optional<int> X11CaptureDesktop::freshSelectionOwnerPid() {
    std::lock_guard lock(m_mutex);
    return m->watch.freshPrimaryOwnerPid();
}

std::vector<platform::WindowEntry> X11CaptureDesktop::windowList() {
    std::lock_guard lock(m_mutex);
    m->connect();
    std::vector<platform::WindowEntry> out;
    if (!m->x) return out;
    for (Window w : m->frontToBack()) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(m->x->display(), w, &attrs)) continue;
        platform::WindowEntry e;
        if (auto pid = m->x->pidOf(w)) e.ownerPid = *pid;
        e.layer = attrs.map_state == IsViewable && m->isNormal(w) ? 0 : 1;
        e.width = attrs.width;
        e.height = attrs.height;
        e.number = static_cast<long long>(w);
        std::string title = m->x->text(w, m->x->atom("_NET_WM_NAME"));
        if (title.empty()) title = m->x->text(w, XA_WM_NAME);
        if (!title.empty()) e.title = std::move(title);
        out.push_back(e);
    }
    return out;
}

std::optional<std::string> X11CaptureDesktop::windowPNG(long long number) {
    std::unique_lock lock(m_mutex);
    m->connect();
    if (!m->x) return std::nullopt;
    Display* d = m->x->display();
    const auto w = static_cast<Window>(number);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
    const auto area = m->onRoot(w);
    if (!area) return std::nullopt;

    // Our panel (or a menu of ours) over the window would be in the picture:
    // it steps aside for the read and comes back after.
    const std::vector<Window> covering =
        m->aside ? m->ownWindowsOver(*area) : std::vector<Window>{};
    // Without a compositor the app must first paint what our window uncovers.
    const bool needsRepaint = !covering.empty() && !m->compositing();
    Damage damage = 0;
    if (needsRepaint && m->hasDamage)
        damage = XDamageCreate(d, m->topLevel(w), XDamageReportNonEmpty);
    const auto aside = m->aside;
    bool stepped = false;
    // The hook runs on the GUI thread, which may need this object meanwhile.
    auto comeBack = [&] {
        if (!stepped) return;
        stepped = false;
        lock.unlock();
        aside(false);
        lock.lock();
    };
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{comeBack};
    if (!covering.empty()) {
        lock.unlock();
        aside(true);
        lock.lock();
        stepped = true;
        const auto deadline = Clock::now() + kAsideWait;
        while (m->anyOver(covering, *area) && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (damage) m->awaitRepaint(damage);
    }
    if (damage) XDamageDestroy(d, damage);

    // Encoded as it is read: a band of the frame in memory, never a file.
    auto png = m->shoot(w, attrs, m->pngLevel);
    comeBack();
    return png;
}

} // namespace varnhold::x11
