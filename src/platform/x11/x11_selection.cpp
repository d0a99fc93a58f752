#include "platform/x11/x11_selection.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11/x_connection.h"
#include "util/unicode.h"

namespace varnhold::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Property reads in pieces of this many 32-bit units (256 KiB), so that a huge
// single-property answer is never held whole.
constexpr long kPieceLongs = 1 << 16;
// Clipboard bytes kept before it is known how many come.
constexpr std::size_t kUnannouncedKeep = 4u << 20;

// Waits for an event on our window that `match` accepts, until `deadline`.
template <class Match>
bool waitEvent(Display* d, Window w, XEvent& ev, Clock::time_point deadline, Match match) {
    for (;;) {
        while (XPending(d)) {
            XNextEvent(d, &ev);
            if (ev.xany.window == w && match(ev)) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Reads the property off the window in pieces and deletes it (which, in an
// incremental transfer, asks the owner for the next chunk). `keep` is told
// each piece and answers whether the next one is still wanted; the rest is
// skipped. `size` is the bytes the property held.
template <class Keep>
bool takeProperty(Display* d, Window w, Atom prop, Atom& type, std::size_t& size, Keep keep) {
    size = 0;
    long offset = 0;
    bool wanted = true;
    for (;;) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, prop, offset, kPieceLongs, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success) {
            XDeleteProperty(d, w, prop);
            return false;
        }
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        const std::size_t n = count * unit;
        size += n;
        if (data && n && wanted) wanted = keep(reinterpret_cast<const char*>(data), n);
        if (data) XFree(data);
        // Offsets count 32-bit units of the property as stored.
        offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
        if (after == 0 || !wanted || format == 0) break;
    }
    XDeleteProperty(d, w, prop);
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

// Whether `text` already holds `maxChars` characters; code points are
// counted first, characters only once they could be enough.
bool enoughChars(const std::string& text, std::size_t maxChars) {
    std::size_t points = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++points;
    return points >= maxChars && text::charCount(text) >= maxChars;
}

// Signed distance of two server times, which wrap every 49.7 days.
std::int32_t since(Time a, Time b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b));
}

} // namespace

X11SelectionReader::X11SelectionReader() = default;

bool X11SelectionReader::ready() {
    if (!m_x && (m_x = XConnection::open())) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        m_window = XCreateWindow(m_x->display(), m_x->root(), -10, -10, 1, 1, 0, CopyFromParent,
                                 InputOnly, CopyFromParent, CWEventMask, &attrs);
    }
    return m_x && m_window;
}

X11SelectionReader::~X11SelectionReader() {
    if (m_x && m_window) XDestroyWindow(m_x->display(), m_window);
}

namespace {

struct NoAnnounce {
    void operator()(std::size_t) const {}
};

// One conversion of `selection` to `target` into `prop` on `w`, incremental
// transfers included. `keep` gets the bytes piece by piece and says whether
// it wants more; unwanted pieces are still drained, so the owner finishes.
// False when the owner refused the target or did not answer in time.
// `announce` is told the size an incremental transfer starts with (at least
// the bytes that follow), so that they can be kept in one piece of memory.
template <class Keep, class Announce = NoAnnounce>
bool convert(Display* d, Window w, Atom selection, Atom target, Atom prop, Atom incr,
             Clock::time_point deadline, Atom& type, Keep keep, Announce announce = {}) {
    XConvertSelection(d, selection, target, prop, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    if (!waitEvent(d, w, ev, deadline, [](const XEvent& e) { return e.type == SelectionNotify; }))
        return false;
    if (ev.xselection.property == None) return false;
    std::size_t size = 0;
    bool wanted = true;
    auto collect = [&](const char* p, std::size_t n) { return wanted = keep(p, n); };
    // An INCR answer says only that chunks will follow.
    long announced = 0;
    if (!takeProperty(d, w, prop, type, size, [&](const char* p, std::size_t n) {
            if (type != incr) return collect(p, n);
            if (n >= sizeof announced) std::memcpy(&announced, p, sizeof announced);
            return true;
        }))
        return false;
    if (type != incr) return true;
    if (announced > 0) announce(static_cast<std::size_t>(announced));
    // Large answers come in chunks, each announced by a new value; an empty
    // one ends the transfer.
    for (;;) {
        if (!waitEvent(d, w, ev, deadline, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.atom == prop &&
                       e.xproperty.state == PropertyNewValue;
            }))
            return false;
        if (!takeProperty(d, w, prop, type, size,
                          [&](const char* p, std::size_t n) { return !wanted || collect(p, n); }))
            return false;
        if (size == 0) return true;
    }
}

} // namespace

