/*
 * Serves saved clipboard contents to other X clients from a worker thread. ClipboardOwner's
 * methods go through Impl::call(), which queues a job, wakes the thread through a pipe and waits
 * for the result, so the Server is worked from that thread while it runs. Between jobs the thread
 * drains X events: requests go to answer() and serve(), property deletions to next(), which sends
 * the next piece of a large target. Bytes are held by shared pointers, so transfers outlast a lost
 * or replaced clipboard. The destructor copies what is still owned and has keep() serve it over a
 * new connection.
 */
#include "platform/x11/clipboard_owner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <X11/Xatom.h>

#include "platform/linux/clipboard_keeper.h"
#include "platform/x11/x_connection.h"

namespace varnhold::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pieces of an incremental transfer; larger targets go that way.
constexpr std::size_t kChunk = 256u << 10;
// A requestor that stops reading a transfer midway is given up on.
constexpr auto kStaleTransfer = 15s;

// Server times are 32-bit milliseconds that wrap, so the difference is taken modulo 2^32 and read
// as signed. With a = 5 and b = 4294967291 the result is 10: a is later, although its number is
// smaller. This holds for times less than 2^31 ms apart, about 24 days.
std::int32_t since(Time a, Time b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b));
}

// One owner of CLIPBOARD on one connection, driven by its caller's thread.
class Server {
  public:
    explicit Server(XConnection& x) : m_x(x), m_d(x.display()) {
        XSetWindowAttributes attrs{};
        // serverTime() waits for a PropertyNotify on this window, which arrives only with this
        // mask selected.
        attrs.event_mask = PropertyChangeMask;
        m_w = XCreateWindow(m_d, x.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
        m_clipboard = x.atom("CLIPBOARD");
        m_targets = x.atom("TARGETS");
        m_timestamp = x.atom("TIMESTAMP");
        m_multiple = x.atom("MULTIPLE");
        m_incr = x.atom("INCR");
        m_pair = x.atom("ATOM_PAIR");
        m_text = x.atom("TEXT");
        m_utf8 = x.atom("UTF8_STRING");
        m_stamp = x.atom("VARNHOLD_OWNER_TIME");
        // Zero means the server has no extended requests, and the ordinary limit applies. Both
        // count units of four bytes, and 256 bytes are left for the request's own header: a limit
        // of 65535 units gives 262140 - 256 = 261884 bytes, just under kChunk.
        long maxRequest = XExtendedMaxRequestSize(m_d);
        if (maxRequest <= 0) maxRequest = XMaxRequestSize(m_d);
        m_chunk = std::min(kChunk, static_cast<std::size_t>(maxRequest) * 4 - 256);
    }
    ~Server() {
        if (!m_x.broken()) XDestroyWindow(m_d, m_w);
    }

    bool owning() const { return m_owning; }
    // Can be true while owning() is false, since transfers go on after the clipboard is lost.
    bool busy() const { return !m_transfers.empty(); }
    // What is served, as a snapshot: for the keeper that serves it on.
    platform::ClipboardSnapshot saved() const {
        platform::ClipboardSnapshot out;
        for (const auto& [a, bytes] : m_data) {
            // Atoms go back to names, which take() turns into atoms again on the keeper's own
            // connection.
            char* name = XGetAtomName(m_d, a);
            if (!name) continue;
            out.targets.emplace_back(name, *bytes);
            XFree(name);
        }
        return out;
    }

    // The bytes are moved in and held once, however many requests share them.
    bool take(platform::ClipboardSnapshot saved) {
        m_data.clear();
        for (auto& [name, bytes] : saved.targets) {
            const Atom a = m_x.atom(name.c_str());
            // serve() and answer() produce these three themselves, so saved copies would only list
            // them twice in TARGETS.
            if (a == m_targets || a == m_timestamp || a == m_multiple) continue;
            // Of several entries with the same name the first is kept.
            if (std::none_of(m_data.begin(), m_data.end(), [&](auto& t) { return t.first == a; }))
                m_data.emplace_back(a, std::make_shared<const std::string>(std::move(bytes)));
            // Gives back the memory of a skipped or duplicate entry at once, not at the end of the
            // loop.
            std::string().swap(bytes);
        }
        saved = {};
        const auto now = serverTime();
        if (!now) return false;
        // Also reached when the snapshot held nothing but the three targets skipped above. Success
        // then means that the selection has no owner.
        if (m_data.empty()) {
            m_owning = false;
            XSetSelectionOwner(m_d, m_clipboard, None, *now);
            XSync(m_d, False);
            return XGetSelectionOwner(m_d, m_clipboard) == None;
        }
        m_ownedAt = *now;
        XSetSelectionOwner(m_d, m_clipboard, m_w, m_ownedAt);
        // XSetSelectionOwner reports no result, and the server ignores a request whose time is
        // older than the last change of owner, so the only way to know is to ask who owns it.
        m_owning = XGetSelectionOwner(m_d, m_clipboard) == m_w;
        return m_owning;
    }

    // Whether the server still names us, events before now taken in.
    bool ownsNow() {
        // Handles requests and a SelectionClear already on their way before the server is asked.
        drain();
        if (m_owning && XGetSelectionOwner(m_d, m_clipboard) != m_w) m_owning = false;
        return m_owning;
    }

    void drain() {
        while (XPending(m_d)) {
            XEvent ev;
            XNextEvent(m_d, &ev);
            handle(ev);
        }
        // Runs after the events, so a deletion that was already waiting renews its transfer before
        // the age is checked.
        const auto now = Clock::now();
        std::erase_if(m_transfers,
                      [&](const Transfer& t) { return now - t.started > kStaleTransfer; });
    }

    int fd() const { return ConnectionNumber(m_d); }

  private:
    // One incremental send, identified by requestor and property together. It holds its own
    // reference to the bytes, so clearing m_data doesn't free them under it.
    struct Transfer {
        Window requestor;
        Atom property, type;
        std::shared_ptr<const std::string> bytes;
        std::size_t offset = 0;
        // Renewed by next() with each piece, so the limit applies to the pause between pieces and
        // not to the whole transfer.
        Clock::time_point started;
    };

    // The server's time now: the ownership must carry a real one, which
    // TIMESTAMP then answers.
    std::optional<Time> serverTime() {
        // Appending nothing leaves the property's value as it is but still makes the server send a
        // PropertyNotify, whose time is the one wanted.
        XChangeProperty(m_d, m_w, m_stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(m_d);
        const auto deadline = Clock::now() + 2s;
        for (;;) {
            while (XPending(m_d)) {
                XEvent ev;
                XNextEvent(m_d, &ev);
                if (ev.type == PropertyNotify && ev.xproperty.window == m_w &&
                    ev.xproperty.atom == m_stamp)
                    return ev.xproperty.time;
                // Other events have already been taken off the queue here and would be lost if
                // they weren't handled.
                handle(ev);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || m_x.broken()) return std::nullopt;
            pollfd p{fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == SelectionClear && ev.xselectionclear.window == m_w &&
            ev.xselectionclear.selection == m_clipboard) {
            m_owning = false;
            m_data.clear(); // transfers under way keep their bytes
        } else if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            // Only deletions count: writing a piece causes a PropertyNotify as well, with another
            // state, and must not trigger the next one.
            next(ev.xproperty.window, ev.xproperty.atom);
        }
    }

    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent n{};
        n.type = SelectionNotify;
        n.display = m_d;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        n.time = r.time;
        // Stays None when the request is refused. The reply is sent either way, so the requestor
        // isn't left waiting.
        n.property = None;
        // Requests from before we took it belong to the previous owner.
        const bool ours = m_owning && r.selection == m_clipboard &&
                          (r.time == CurrentTime || since(r.time, m_ownedAt) >= 0);
        const Atom prop = r.property == None ? r.target : r.property; // pre-ICCCM requestors
        if (ours && r.target == m_multiple) {
            // MULTIPLE reads its list of pairs from the property, so without one there is nothing
            // to serve and the fallback to the target's name doesn't help.
            if (r.property != None && serveMultiple(r.requestor, r.property)) n.property = prop;
        } else if (ours && serve(r.requestor, r.target, prop)) {
            n.property = prop;
        }
        XSendEvent(m_d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
        XFlush(m_d);
    }

    // The type a target's bytes go out with; the name says it for all but TEXT.
    Atom typeOf(Atom target, const std::string& bytes) const {
        // Pure ASCII goes out as STRING and anything else as UTF8_STRING: "abc" is STRING, while
        // "é", stored as the bytes C3 A9, has the top bit set and is UTF8_STRING.
        if (target != m_text) return target;
        const bool ascii =
            std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; });
        return ascii ? XA_STRING : m_utf8;
    }

