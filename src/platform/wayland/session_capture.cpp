#include "platform/wayland/session_capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QImage>
#include <QVariantMap>

#include "platform/linux/png_writer.h"
#include "platform/wayland/data_control_pasteboard.h"
#include "platform/wayland/png_picture_sink.h"

namespace varnhold::wayland {
namespace {

using namespace std::chrono_literals;

// evdev key codes (linux/input-event-codes.h); the virtual keyboard speaks these.
constexpr std::uint32_t kKeyLeftCtrl = 29, kKeyLeftShift = 42, kKeyC = 46;
// 64 MiB, the limit passed with a read of the whole clipboard.
constexpr std::size_t kClipboardLimit = 64u << 20;

// Lets DataControlPasteboard work on a WaylandClient. Both text reads are the same client call,
// where true selects the primary selection; reads are given 1500 ms.
class ClientPort final : public ClipboardPort {
  public:
    explicit ClientPort(WaylandClient& c) : m_client(c) {}
    long changes() override { return m_client.clipboardChanges(); }
    std::optional<ClipboardContents> read() override {
        return m_client.readClipboard(kClipboardLimit, 1500ms);
    }
    std::optional<std::string> readText() override { return m_client.readText(false, 1500ms); }
    std::optional<std::string> readPrimary() override { return m_client.readText(true, 1500ms); }
    bool set(const ClipboardContents& contents) override { return m_client.setClipboard(contents); }

  private:
    WaylandClient& m_client;
};

// Rectangles that only touch do not overlap: one from x = 0 with width 100 and one from x = 100
// fail the test 100 < 100.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// What a reader got of `fd` before it was told to stop.
struct EarlyBytes {
    std::string bytes;
    bool ended = false; // the writer closed its end
};

// Reads `fd` until its end, the deadline or a word on `stop`; leaves it open.
EarlyBytes readUntilStopped(int fd, int stop, std::chrono::steady_clock::time_point deadline) {
    EarlyBytes out;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        // A word on `stop` wins even when `fd` has data too; those bytes stay in the pipe for
        // whoever reads next.
        if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents)
            break;
        // poll also wakes when the writer hangs up, and the read then returns 0, which marks the
        // end.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The time left is worked out anew each round, so retries do not stretch the deadline.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.ended = true;
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
        // Past 256 MiB the reader stops with `ended` still false, so the rest can be read from the
        // pipe later.
        if (out.bytes.size() > (256u << 20)) break;
    }
    return out;
}