std::optional<std::string> X11SelectionReader::read(Which which, std::chrono::milliseconds timeout,
                                                    std::size_t maxChars) {
    std::lock_guard lock(m_mutex);
    const auto deadline = Clock::now() + timeout; // opening the connection counts too
    if (!ready()) return std::nullopt;
    Display* d = m_x->display();
    const Atom selection = which == Which::primary ? XA_PRIMARY : m_x->atom("CLIPBOARD");
    if (XGetSelectionOwner(d, selection) == None) return std::nullopt;
    const Atom prop = m_x->atom("VARNHOLD_SELECTION"), incr = m_x->atom("INCR");

    for (Atom target : {m_x->atom("UTF8_STRING"), XA_STRING}) {
        std::string text;
        Atom type = 0;
        // Keep appending until the text holds what a grade keeps; Latin-1
        // grows on conversion, so its bytes count as characters already.
        const bool ok = convert(d, m_window, selection, target, prop, incr, deadline, type,
                                [&](const char* p, std::size_t n) {
                                    text.append(p, n);
                                    return target == XA_STRING ? text.size() < maxChars
                                                               : !enoughChars(text, maxChars);
                                });
        if (!ok) {
            if (Clock::now() >= deadline) return std::nullopt;
            continue; // target refused: try the next
        }
        return target == XA_STRING ? latin1ToUtf8(text) : text;
    }
    return std::nullopt;
}

platform::ClipboardSnapshot X11SelectionReader::snapshot(std::chrono::milliseconds timeout,
                                                         std::size_t maxBytes) {
    std::lock_guard lock(m_mutex);
    const auto deadline = Clock::now() + timeout; // opening the connection counts too
    platform::ClipboardSnapshot out;
    if (!ready()) return out;
    Display* d = m_x->display();
    const Atom selection = m_x->atom("CLIPBOARD");
    if (XGetSelectionOwner(d, selection) == None) return out;
    const Atom prop = m_x->atom("VARNHOLD_SNAPSHOT"), incr = m_x->atom("INCR");

    std::string list;
    Atom type = 0;
    if (!convert(d, m_window, selection, m_x->atom("TARGETS"), prop, incr, deadline, type,
                 [&](const char* p, std::size_t n) {
                     list.append(p, n);
                     return true;
                 }) ||
        type != XA_ATOM)
        return out;
    std::vector<Atom> targets(list.size() / sizeof(long));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        long v = 0;
        std::memcpy(&v, list.data() + i * sizeof(long), sizeof(long));
        targets[i] = static_cast<Atom>(v);
    }
    // Requests about the selection rather than contents of it.
    const std::vector<Atom> meta = {
        m_x->atom("TARGETS"),         m_x->atom("MULTIPLE"),      m_x->atom("TIMESTAMP"),
        m_x->atom("SAVE_TARGETS"),    m_x->atom("DELETE"),        m_x->atom("INSERT_SELECTION"),
        m_x->atom("INSERT_PROPERTY"), m_x->atom("_QT_SELECTION"), m_x->atom("CLIPBOARD_MANAGER")};
    const std::vector<Atom> handles = {XA_PIXMAP, XA_BITMAP,   XA_DRAWABLE,
                                       XA_WINDOW, XA_COLORMAP, XA_ATOM};
    std::size_t total = 0;
    for (Atom target : targets) {
        if (std::find(meta.begin(), meta.end(), target) != meta.end()) continue;
        if (std::find(handles.begin(), handles.end(), target) != handles.end()) continue;
        if (Clock::now() >= deadline) break;
        // An owner that does not say how much an incremental transfer brings
        // (xclip does not) would have the text grow by doubling, holding a
        // large one twice for a moment: past kUnannouncedKeep its bytes are
        // only counted, then asked for again into memory of that size.
        std::string bytes;
        bool over = false, counting = false;
        std::size_t seen = 0, expect = 0;
        const auto read = [&] {
            bytes.clear();
            bytes.shrink_to_fit();
            bytes.reserve(expect);
            seen = 0;
            counting = false;
            bool announced = false;
            return convert(
                d, m_window, selection, target, prop, incr, deadline, type,
                [&](const char* p, std::size_t n) {
                    seen += n;
                    if (total + seen > maxBytes) {
                        over = true;
                        return false;
                    }
                    if (!announced && !expect && seen > kUnannouncedKeep) counting = true;
                    if (!counting) bytes.append(p, n);
                    return true;
                },
                [&](std::size_t n) {
                    announced = true;
                    if (!expect && total + n <= maxBytes) bytes.reserve(n);
                });
        };
        bool ok = read();
        if (ok && !over && counting) {
            expect = seen;
            ok = read() && !counting;
        }
        if (!ok || over || std::find(handles.begin(), handles.end(), type) != handles.end())
            continue;
        char* name = XGetAtomName(d, target);
        if (!name) continue;
        total += bytes.size();
        out.targets.emplace_back(name, std::move(bytes));
        XFree(name);
    }
    return out;
}