    // Writes one target into the requestor's property and returns true, or returns false and
    // leaves the property alone when the target isn't held. For a large target true means only
    // that the transfer was announced; next() sends the bytes.
    bool serve(Window requestor, Atom target, Atom prop) {
        if (target == m_targets) {
            // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the
            // lists and single values here are long and not a 32-bit type.
            std::vector<long> list = {static_cast<long>(m_targets), static_cast<long>(m_timestamp),
                                      static_cast<long>(m_multiple)};
            for (const auto& [a, bytes] : m_data)
                list.push_back(static_cast<long>(a));
            XChangeProperty(m_d, requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            return true;
        }
        if (target == m_timestamp) {
            const long t = static_cast<long>(m_ownedAt);
            XChangeProperty(m_d, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
            return true;
        }
        auto it = std::find_if(m_data.begin(), m_data.end(),
                               [&](const auto& t) { return t.first == target; });
        if (it == m_data.end()) return false;
        const auto& bytes = it->second;
        const Atom type = typeOf(target, *bytes);
        if (bytes->size() <= m_chunk) {
            XChangeProperty(m_d, requestor, prop, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes->data()),
                            static_cast<int>(bytes->size()));
            return true;
        }
        // Announced by its size; each deletion of the property asks for the next piece.
        XSelectInput(m_d, requestor, PropertyChangeMask);
        const long size = static_cast<long>(bytes->size());
        XChangeProperty(m_d, requestor, prop, m_incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A new request for the same property replaces the old transfer; otherwise next() would
        // find the old one first and go on with its bytes.
        std::erase_if(m_transfers, [&](const Transfer& t) {
            return t.requestor == requestor && t.property == prop;
        });
        m_transfers.push_back({requestor, prop, type, bytes, 0, Clock::now()});
        return true;
    }

    // The property holds pairs of target and destination property. Each pair is served on its own
    // and the list is written back with None as the destination of those refused: if FOO isn't
    // held, (TARGETS, A), (FOO, B) comes back as (TARGETS, A), (FOO, None). The result is true
    // even if no pair could be served, as the list itself tells the requestor.
    bool serveMultiple(Window requestor, Atom prop) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_d, requestor, prop, 0, 1 << 16, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success ||
            !data)
            return false;
        std::vector<long> pairs;
        // Format 32 data arrives as long too, so it can be copied directly; another format leaves
        // the list empty and the request is refused.
        if (format == 32)
            pairs.assign(reinterpret_cast<const long*>(data),
                         reinterpret_cast<const long*>(data) + count);
        XFree(data);
        if (pairs.empty()) return false;
        // The bound leaves out a last atom that has no partner.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const Atom target = static_cast<Atom>(pairs[i]), into = static_cast<Atom>(pairs[i + 1]);
            if (target == m_multiple || into == None || !serve(requestor, target, into))
                pairs[i + 1] = None; // refused
        }
        XChangeProperty(m_d, requestor, prop, m_pair, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()),
                        static_cast<int>(pairs.size()));
        return true;
    }

    // Called for each deleted property; those without a transfer are ignored. With m_chunk at
    // 261884, a target of 600000 bytes goes out as 261884, 261884, 76232 and then 0 bytes, the
    // first of them after the requestor deletes the INCR announcement.
    void next(Window requestor, Atom prop) {
        auto it = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const Transfer& t) {
            return t.requestor == requestor && t.property == prop;
        });
        if (it == m_transfers.end()) return;
        const std::size_t n = std::min(m_chunk, it->bytes->size() - it->offset);
        // The empty piece after the last one ends the transfer.
        XChangeProperty(m_d, requestor, prop, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->bytes->data() + it->offset),
                        static_cast<int>(n));
        XFlush(m_d);
        it->offset += n;
        it->started = Clock::now();
        if (n == 0) {
            // The event mask belongs to the window, not to a property, so it is cleared only when
            // no other transfer to this requestor still needs its deletions.
            const bool more = std::any_of(m_transfers.begin(), m_transfers.end(), [&](auto& t) {
                return &t != &*it && t.requestor == requestor;
            });
            if (!more) XSelectInput(m_d, requestor, NoEventMask);
            m_transfers.erase(it);
        }
    }

    XConnection& m_x;
    Display* m_d;
    Window m_w = 0;
    Atom m_clipboard, m_targets, m_timestamp, m_multiple, m_incr, m_pair, m_text, m_utf8, m_stamp;
    std::size_t m_chunk = kChunk;
    std::vector<std::pair<Atom, std::shared_ptr<const std::string>>> m_data;
    // The start of our ownership: TIMESTAMP answers with it, and requests with an earlier time are
    // refused.
    Time m_ownedAt = CurrentTime;
    // What we last knew. SelectionClear and ownsNow() set it to false, and only take() sets it to
    // true.
    bool m_owning = false;
    std::vector<Transfer> m_transfers;
};

