#include "platform/x11/x_connection.h"

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

namespace varnhold::x11 {
namespace {

// Windows vanish between a query and the next; such errors are expected.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// A lost connection (the X server ended, as at logout) must not end the
// process from whichever thread noticed it: Xlib's default calls exit()
// there, and two threads exiting at once crash. Calls on that display fail
// from then on; the desktop part ends with Qt's connection, on its own thread.
int keepGoing(Display*) {
    return 0;
}

} // namespace

std::unique_ptr<XConnection> XConnection::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* d = XOpenDisplay(name);
    if (!d) return nullptr;
    XSetErrorHandler(ignoreErrors);
    XSetIOErrorHandler(keepGoing);
    return std::unique_ptr<XConnection>(new XConnection(d));
}

XConnection::XConnection(Display* d) : m_display(d), m_root(DefaultRootWindow(d)) {
    XSetIOErrorExitHandler(
        d, [](Display*, void* self) { static_cast<XConnection*>(self)->m_broken = true; }, this);
    int event = 0, error = 0;
    m_hasXRes = XResQueryExtension(d, &event, &error);
    m_wmPid = atom("_NET_WM_PID");
}

XConnection::~XConnection() {
    // Closing a broken display can wait forever inside Xlib; it is left to
    // the end of the process.
    if (!m_broken) XCloseDisplay(m_display);
}

Atom XConnection::atom(const char* name) const {
    return XInternAtom(m_display, name, False);
}

std::vector<unsigned long> XConnection::cardinals(Window w, Atom name, Atom type) const {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(m_display, w, name, 0, 1 << 16, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        data) {
        // Format-32 items arrive as longs whatever their width on the wire.
        if (format == 32 && actualType != None)
            out.assign(reinterpret_cast<const unsigned long*>(data),
                       reinterpret_cast<const unsigned long*>(data) + count);
        XFree(data);
    }
    return out;
}

std::string XConnection::text(Window w, Atom name) const {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string s;
    if (XGetWindowProperty(m_display, w, name, 0, 1 << 16, False, AnyPropertyType, &actualType,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (format == 8 && actualType != None) s.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

std::optional<int> XConnection::pidOf(Window w) const {
    if (m_hasXRes) {
        XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
        long n = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(m_display, 1, &spec, &n, &values) == Success) {
            std::optional<int> pid;
            for (long i = 0; i < n && !pid; ++i)
                if (pid_t p = XResGetClientPid(&values[i]); p > 0) pid = p;
            XResClientIdsDestroy(n, values);
            if (pid) return pid;
        }
    }
    auto v = cardinals(w, m_wmPid, XA_CARDINAL);
    if (!v.empty() && v[0] > 0) return static_cast<int>(v[0]);
    return std::nullopt;
}

} // namespace varnhold::x11