struct SelectionWatch::Impl {
    std::unique_ptr<XConnection> x;
    X11SelectionReader contents; // what each new owner of PRIMARY offers
    int fixesEvent = 0, xiOpcode = -1;
    Atom activeWindow = 0;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    Window owner = None;
    std::optional<Time> ownerTime; // unknown for an owner older than us
    std::optional<int> ownerPid;
    std::optional<int> activePid;
    std::unordered_map<int, Time> lastVisit; // per process: focus, click, key
    unsigned long syncsAsked = 0, syncsDone = 0;

    // Some apps (Emacs) take PRIMARY again with the old text when their
    // highlight is dropped. An owner offering the bytes it offered last is
    // no new selection: the time of the one before stays its age.
    struct Offered {
        std::optional<int> pid;
        std::optional<std::size_t> digest; // nullopt when unread
    };
    Offered lastOffered;
    bool toRead = false; // an ownership whose bytes are still to be read
    std::optional<Time> toReadTime;

    static constexpr auto kReadTimeout = std::chrono::milliseconds(300);

    void visit(std::optional<int> pid, Time t) {
        if (!pid) return;
        auto [it, fresh] = lastVisit.try_emplace(*pid, t);
        if (!fresh && since(t, it->second) > 0) it->second = t;
    }

    // The client under the pointer: the deepest window there.
    std::optional<int> pidUnderPointer() {
        Display* d = x->display();
        Window w = x->root(), root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        for (int depth = 0; depth < 16; ++depth) {
            if (!XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask) || !child) break;
            w = child;
        }
        if (w == x->root()) return std::nullopt;
        return x->pidOf(w);
    }

    std::optional<int> activeWindowPid() {
        auto active = x->cardinals(x->root(), activeWindow, XA_WINDOW);
        if (active.empty() || active[0] == 0) return std::nullopt;
        return x->pidOf(active[0]);
    }

    void handle(XEvent& ev) {
        Display* d = x->display();
        if (ev.type == PropertyNotify && ev.xproperty.atom == activeWindow) {
            const auto pid = activeWindowPid();
            std::lock_guard lock(mutex);
            activePid = pid;
            visit(pid, ev.xproperty.time);
        } else if (ev.type == fixesEvent + XFixesSelectionNotify) {
            const auto& s = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            const bool set = s.subtype == XFixesSetSelectionOwnerNotify && s.owner != None;
            const auto pid = set ? x->pidOf(s.owner) : std::nullopt;
            const Time at = s.selection_timestamp ? s.selection_timestamp : s.timestamp;
            std::lock_guard lock(mutex);
            owner = set ? s.owner : None;
            ownerPid = pid;
            toRead = set;
            toReadTime = at;
            if (!set) {
                ownerTime = at;
                lastOffered = {};
            }
        } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode &&
                   XGetEventData(d, &ev.xcookie)) {
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            if (ev.xcookie.evtype == XI_RawKeyPress) {
                std::lock_guard lock(mutex);
                visit(activePid, raw->time);
            } else if (ev.xcookie.evtype == XI_RawButtonPress && raw->detail >= 1 &&
                       raw->detail <= 3) {
                // Wheel turns scroll; they select nothing and clear nothing.
                const auto pid = pidUnderPointer();
                std::lock_guard lock(mutex);
                visit(pid, raw->time);
            }
            XFreeEventData(d, &ev.xcookie);
        }
    }

    // Whether a change of PRIMARY's owner waits in the queue.
    bool ownerChangeQueued() {
        Display* d = x->display();
        XSync(d, False);
        struct Look {
            int type;
            bool seen = false;
        } look{fixesEvent + XFixesSelectionNotify};
        XEvent ev;
        // Looks at every queued event and takes none.
        XCheckIfEvent(
            d, &ev,
            [](Display*, XEvent* e, XPointer arg) -> Bool {
                auto* l = reinterpret_cast<Look*>(arg);
                if (e->type == l->type) l->seen = true;
                return False;
            },
            reinterpret_cast<XPointer>(&look));
        return look.seen;
    }

    // Reads what the latest owner offers and dates its selection by it.
    void settle() {
        std::optional<int> pid;
        {
            std::lock_guard lock(mutex);
            if (!toRead) return;
            pid = ownerPid;
        }
        const auto text = contents.read(X11SelectionReader::Which::primary, kReadTimeout);
        // Taken again while we read: the answer may be the newer owner's.
        if (ownerChangeQueued()) {
            std::lock_guard lock(mutex);
            lastOffered = {};
            return;
        }
        std::optional<std::size_t> digest;
        if (text) digest = std::hash<std::string>{}(*text);
        std::lock_guard lock(mutex);
        const bool again = pid && digest && lastOffered.pid == pid && lastOffered.digest == digest;
        if (!again) ownerTime = toReadTime;
        lastOffered = {pid, digest};
        toRead = false;
    }

    // Handles the queue until it is empty with every ownership read.
    void drain() {
        Display* d = x->display();
        do {
            while (XPending(d)) {
                XEvent ev;
                XNextEvent(d, &ev);
                handle(ev);
            }
            settle(); // its round trip may queue more
        } while (XPending(d));
    }

    void run() {
        Display* d = x->display();
        for (;;) {
            if (x->broken()) return; // the server is gone: nothing more will come
            drain();
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) {
                char c = 0;
                while (::read(wake[0], &c, 1) == 1) {
                    if (c == 'q') return;
                }
                // Whatever happened before this round trip is in the queue now.
                XSync(d, False);
                drain();
                std::lock_guard lock(mutex);
                syncsDone = syncsAsked;
                changed.notify_all();
            }
        }
    }
};