// Serves until another client takes the clipboard and the last transfer is done.
void keep(const platform::ClipboardSnapshot& saved, const std::function<void()>& ready) {
    auto x = XConnection::open();
    if (!x) return;
    Server server(*x);
    // Returning without calling ready() means that nothing was taken over.
    if (!server.take(saved)) return;
    ready();
    while (!x->broken() && (server.owning() || server.busy())) {
        // The poll ends after a second at the latest, so drain() also gets to drop stale transfers
        // when no event comes.
        pollfd p{server.fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        server.drain();
    }
}

} // namespace

// Holds the worker thread and its queue. The connection is opened by the first call, and the
// thread then uses it until it is joined.
struct ClipboardOwner::Impl {
    std::mutex callMutex; // one call at a time
    std::unique_ptr<XConnection> x;
    std::unique_ptr<Server> server;
    std::thread thread;
    int wake[2] = {-1, -1};
    // Guards jobs and stopping, which callers and the thread share.
    std::mutex jobsMutex;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;

    bool start() {
        // A thread that has returned stays joinable until it is joined, so after the display is
        // lost this still says true, and call() fails on stopping instead.
        if (thread.joinable()) return true;
        if (x) return false; // the thread ended: the display is gone
        x = XConnection::open();
        // Non-blocking, because run() reads the pipe until it is empty and must not hang on the
        // last read.
        if (!x || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        server = std::make_unique<Server>(*x);
        thread = std::thread([this] { run(); });
        return true;
    }

    void run() {
        for (;;) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(jobsMutex);
                // The jobs are taken out in one go and run without the lock, so callers can queue
                // more meanwhile.
                now.swap(jobs);
                // Stops only with an empty queue, so jobs queued before the stop still run.
                if (stopping && now.empty()) return;
            }
            for (auto& job : now)
                job();
            if (x->broken()) {
                // Jobs queued meanwhile are answered and stopping is set under one lock, so no job
                // can slip in between and leave its caller waiting.
                std::lock_guard lock(jobsMutex);
                for (auto& job : jobs)
                    job(); // each answers that it failed
                jobs.clear();
                stopping = true;
                return;
            }
            // Must come before the poll: a job's round trips may have moved events from the socket
            // into Xlib's own queue, where poll can't see them. The timeout is finite only while
            // transfers run, so that stale ones get dropped.
            server->drain();
            pollfd fds[2] = {{server->fd(), POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(fds, 2, server->busy() ? 1000 : -1);
            char c = 0;
            while (::read(wake[0], &c, 1) == 1) {
            }
        }
    }

    // Runs `f` on the thread and waits for it; `fallback` when it cannot.
    template <class R, class F> R call(F f, R fallback) {
        if (!start()) return fallback;
        // Shared because std::function needs a copyable callable, and because the job may outlive
        // a caller that gave up.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(jobsMutex);
            if (stopping) return fallback;
            // `f` is moved in: it may hold a whole clipboard.
            jobs.emplace_back([this, promise, f = std::move(f), fallback]() mutable {
                promise->set_value(x->broken() ? fallback : f());
            });
        }
        [[maybe_unused]] auto n = ::write(wake[1], "j", 1);
        // Giving up doesn't cancel the job, which may still run later, so `f` must own what it
        // uses or refer to things that live as long as the thread.
        if (future.wait_for(5s) != std::future_status::ready) return fallback;
        return future.get();
    }

