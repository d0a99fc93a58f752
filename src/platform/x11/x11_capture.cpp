#include "platform/x11/x11_capture.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11/x_connection.h"

namespace varnhold::x11 {
namespace {

// Modifier keys that would turn our Ctrl+C into another chord.
constexpr std::array kModifierKeysyms = {XK_Shift_L,   XK_Shift_R, XK_Control_L,       XK_Control_R,
                                         XK_Alt_L,     XK_Alt_R,   XK_Meta_L,          XK_Meta_R,
                                         XK_Super_L,   XK_Super_R, XK_ISO_Level3_Shift, XK_Mode_switch};

int maskShift(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

// The X image as a Qt image, whatever the visual's channel layout.
QImage toQImage(XImage* xi, const Visual* visual, int depth) {
    const bool alpha = depth == 32;
    QImage img(xi->width, xi->height, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    const unsigned long r = visual->red_mask, g = visual->green_mask, b = visual->blue_mask;
    const bool native = xi->bits_per_pixel == 32 && r == 0xff0000 && g == 0xff00 && b == 0xff &&
                        xi->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
    const uint32_t opaque = alpha ? 0 : 0xff000000u;
    for (int y = 0; y < xi->height; ++y) {
        auto* out = reinterpret_cast<uint32_t*>(img.scanLine(y));
        if (native) {
            const auto* in = reinterpret_cast<const uint32_t*>(xi->data + y * xi->bytes_per_line);
            for (int x = 0; x < xi->width; ++x) out[x] = in[x] | opaque;
            continue;
        }
        // Other layouts (16-bit, swapped bytes): scale each channel to 8 bits.
        auto channel = [](unsigned long pixel, unsigned long mask) -> uint32_t {
            if (!mask) return 0;
            const unsigned long v = (pixel & mask) >> maskShift(mask);
            const unsigned long max = mask >> maskShift(mask);
            return static_cast<uint32_t>(v * 255 / max);
        };
        for (int x = 0; x < xi->width; ++x) {
            const unsigned long p = XGetPixel(xi, x, y);
            out[x] = 0xff000000u | channel(p, r) << 16 | channel(p, g) << 8 | channel(p, b);
        }
    }
    return img;
}

} // namespace

struct X11CaptureDesktop::Impl {
    std::filesystem::path home;
    std::string own;
    std::unique_ptr<X11Desktop> apps; // made at the first capture: most sessions never grade
    std::unique_ptr<XConnection> x;
    bool hasXTest = false;
    Atom activeWindow = 0, stacking = 0, wmWindowType = 0, typeNormal = 0, wmState = 0, hidden = 0;

    Impl(std::filesystem::path h, std::string o)
        : home(std::move(h)), own(std::move(o)), x(XConnection::open()) {
        if (!x) return;
        int event = 0, error = 0, major = 0, minor = 0;
        hasXTest = XTestQueryExtension(x->display(), &event, &error, &major, &minor);
        activeWindow = x->atom("_NET_ACTIVE_WINDOW");
        stacking = x->atom("_NET_CLIENT_LIST_STACKING");
        wmWindowType = x->atom("_NET_WM_WINDOW_TYPE");
        typeNormal = x->atom("_NET_WM_WINDOW_TYPE_NORMAL");
        wmState = x->atom("_NET_WM_STATE");
        hidden = x->atom("_NET_WM_STATE_HIDDEN");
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
};

X11CaptureDesktop::X11CaptureDesktop(std::filesystem::path home, std::string ownIdentity)
    : m(std::make_unique<Impl>(std::move(home), std::move(ownIdentity))) {}

X11CaptureDesktop::~X11CaptureDesktop() = default;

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
    for (KeySym sym : kModifierKeysyms) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code && (down[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    std::vector<KeyCode> chord = {XKeysymToKeycode(d, XK_Control_L)};
    if (keys == platform::CopyKeys::ControlShift) chord.push_back(XKeysymToKeycode(d, XK_Shift_L));
    chord.push_back(XKeysymToKeycode(d, XK_c));
    for (KeyCode c : chord)
        if (!c) return; // the layout lacks a key: send nothing rather than half a chord
    for (KeyCode c : chord) XTestFakeKeyEvent(d, c, True, CurrentTime);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
}

std::optional<int> X11CaptureDesktop::selectionOwnerPid() {
    std::lock_guard lock(m_mutex);
    if (!m->x) return std::nullopt;
    const Window owner = XGetSelectionOwner(m->x->display(), XA_PRIMARY);
    if (!owner) return std::nullopt;
    return m->x->pidOf(owner);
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

bool X11CaptureDesktop::writeWindowPNG(long long number, const std::filesystem::path& path) {
    QImage image;
    {
        std::lock_guard lock(m_mutex);
        if (!m->x) return false;
        Display* d = m->x->display();
        const auto w = static_cast<Window>(number);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return false;
        // Only the part on screen can be read back.
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d, w, m->x->root(), 0, 0, &rx, &ry, &child);
        XWindowAttributes rootAttrs{};
        XGetWindowAttributes(d, m->x->root(), &rootAttrs);
        const int x0 = std::max(0, -rx), y0 = std::max(0, -ry);
        const int x1 = std::min(attrs.width, rootAttrs.width - rx);
        const int y1 = std::min(attrs.height, rootAttrs.height - ry);
        if (x1 <= x0 || y1 <= y0) return false;
        XImage* xi = XGetImage(d, w, x0, y0, static_cast<unsigned>(x1 - x0),
                               static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
        if (!xi) return false;
        image = toQImage(xi, attrs.visual, attrs.depth);
        XDestroyImage(xi);
    }
    // A new file only we can read; never one that someone placed there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) ::close(fd);
    const bool written = file.isOpen() && image.save(&file, "PNG");
    file.close();
    if (!written) ::unlink(path.c_str());
    return written;
}

} // namespace varnhold::x11