// Fills `out` with `n` bytes of `fd` by the deadline.
bool readExactly(int fd, unsigned char* out, std::size_t n,
                 std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        // Asks for no more than is missing, so bytes of the next band stay in the pipe.
        const ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        // An end of the stream before `n` bytes is a failure, and `out` is then only partly
        // filled.
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A raw picture in one of QImage's formats written as PNG band by band,
// with alpha only where the format has it, as Qt would write it.
class RawPng {
  public:
    RawPng(int width, int height, int stride, QImage::Format format)
        : m_width(width), m_stride(stride), m_format(format),
          m_alpha(QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::UsesAlpha),
          m_target(m_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32),
          m_out(width, height, m_alpha, xdg::kWindowPngLevel) {}

    // `count` rows, `stride` bytes apart, the first at `data`.
    bool rows(const unsigned char* data, int count) {
        // Rows already in the writer's layout go straight through, without a conversion or a copy
        // here.
        if (m_format == m_target && m_stride >= m_width * 4)
            return m_out.rows(data, m_stride, count);
        // Any other layout through Qt's conversion, one band at a time.
        const QImage part(data, m_width, count, m_stride, m_format);
        const QImage converted = part.convertToFormat(m_target);
        // A failed conversion gives a null image, which has no rows to write.
        return !converted.isNull() &&
               m_out.rows(converted.constBits(), converted.bytesPerLine(), count);
    }
    std::optional<std::string> finish() { return m_out.finish(); }

  private:
    // The order of these members matters: m_target is chosen from m_alpha, and m_out is built with
    // m_alpha, so both must come after it.
    int m_width, m_stride;
    QImage::Format m_format;
    bool m_alpha;
    QImage::Format m_target;
    xdg::PngWriter m_out;
};

// Checks a plain number before it is cast to the enum; 0, which a missing reply value turns into,
// is Format_Invalid and fails.
bool knownFormat(int format) {
    return format > QImage::Format_Invalid && format < QImage::NImageFormats;
}

// One window, with its title bar as the window list measures it, through
// KWin's ScreenShot2 service, as PNG: the image comes raw through a pipe,
// its layout in the reply, and is encoded as it is read, a band at a time.
// Nullopt when KWin refuses (the desktop entry must list it in
// X-KDE-DBUS-Restricted-Interfaces).
std::optional<std::string> kwinWindowShot(const std::string& uuid) {
    int fds[2];
    // The uuid is tested first, so an empty one returns before there are descriptors to close.
    if (uuid.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Wakes the reader out of its poll once the reply is in.
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    // One deadline covers both the early bytes and the bands read after the reply.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // KWin may write before it answers: until then a thread takes what comes.
    EarlyBytes early;
    // The thread owns `early` until the join below; nothing else may touch it before then.
    std::thread reader([&] { early = readUntilStopped(fds[0], stop, deadline); });
    QDBusMessage reply;
    {
        // The message lives only in this block, because it holds a write end of the pipe. While
        // that stayed open, the pipe would not report its end after KWin closed its side.
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                           "org.kde.KWin.ScreenShot2", "CaptureWindow");
        const QVariantMap options{
            {"include-decoration", true}, {"include-cursor", false}, {"native-resolution", true}};
        call << QString::fromStdString(uuid) << options
             << QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
        ::close(fds[1]); // the message holds its own copy
        reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop, &one, sizeof one);
    // After this the pipe has one reader again and the early bytes are complete, whether or not
    // KWin answered well.
    reader.join();
    ::close(stop);
    // Closes the read end on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fds[0]};
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariantMap r = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    // A value missing from the reply reads as 0, which the checks below refuse. They also make
    // sure that stride is positive before it divides.
    const int w = r.value("width").toInt(), h = r.value("height").toInt(),
              stride = r.value("stride").toInt();
    const int format = r.value("format").toInt();
    if (r.value("type").toString() != "raw" || w <= 0 || h <= 0 || stride < w ||
        !knownFormat(format))
        return std::nullopt;
    RawPng out(w, h, stride, static_cast<QImage::Format>(format));
    // The rest is read as the encoder takes it, a quarter MiB at a time (the
    // encoder's own bands are smaller): KWin's writer waits meanwhile.
    const int band = std::max(1, (1 << 18) / stride);
    std::vector<unsigned char> rows(static_cast<std::size_t>(band) * stride);
    std::size_t used = 0;
    for (int y = 0; y < h; y += band) {
        const int count = std::min(band, h - y);
        const std::size_t need = static_cast<std::size_t>(count) * stride;
        // Early bytes come first, then the pipe. With bands of 261120 bytes and 300000 early
        // bytes, the first band is filled from memory; the second takes the remaining 38880 and
        // reads 222240 from the pipe.
        const std::size_t take = std::min(need, early.bytes.size() - used);
        std::memcpy(rows.data(), early.bytes.data() + used, take);
        used += take;
        if (used == early.bytes.size()) { // given out: its memory goes back
            // Swapping with an empty string frees the memory, which clear() need not do.
            std::string().swap(early.bytes);
            used = 0;
        }
        // If the reader already saw the end, a short band cannot be completed and the picture is
        // given up.
        if (take < need &&
            (early.ended || !readExactly(fds[0], rows.data() + take, need - take, deadline)))
            return std::nullopt;
        if (!out.rows(rows.data(), count)) return std::nullopt;
    }
    return out.finish();
}

} // namespace