    ~Impl() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(jobsMutex);
                stopping = true;
            }
            [[maybe_unused]] auto n = ::write(wake[1], "q", 1);
            thread.join();
        }
        // The server's destructor uses the connection, so it goes while x still exists, and only
        // after the thread has been joined.
        server.reset();
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }
};

ClipboardOwner::ClipboardOwner() : m(std::make_unique<Impl>()) {}

ClipboardOwner::~ClipboardOwner() {
    std::lock_guard lock(m->callMutex);
    // Without a thread nothing was ever taken, and call() would open a display just to find that
    // out.
    if (!m->thread.joinable()) return;
    using Saved = std::optional<platform::ClipboardSnapshot>;
    // Check and copy are one job, so no other job can change the contents between them. A lost
    // clipboard gives nullopt, and no keeper is started.
    const Saved saved = m->call<Saved>(
        [this]() -> Saved {
            if (!m->server->ownsNow()) return std::nullopt;
            return m->server->saved();
        },
        std::nullopt);
    // We go on serving until the keeper has taken over, so no request goes unanswered.
    if (saved) xdg::runKeeper([&](const std::function<void()>& ready) { keep(*saved, ready); }, 3s);
}

bool ClipboardOwner::own(platform::ClipboardSnapshot saved) {
    std::lock_guard lock(m->callMutex);
    // The lambda is mutable so that the contents can be moved on into take() and not copied.
    return m->call<bool>(
        [this, saved = std::move(saved)]() mutable { return m->server->take(std::move(saved)); },
        false);
}

bool ClipboardOwner::owns() {
    std::lock_guard lock(m->callMutex);
    return m->call<bool>([this] { return m->server->ownsNow(); }, false);
}

} // namespace varnhold::x11
