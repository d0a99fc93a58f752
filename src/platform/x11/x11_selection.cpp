#include "platform/x11/x11_selection.h"

#include <poll.h>

#include <X11/Xatom.h>

#include "platform/x11/x_connection.h"

namespace varnhold::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for an event on our window that `match` accepts, until `deadline`.
template <class Match>
bool waitEvent(Display* d, Window w, XEvent& ev, Clock::time_point deadline, Match match) {
    for (;;) {
        while (XPending(d)) {
            XNextEvent(d, &ev);
            if (ev.xany.window == w && match(ev)) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Takes the property off the window; type and bytes as stored.
bool takeProperty(Display* d, Window w, Atom prop, Atom& type, std::string& bytes) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bytes.clear();
    if (XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return false;
    if (data) {
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        bytes.assign(reinterpret_cast<const char*>(data), count * unit);
        XFree(data);
    }
    return true;
}

std::string latin1ToUtf8(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

X11SelectionReader::X11SelectionReader() : m_x(XConnection::open()) {
    if (!m_x) return;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    m_window = XCreateWindow(m_x->display(), m_x->root(), -10, -10, 1, 1, 0, CopyFromParent,
                             InputOnly, CopyFromParent, CWEventMask, &attrs);
}

X11SelectionReader::~X11SelectionReader() {
    if (m_x && m_window) XDestroyWindow(m_x->display(), m_window);
}

std::optional<std::string> X11SelectionReader::read(Which which, std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    if (!m_x || !m_window) return std::nullopt;
    Display* d = m_x->display();
    const Window w = m_window;
    const Atom selection = which == Which::primary ? XA_PRIMARY : m_x->atom("CLIPBOARD");
    if (XGetSelectionOwner(d, selection) == None) return std::nullopt;
    const Atom prop = m_x->atom("VARNHOLD_SELECTION"), incr = m_x->atom("INCR");
    const auto deadline = Clock::now() + timeout;

    for (Atom target : {m_x->atom("UTF8_STRING"), XA_STRING}) {
        XConvertSelection(d, selection, target, prop, w, CurrentTime);
        XFlush(d);
        XEvent ev;
        if (!waitEvent(d, w, ev, deadline, [](const XEvent& e) { return e.type == SelectionNotify; }))
            return std::nullopt;
        if (ev.xselection.property == None) continue; // target refused: try the next
        Atom type = 0;
        std::string bytes;
        if (!takeProperty(d, w, prop, type, bytes)) return std::nullopt;
        if (type == incr) {
            // Large texts come in chunks; each is announced by a new value.
            std::string all;
            for (;;) {
                if (!waitEvent(d, w, ev, deadline, [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.atom == prop &&
                               e.xproperty.state == PropertyNewValue;
                    }))
                    return std::nullopt;
                if (!takeProperty(d, w, prop, type, bytes)) return std::nullopt;
                if (bytes.empty()) break;
                all += bytes;
            }
            bytes = std::move(all);
        }
        return target == XA_STRING ? latin1ToUtf8(bytes) : bytes;
    }
    return std::nullopt;
}

} // namespace varnhold::x11
