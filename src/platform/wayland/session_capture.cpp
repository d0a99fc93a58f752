#include "platform/wayland/session_capture.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <poll.h>

#include <QBuffer>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QImage>
#include <QVariantMap>

#include "platform/wayland/data_control_pasteboard.h"

namespace varnhold::wayland {
namespace {

using namespace std::chrono_literals;

// evdev key codes (linux/input-event-codes.h); the virtual keyboard speaks these.
constexpr std::uint32_t kKeyLeftCtrl = 29, kKeyLeftShift = 42, kKeyC = 46;
constexpr std::size_t kClipboardLimit = 64u << 20;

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

// PNG bytes in memory; nullopt when Qt cannot encode the image.
std::optional<std::string> pngOf(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || bytes.isEmpty())
        return std::nullopt;
    return bytes.toStdString();
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// Reads `fd` to its end or the deadline, then closes it.
std::string drain(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (256u << 20)) break;
    }
    ::close(fd);
    return out;
}

// One window, with its title bar as the window list measures it, through
// KWin's ScreenShot2 service: the image comes raw
// through a pipe, its layout in the reply. Null when KWin refuses (the
// desktop entry must list it in X-KDE-DBUS-Restricted-Interfaces).
QImage kwinWindowShot(const std::string& uuid) {
    int fds[2];
    if (uuid.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return {};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string bytes;
    std::thread reader(
        [&] { bytes = drain(fds[0], deadline); }); // KWin may write before it answers
    QDBusMessage reply;
    {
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
    reader.join();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QVariantMap r = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    const int w = r.value("width").toInt(), h = r.value("height").toInt(),
              stride = r.value("stride").toInt();
    const int format = r.value("format").toInt();
    if (r.value("type").toString() != "raw" || w <= 0 || h <= 0 || stride < w ||
        bytes.size() < static_cast<std::size_t>(stride) * static_cast<std::size_t>(h) ||
        format <= 0 || format >= QImage::NImageFormats)
        return {};
    return QImage(reinterpret_cast<const uchar*>(bytes.data()), w, h, stride,
                  static_cast<QImage::Format>(format))
        .copy();
}

} // namespace

struct SessionCaptureDesktop::Impl {
    std::shared_ptr<WaylandClient> client;
    SessionDesktop desktop;
    std::unique_ptr<platform::CaptureDesktop> xOwned;
    platform::CaptureDesktop& x;
    std::unique_ptr<ClientPort> port;
    std::unique_ptr<DataControlPasteboard> pasteboard;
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
        if (client && desktop.capabilities().selection) {
            port = std::make_unique<ClientPort>(*client);
            pasteboard = std::make_unique<DataControlPasteboard>(*port);
        }
    }

    bool native() const { return client && desktop.capabilities().front && client->alive(); }

    // The output of a window the compositor places nowhere: the only one, or the first.
    static std::optional<Rect> outputOf(const std::vector<Rect>& outputs) {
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
            if (auto it = xLooks.find(identity); it != xLooks.end() && now - it->second.at < 1s)
                return it->second.pid;
        }
        const auto app = x.firstRunning(identity);
        const auto pid = app ? app->pid : std::nullopt;
        std::lock_guard lock(xLookMutex);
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
            const auto& where = w.content ? w.content : w.output;
            if (ours(w) && w.visible && !w.minimized && where && overlaps(*where, region))
                return true;
        }
        return false;
    }

    // The pixels of `region` on screen, with our windows stepped aside for it.
    std::optional<Image> screenRegion(const Rect& region) {
        std::function<void(bool)> stepAside;
        {
            std::lock_guard lock(asideMutex);
            stepAside = aside;
        }
        const bool stepped = stepAside && ownWindowOver(region);
        if (stepped) {
            stepAside(true);
            const auto deadline = std::chrono::steady_clock::now() + 500ms;
            while (ownWindowOver(region) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        auto shot = client->captureRegion(region, 3s);
        if (stepped) stepAside(false);
        return shot;
    }
};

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

std::optional<platform::RunningApp>
SessionCaptureDesktop::runningOf(const std::string& identity,
                                 const std::vector<SessionWindow>& windows) {
    const SessionWindow* best = nullptr;
    for (const auto& w : windows)
        if (w.app.identity == identity && w.app.pid) {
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
    if (m->native())
        if (auto app = runningOf(identity, m->windows())) return app;
    return m->x.firstRunning(identity);
}

void SessionCaptureDesktop::activate(const platform::RunningApp& app) {
    if (m->native() && app.pid) {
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
    if (all.empty() || !all.front().active) return std::nullopt;
    return all.front().app.pid;
}

bool SessionCaptureDesktop::trusted() {
    if (m->native()) return m->desktop.capabilities().keys;
    return m->x.trusted();
}

void SessionCaptureDesktop::sendCopy(platform::CopyKeys keys) {
    if (!m->native() || !m->desktop.capabilities().keys) return m->x.sendCopy(keys);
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
    for (const auto& w : m->windows())
        if (w.toplevel == owner) return w.app.pid;
    return std::nullopt;
}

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
    const auto change = m->client->primaryChange();
    return freshOwner(change, m->windows());
}

std::vector<platform::WindowEntry> SessionCaptureDesktop::windowList() {
    if (!m->native() || !m->desktop.capabilities().screenshot) return m->x.windowList();
    std::vector<platform::WindowEntry> out;
    const bool wholeOutput = m->desktop.capabilities().wholeOutput;
    const auto outputs = wholeOutput ? m->client->outputs() : std::vector<Rect>();
    for (const auto& w : m->windows(true)) {
        platform::WindowEntry e;
        if (w.app.pid) e.ownerPid = *w.app.pid;
        auto where = w.content;
        if (!where && wholeOutput) where = w.output ? w.output : m->outputOf(outputs);
        const bool shown = w.visible && !w.minimized && where && where->width > 0;
        e.layer = shown ? 0 : 1;
        if (where) {
            e.width = where->width;
            e.height = where->height;
        }
        e.number = kToplevelNumbers + w.toplevel;
        out.push_back(e);
    }
    if (wholeOutput) {
        // XWayland windows alone, from X11, rather than their whole output.
        const auto xWindows = m->x.windowList();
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
    if (!m->native()) return std::nullopt;
    std::optional<Rect> region;
    std::string handle;
    std::optional<SessionWindow> window;
    for (const auto& w : m->windows(true))
        if (kToplevelNumbers + w.toplevel == number) {
            region = w.content;
            handle = w.kwinHandle;
            window = w;
        }
    // KWin's picture holds the window alone: nothing of ours to step aside.
    if (m->desktop.capabilities().kwinScreenshot) return pngOf(kwinWindowShot(handle));
    if (!region && window && m->desktop.capabilities().wholeOutput) {
        region = window->output ? window->output : m->outputOf(m->client->outputs());
        // The output shows whatever is in front: bring the window there first.
        if (region && !window->active && m->client->activate(window->toplevel)) {
            const auto deadline = std::chrono::steady_clock::now() + 700ms;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto all = m->windows();
                if (!all.empty() && all.front().active && all.front().toplevel == window->toplevel)
                    break;
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    if (!region) return std::nullopt;
    auto shot = m->screenRegion(*region);
    if (!shot) return std::nullopt;
    const QImage image(reinterpret_cast<const uchar*>(shot->pixels.data()), shot->width,
                       shot->height, shot->width * 4, QImage::Format_RGB32);
    return pngOf(image);
}

} // namespace varnhold::wayland