SelectionWatch::SelectionWatch() : m(std::make_unique<Impl>()) {
    m->x = XConnection::open();
    if (!m->x) return;
    Display* d = m->x->display();
    int error = 0;
    if (!XFixesQueryExtension(d, &m->fixesEvent, &error) ||
        ::pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m->x.reset();
        return;
    }
    m->activeWindow = m->x->atom("_NET_ACTIVE_WINDOW");
    XSelectInput(d, m->x->root(), PropertyChangeMask);
    XFixesSelectSelectionInput(d, m->x->root(), XA_PRIMARY,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    int event = 0, major = 2, minor = 0;
    if (XQueryExtension(d, "XInputExtension", &m->xiOpcode, &event, &error) &&
        XIQueryVersion(d, &major, &minor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawButtonPress);
        XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d, m->x->root(), &mask, 1);
    } else {
        m->xiOpcode = -1;
    }
    m->owner = XGetSelectionOwner(d, XA_PRIMARY);
    if (m->owner) m->ownerPid = m->x->pidOf(m->owner);
    m->toRead = m->owner != None; // its bytes, to know it when it is taken again
    m->activePid = m->activeWindowPid();
    XSync(d, False);
    m->thread = std::thread([impl = m.get()] { impl->run(); });
}

SelectionWatch::~SelectionWatch() {
    if (m->thread.joinable()) {
        const char q = 'q';
        [[maybe_unused]] auto n = ::write(m->wake[1], &q, 1);
        m->thread.join();
    }
    for (int fd : m->wake)
        if (fd >= 0) ::close(fd);
}

std::optional<int> SelectionWatch::freshPrimaryOwnerPid() {
    if (!m->x || !m->thread.joinable()) return std::nullopt;
    std::unique_lock lock(m->mutex);
    const unsigned long ticket = ++m->syncsAsked;
    const char s = 's';
    [[maybe_unused]] auto n = ::write(m->wake[1], &s, 1);
    m->changed.wait_for(lock, std::chrono::milliseconds(500),
                        [&] { return m->syncsDone >= ticket; });
    if (!m->owner || !m->ownerTime || !m->ownerPid) return std::nullopt;
    auto it = m->lastVisit.find(*m->ownerPid);
    if (it != m->lastVisit.end() && since(*m->ownerTime, it->second) < 0) return std::nullopt;
    return m->ownerPid;
}

} // namespace varnhold::x11