// State behind the public class. Members are built in this order, and some refer to earlier ones:
// x to xOwned, the port to the client, and the pasteboard to the port.
struct SessionCaptureDesktop::Impl {
    std::shared_ptr<WaylandClient> client;
    SessionDesktop desktop;
    std::unique_ptr<platform::CaptureDesktop> xOwned;
    platform::CaptureDesktop& x;
    std::unique_ptr<ClientPort> port;
    std::unique_ptr<DataControlPasteboard> pasteboard;
    // Guards `aside`, which is copied out before it is called.
    std::mutex asideMutex;
    std::function<void(bool)> aside;

    std::string ownIdentity;
    std::mutex standInMutex;
    std::map<std::string, int> standIns;

    Impl(const std::filesystem::path& home, const std::string& own,
         std::unique_ptr<XWindows> xWindows, std::unique_ptr<platform::CaptureDesktop> xCapture,
         std::shared_ptr<WaylandClient> c, std::ostream* diagnostics)
        : client(c), desktop(home, own, std::move(xWindows), std::move(c), diagnostics),
          xOwned(std::move(xCapture)), x(*xOwned), ownIdentity(own) {
        // Without a client or the selection capability the pasteboard stays null, and the
        // selection methods below then turn to X11.
        if (client && desktop.capabilities().selection) {
            port = std::make_unique<ClientPort>(*client);
            pasteboard = std::make_unique<DataControlPasteboard>(*port);
        }
    }

    // Asked anew on each call, so a connection that dies later sends the questions to X11.
    bool native() const { return client && desktop.capabilities().front && client->alive(); }

    // The output of a window the compositor places nowhere: the only one, or the first.
    static std::optional<Rect> outputOf(const std::vector<Rect>& outputs) {
        // An output without a width counts as none.
        if (outputs.empty() || outputs.front().width <= 0) return std::nullopt;
        return outputs.front();
    }

    // What X11 said of an app's process, and when.
    struct XLook {
        std::optional<int> pid;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex xLookMutex;
    std::map<std::string, XLook> xLooks;

