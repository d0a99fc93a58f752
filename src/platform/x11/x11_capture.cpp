#include "platform/x11/x11_capture.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include "platform/x11/x11_selection.h"
#include "platform/x11/x_connection.h"

namespace varnhold::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Modifier keys that would turn our Ctrl+C into another chord.
constexpr std::array kModifierKeysyms = {XK_Shift_L,   XK_Shift_R, XK_Control_L,       XK_Control_R,
                                         XK_Alt_L,     XK_Alt_R,   XK_Meta_L,          XK_Meta_R,
                                         XK_Super_L,   XK_Super_R, XK_ISO_Level3_Shift, XK_Mode_switch};

// How long our own windows get to leave the screen, and the app to paint
// what they uncovered (no compositor keeps that for it).
constexpr auto kAsideWait = 500ms;
constexpr auto kRepaintWait = 400ms;
constexpr auto kRepaintQuiet = 40ms;

// Measured on a 3840×2160 frame (bench/capture_bench): level 1 takes about
// half the time of the default for a body a fifth larger.
constexpr int kDefaultPngLevel = 1;

int maskShift(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

struct ImageDeleter {
    void operator()(XImage* xi) const {
        if (xi) XDestroyImage(xi);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// An X image in the layout QImage reads as it is: 32 bits, 0xRRGGBB masks,
// our byte order.
bool nativeLayout(const XImage* xi, const Visual* visual) {
    return xi->bits_per_pixel == 32 && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff &&
           xi->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
}

// Other layouts (16-bit, swapped bytes) are rare: rewrite each pixel into
// the image's own buffer when it is 32 bits wide, else into a new one.
std::optional<std::string> encodeForeign(XImage* xi, const Visual* visual, int level) {
    QImage img(xi->width, xi->height, QImage::Format_RGB32);
    if (img.isNull()) return std::nullopt;
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint32_t {
        if (!mask) return 0;
        const unsigned long v = (pixel & mask) >> maskShift(mask);
        const unsigned long max = mask >> maskShift(mask);
        return static_cast<uint32_t>(v * 255 / max);
    };
    for (int y = 0; y < xi->height; ++y) {
        auto* out = reinterpret_cast<uint32_t*>(img.scanLine(y));
        for (int x = 0; x < xi->width; ++x) {
            const unsigned long p = XGetPixel(xi, x, y);
            out[x] = 0xff000000u | channel(p, visual->red_mask) << 16 |
                     channel(p, visual->green_mask) << 8 | channel(p, visual->blue_mask);
        }
    }
    return encodePng(img.bits(), img.width(), img.height(), static_cast<int>(img.bytesPerLine()), false,
                     level);
}

bool intersects(const XRectangle& a, const XRectangle& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

} // namespace

std::optional<std::string> encodePng(unsigned char* pixels, int width, int height, int stride,
                                     bool alpha, int level) {
    if (!alpha) {
        // The server leaves the pad byte undefined; PNG needs it opaque.
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < width; ++x) row[x] |= 0xff000000u;
        }
    }
    // A view of the same bytes: no copy of the frame.
    const QImage view(pixels, width, height, stride,
                      alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (view.isNull()) return std::nullopt;
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, "PNG");
    // Qt maps quality q to zlib level (100 - q) * 9 / 91.
    if (level >= 0) writer.setQuality(100 - (91 * std::min(level, 9) + 8) / 9);
    if (!writer.write(view) || out.isEmpty()) return std::nullopt;
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

struct X11CaptureDesktop::Impl {
    std::filesystem::path home;
    std::string own;
    std::unique_ptr<X11Desktop> apps; // made at the first capture: most sessions never grade
    std::unique_ptr<XConnection> x;
    SelectionWatch watch; // from the start: PRIMARY's age needs the history
    bool hasXTest = false, hasComposite = false, hasDamage = false;
    int damageEvent = 0;
    int pngLevel = kDefaultPngLevel;
    std::function<void(bool)> aside;
    Atom activeWindow = 0, stacking = 0, wmWindowType = 0, typeNormal = 0, wmState = 0, hidden = 0,
         compositor = 0;

    Impl(std::filesystem::path h, std::string o)
        : home(std::move(h)), own(std::move(o)), x(XConnection::open()) {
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

    bool compositing() { return hasComposite && XGetSelectionOwner(x->display(), compositor) != None; }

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
        if (!XGetWindowAttributes(x->display(), w, &a) || a.map_state != IsViewable) return std::nullopt;
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(x->display(), w, x->root(), 0, 0, &rx, &ry, &child);
        return XRectangle{static_cast<short>(rx), static_cast<short>(ry),
                          static_cast<unsigned short>(a.width), static_cast<unsigned short>(a.height)};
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

    bool anyViewable(const std::vector<Window>& windows) {
        for (Window w : windows)
            if (onRoot(w)) return true;
        return false;
    }

    // Reads `w` (with `attrs`) as an X image of its own pixels: from the
    // compositor's copy when there is one, else from the screen.
    ImagePtr read(Window w, const XWindowAttributes& attrs, const Visual*& visual, int& depth) {
        Display* d = x->display();
        visual = attrs.visual;
        depth = attrs.depth;
        if (compositing()) {
            const Window top = topLevel(w);
            XWindowAttributes topAttrs{};
            int ox = 0, oy = 0;
            Window child = 0;
            if (XGetWindowAttributes(d, top, &topAttrs) &&
                XTranslateCoordinates(d, w, top, 0, 0, &ox, &oy, &child)) {
                const Pixmap pixmap = XCompositeNameWindowPixmap(d, top);
                const int x0 = std::max(0, ox), y0 = std::max(0, oy);
                const int x1 = std::min(topAttrs.width + 2 * topAttrs.border_width, ox + attrs.width);
                const int y1 = std::min(topAttrs.height + 2 * topAttrs.border_width, oy + attrs.height);
                ImagePtr image;
                if (x1 > x0 && y1 > y0)
                    image.reset(XGetImage(d, pixmap, x0, y0, static_cast<unsigned>(x1 - x0),
                                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap));
                XFreePixmap(d, pixmap);
                if (image) {
                    visual = topAttrs.visual;
                    depth = topAttrs.depth;
                    return image;
                }
                // Not redirected after all (a full-screen window the
                // compositor let through): read the screen.
            }
        }
        // Only the part on screen can be read back.
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d, w, x->root(), 0, 0, &rx, &ry, &child);
        XWindowAttributes rootAttrs{};
        XGetWindowAttributes(d, x->root(), &rootAttrs);
        const int x0 = std::max(0, -rx), y0 = std::max(0, -ry);
        const int x1 = std::min(attrs.width, rootAttrs.width - rx);
        const int y1 = std::min(attrs.height, rootAttrs.height - ry);
        if (x1 <= x0 || y1 <= y0) return nullptr;
        return ImagePtr(XGetImage(d, w, x0, y0, static_cast<unsigned>(x1 - x0),
                                  static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap));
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
    if (!m->x) return std::nullopt;
    auto active = m->x->cardinals(m->x->root(), m->activeWindow, XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    return m->x->pidOf(active[0]);
}

bool X11CaptureDesktop::trusted() {
    // Under a Wayland compositor XTest reaches only X clients, not the user's apps.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0) return false;
    return m->x && m->hasXTest;
}

void X11CaptureDesktop::sendCopy(platform::CopyKeys keys) {
    std::lock_guard lock(m_mutex);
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
        for (KeyCode c : chord) XTestFakeKeyEvent(d, c, True, CurrentTime);
        for (auto it = chord.rbegin(); it != chord.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    }
    // The user's fingers are still on them: hand the keys back as they were.
    for (KeyCode c : released) XTestFakeKeyEvent(d, c, True, CurrentTime);
    XSync(d, False);
}

std::optional<int> X11CaptureDesktop::selectionOwnerPid() {
    std::lock_guard lock(m_mutex);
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
        out.push_back(e);
    }
    return out;
}

std::optional<std::string> X11CaptureDesktop::windowPNG(long long number) {
    std::unique_lock lock(m_mutex);
    if (!m->x) return std::nullopt;
    Display* d = m->x->display();
    const auto w = static_cast<Window>(number);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
    const auto area = m->onRoot(w);
    if (!area) return std::nullopt;

    // Our panel (or a menu of ours) over the window would be in the picture:
    // it steps aside for the read and comes back after.
    const std::vector<Window> covering = m->aside ? m->ownWindowsOver(*area) : std::vector<Window>{};
    const bool paintedByUs = !covering.empty() && !m->compositing();
    Damage damage = 0;
    if (paintedByUs && m->hasDamage) damage = XDamageCreate(d, m->topLevel(w), XDamageReportNonEmpty);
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
        while (m->anyViewable(covering) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (damage) m->awaitRepaint(damage);
    }
    if (damage) XDamageDestroy(d, damage);

    const Visual* visual = nullptr;
    int depth = 0;
    ImagePtr xi = m->read(w, attrs, visual, depth);
    comeBack(); // the panel is back while we encode
    if (!xi) return std::nullopt;
    const int level = m->pngLevel;
    lock.unlock();

    // Encoded from the server's own buffer: one frame in memory, never a file.
    if (nativeLayout(xi.get(), visual))
        return encodePng(reinterpret_cast<unsigned char*>(xi->data), xi->width, xi->height,
                         xi->bytes_per_line, depth == 32, level);
    return encodeForeign(xi.get(), visual, level);
}

} // namespace varnhold::x11