    // An app that X11 sees too runs on XWayland: its X client's pid, which
    // X11 can also picture alone. Asked again at most once a second.
    std::optional<int> xPidOf(const std::string& identity) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(xLookMutex);
            // A look that found nothing is remembered as well, so an app unknown to X11 is not
            // asked about for each of its windows.
            if (auto it = xLooks.find(identity); it != xLooks.end() && now - it->second.at < 1s)
                return it->second.pid;
        }
        // X11 is asked without the lock. Two threads may then both ask about one app, and the
        // later answer stays.
        const auto app = x.firstRunning(identity);
        const auto pid = app ? app->pid : std::nullopt;
        std::lock_guard lock(xLookMutex);
        // Keeps the cache bounded; the dropped entries are simply looked up again.
        if (xLooks.size() > 256) xLooks.clear();
        xLooks[identity] = {pid, now};
        return pid;
    }

    // The session's windows, each with the process a capture knows it by.
    std::vector<SessionWindow> windows(bool geometry = false) {
        auto all = desktop.windows(geometry);
        for (auto& w : all)
            if (!w.app.pid && w.app.identity && !w.app.identity->empty())
                w.app.pid = xPidOf(*w.app.identity);
        std::lock_guard lock(standInMutex);
        return withOwners(std::move(all), standIns);
    }

    bool ours(const SessionWindow& w) const {
        if (!w.app.pid) return false;
        if (*w.app.pid >= kStandInPids) return w.app.identity == ownIdentity;
        return *w.app.pid == static_cast<int>(::getpid());
    }

    // Our own windows shown over `region`, which a picture of the screen there would hold.
    bool ownWindowOver(const Rect& region) {
        for (const auto& w : windows(true)) {
            // A window whose own place is unknown counts as covering its whole output.
            const auto& where = w.content ? w.content : w.output;
            if (ours(w) && w.visible && !w.minimized && where && overlaps(*where, region))
                return true;
        }
        return false;
    }

    // The pixels of `region` on screen as PNG, with our windows stepped aside for it.
    std::optional<std::string> screenRegion(const Rect& region) {
        std::function<void(bool)> stepAside;
        {
            std::lock_guard lock(asideMutex);
            // Works on a copy, so the mutex is not held while the callback runs.
            stepAside = aside;
        }
        // The windows are disturbed only when one of them would be in the picture.
        const bool stepped = stepAside && ownWindowOver(region);
        if (stepped) {
            stepAside(true);
            const auto deadline = std::chrono::steady_clock::now() + 500ms;
            // The compositor hides them in its own time, so the window list is asked again every
            // 10 ms, for at most 500 ms.
            while (ownWindowOver(region) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        PngPictureSink png;
        const bool shot = client->captureRegion(region, 3s, png);
        // Our windows come back whether or not a picture was taken.
        if (stepped) stepAside(false);
        return shot ? png.finish() : std::nullopt;
    }
};

// A null client is allowed: native() is then false, and questions that depend on it go to X11.
SessionCaptureDesktop::SessionCaptureDesktop(std::filesystem::path home, std::string ownIdentity,
                                             std::unique_ptr<XWindows> xWindows,
                                             std::unique_ptr<platform::CaptureDesktop> xCapture,
                                             std::ostream* diagnostics)
    : m(std::make_unique<Impl>(home, ownIdentity, std::move(xWindows), std::move(xCapture),
                               WaylandClient::connect(true), diagnostics)) {}

SessionCaptureDesktop::~SessionCaptureDesktop() = default;

SessionDesktop& SessionCaptureDesktop::desktop() {
    return m->desktop;
}

std::optional<std::string> SessionCaptureDesktop::shortfall() {
    return m->desktop.shortfall();
}

platform::Pasteboard* SessionCaptureDesktop::pasteboard() {
    return m->pasteboard.get();
}

void SessionCaptureDesktop::setOwnWindowsAside(std::function<void(bool)> aside) {
    // Both sides get the callback, since either may take the picture.
    m->x.setOwnWindowsAside(aside);
    std::lock_guard lock(m->asideMutex);
    m->aside = std::move(aside);
}

std::vector<SessionWindow> SessionCaptureDesktop::withOwners(std::vector<SessionWindow> windows,
                                                             std::map<std::string, int>& standIns) {
    for (auto& w : windows) {
        if (w.app.pid) continue;
        // One application, one stand-in; a window nothing names stands alone.
        const std::string key = w.app.identity && !w.app.identity->empty()
                                    ? "app:" + *w.app.identity
                                    : "window:" + std::to_string(w.toplevel);
        auto it = standIns.find(key);
        if (it == standIns.end())
            it = standIns.emplace(key, kStandInPids + static_cast<int>(standIns.size())).first;
        w.app.pid = it->second;
    }
    return windows;
}

// Picks the window that stands for a process: one that is not minimized beats one that is, and
// among equals the latest activation wins. The result points into `windows` and is valid only as
// long as that vector; it is null when no window has the pid.
const SessionWindow* SessionCaptureDesktop::windowOf(int pid,
                                                     const std::vector<SessionWindow>& windows) {
    const SessionWindow* best = nullptr;
    for (const auto& w : windows) {
        if (w.app.pid != pid) continue;
        if (!best || (best->minimized && !w.minimized) ||
            (best->minimized == w.minimized && w.activatedAt > best->activatedAt))
            best = &w;
    }
    return best;
}

// Several processes can share an identity. Each is represented by its windowOf() pick, and the
// picks are ranked by the same rule, so the app used last wins unless it is minimized.
std::optional<platform::RunningApp>
SessionCaptureDesktop::runningOf(const std::string& identity,
                                 const std::vector<SessionWindow>& windows) {
    const SessionWindow* best = nullptr;
    for (const auto& w : windows)
        if (w.app.identity == identity && w.app.pid) {
            // Not null, since `w` itself has this pid.
            const auto* pick = windowOf(*w.app.pid, windows);
            if (!best || (best->minimized && !pick->minimized) ||
                (best->minimized == pick->minimized && pick->activatedAt > best->activatedAt))
                best = pick;
        }
    if (!best) return std::nullopt;
    return best->app;
}

std::optional<platform::RunningApp>
SessionCaptureDesktop::firstRunning(const std::string& identity) {
    // An app without a window in the session's list may still be known to X11, so a miss falls
    // through.
    if (m->native())
        if (auto app = runningOf(identity, m->windows())) return app;
    return m->x.firstRunning(identity);
}

void SessionCaptureDesktop::activate(const platform::RunningApp& app) {
    if (m->native() && app.pid) {
        // Held in a variable because `w` points into it.
        const auto all = m->windows();
        if (const auto* w = windowOf(*app.pid, all);
            w && w->toplevel && m->client->activate(w->toplevel))
            return;
    }
    m->x.activate(app);
}

std::optional<int> SessionCaptureDesktop::frontmostPid() {
    if (!m->native()) return m->x.frontmostPid();
    const auto all = m->windows();
    // The active window is expected at the front of the list. When the first is not active there
    // is no frontmost app, and X11 is not asked instead.
    if (all.empty() || !all.front().active) return std::nullopt;
    return all.front().app.pid;
}

bool SessionCaptureDesktop::trusted() {
    if (m->native()) return m->desktop.capabilities().keys;
    return m->x.trusted();
}

void SessionCaptureDesktop::sendCopy(platform::CopyKeys keys) {
    if (!m->native() || !m->desktop.capabilities().keys) return m->x.sendCopy(keys);
    // Modifiers come before C, so with Shift the chord is 29, 42, 46.
    std::vector<std::uint32_t> chord = {kKeyLeftCtrl};
    if (keys == platform::CopyKeys::ControlShift) chord.push_back(kKeyLeftShift);
    chord.push_back(kKeyC);
    m->client->pressChord(chord);
}

std::optional<int> SessionCaptureDesktop::selectionOwnerPid() {
    if (!m->pasteboard || !m->desktop.capabilities().primary || !m->native())
        return m->x.selectionOwnerPid();
    const auto owner = m->client->primaryOwner();
    if (!owner) return std::nullopt;
    // An owner whose window has closed since is not in the list, and the answer is then nullopt.
    for (const auto& w : m->windows())
        if (w.toplevel == owner) return w.app.pid;
    return std::nullopt;
}

// Names the owner of the primary selection only while its highlight can still be trusted to show.
// If the change was event 12 and a window of the same app was activated at 9, the pid is returned;
// an activation at 15 gives nullopt.
std::optional<int> SessionCaptureDesktop::freshOwner(const PrimaryChange& change,
                                                     const std::vector<SessionWindow>& windows) {
    if (!change.owner || !change.at) return std::nullopt;
    std::optional<int> pid;
    for (const auto& w : windows)
        if (w.toplevel == change.owner) pid = w.app.pid;
    if (!pid) return std::nullopt;
    // Coming back to any window of the app may have dropped the highlight.
    for (const auto& w : windows)
        if (w.app.pid == pid && w.activatedAt > change.at) return std::nullopt;
    return pid;
}

std::optional<int> SessionCaptureDesktop::freshSelectionOwnerPid() {
    if (!m->pasteboard || !m->desktop.capabilities().primary || !m->native())
        return m->x.freshSelectionOwnerPid();
    // The change is read before the windows, so an activation that comes in between shows up in
    // the list and counts as later. In the other order it would be missed.
    const auto change = m->client->primaryChange();
    return freshOwner(change, m->windows());
}

bool SessionCaptureDesktop::seesInputInWindows() {
    if (!m->pasteboard || !m->desktop.capabilities().primary || !m->native())
        return m->x.seesInputInWindows();
    return false; // data control tells only which window was active
}

std::vector<platform::WindowEntry> SessionCaptureDesktop::windowList() {
    if (!m->native() || !m->desktop.capabilities().screenshot) return m->x.windowList();
    std::vector<platform::WindowEntry> out;
    const bool wholeOutput = m->desktop.capabilities().wholeOutput;
    // Outputs are asked for only if a whole output may stand in for a window of unknown place.
    const auto outputs = wholeOutput ? m->client->outputs() : std::vector<Rect>();
    for (const auto& w : m->windows(true)) {
        platform::WindowEntry e;
        if (w.app.pid) e.ownerPid = *w.app.pid;
        auto where = w.content;
        if (!where && wholeOutput) where = w.output ? w.output : m->outputOf(outputs);
        const bool shown = w.visible && !w.minimized && where && where->width > 0;
        // Layer 0 marks a window that is shown and has a place with a width; the others get 1.
        e.layer = shown ? 0 : 1;
        if (where) {
            e.width = where->width;
            e.height = where->height;
        }
        // The offset marks the number as a session window; windowPNG() tells the two kinds apart
        // by it.
        e.number = kToplevelNumbers + w.toplevel;
        out.push_back(e);
    }
    if (wholeOutput) {
        // XWayland windows alone, from X11, rather than their whole output.
        const auto xWindows = m->x.windowList();
        // The match works by pid because windows() gave XWayland apps their X11 pid. An app found
        // on both sides loses all its session entries and keeps those of X11.
        std::erase_if(out, [&](const auto& e) {
            return std::any_of(xWindows.begin(), xWindows.end(),
                               [&](const auto& xw) { return xw.ownerPid == e.ownerPid; });
        });
        out.insert(out.end(), xWindows.begin(), xWindows.end());
    }
    return out;
}

std::optional<std::string> SessionCaptureDesktop::windowPNG(long long number) {
    if (number < kToplevelNumbers) return m->x.windowPNG(number);
    // A session number means nothing to X11, so a lost connection ends in nullopt.
    if (!m->native()) return std::nullopt;
    std::optional<Rect> region;
    std::string handle;
    std::optional<SessionWindow> window;
    // The number is looked up in a fresh list. If the window has closed, handle and region stay
    // empty, and both paths below return nullopt.
    for (const auto& w : m->windows(true))
        if (kToplevelNumbers + w.toplevel == number) {
            region = w.content;
            handle = w.kwinHandle;
            window = w;
        }
    // KWin's picture holds the window alone: nothing of ours to step aside.
    if (m->desktop.capabilities().kwinScreenshot) return kwinWindowShot(handle);
    if (!region && window && m->desktop.capabilities().wholeOutput) {
        region = window->output ? window->output : m->outputOf(m->client->outputs());
        // The output shows whatever is in front: bring the window there first.
        if (region && !window->active && m->client->activate(window->toplevel)) {
            const auto deadline = std::chrono::steady_clock::now() + 700ms;
            // Activation is only a request, so the list is polled every 20 ms until this window
            // leads it, for 700 ms at most.
            while (std::chrono::steady_clock::now() < deadline) {
                const auto all = m->windows();
                if (!all.empty() && all.front().active && all.front().toplevel == window->toplevel)
                    break;
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    if (!region) return std::nullopt;
    return m->screenRegion(*region);
}

// Encodes a picture already in memory the way kwinWindowShot() encodes its pipe. `data` must hold
// `height` rows of `stride` bytes.
std::optional<std::string> SessionCaptureDesktop::pngOfRaw(const unsigned char* data, int width,
                                                           int height, int stride, int format) {
    if (!data || width <= 0 || height <= 0 || !knownFormat(format)) return std::nullopt;
    RawPng out(width, height, stride, static_cast<QImage::Format>(format));
    // The inner max keeps a stride of 0 from dividing. At 7680 bytes a band is 136 rows, so 1080
    // rows take eight bands, the last of 128.
    const int band = std::max(1, (1 << 20) / std::max(1, stride));
    for (int y = 0; y < height; y += band)
        if (!out.rows(data + static_cast<std::size_t>(y) * stride, std::min(band, height - y)))
            return std::nullopt;
    return out.finish();
}

} // namespace varnhold::wayland
