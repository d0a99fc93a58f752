#include "platform/x11/x11_desktop.h"

#include <algorithm>
#include <mutex>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unordered_set>
#include <xcb/xcb.h>

#include "platform/linux/proc_facts.h"
#include "platform/x11/x_connection.h"

namespace varnhold::x11 {
namespace {

constexpr std::size_t kKnownWindows = 512;

} // namespace

struct X11Desktop::SharedEntries {
    using List = std::shared_ptr<const std::vector<xdg::DesktopEntry>>;
    explicit SharedEntries(const std::filesystem::path& home)
        : cache(xdg::DesktopEntryCache::forUser(home)) {}
    // Reads the directories again if they changed.
    List reload() {
        std::lock_guard lock(mutex);
        return reloadLocked();
    }
    // The last entries read; reads them only the first time.
    List latest() {
        std::lock_guard lock(mutex);
        return current ? current : reloadLocked();
    }

  private:
    List reloadLocked() {
        const auto& entries = cache.entries();
        if (!current || cache.loads() != loads) {
            current = std::make_shared<const std::vector<xdg::DesktopEntry>>(entries);
            loads = cache.loads();
        }
        return current;
    }
    std::mutex mutex;
    xdg::DesktopEntryCache cache;
    List current;
    int loads = 0;
};

struct X11Desktop::Impl {
    std::unique_ptr<XConnection> x;
    std::string ownIdentity;
    std::filesystem::path home;
    std::shared_ptr<SharedEntries> entries;
    Atom activeWindow = 0, clientList = 0, gtkAppId = 0, kdeDesktopFile = 0;
    // Identity does not change over a window's life; resolve each window once.
    std::unordered_map<Window, platform::RunningApp> known;

    Impl(const std::filesystem::path& home, std::string own, std::shared_ptr<SharedEntries> shared)
        : x(XConnection::open()), ownIdentity(std::move(own)), home(home),
          entries(shared ? std::move(shared) : std::make_shared<SharedEntries>(home)) {
        if (!x) return;
        activeWindow = x->atom("_NET_ACTIVE_WINDOW");
        clientList = x->atom("_NET_CLIENT_LIST");
        gtkAppId = x->atom("_GTK_APPLICATION_ID");
        kdeDesktopFile = x->atom("_KDE_NET_WM_DESKTOP_FILE");
    }

    xdg::WindowFacts facts(Window w) {
        xdg::WindowFacts f;
        f.pid = x->pidOf(w);
        XClassHint hint{};
        if (XGetClassHint(x->display(), w, &hint)) {
            if (hint.res_name) f.wmInstance = hint.res_name;
            if (hint.res_class) f.wmClass = hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        f.gtkApplicationId = x->text(w, gtkAppId);
        f.kdeDesktopFile = x->text(w, kdeDesktopFile);
        xdg::addProcFacts(f);
        return f;
    }

    platform::RunningApp resolve(Window w, const std::vector<xdg::DesktopEntry>& list) {
        // The server hands a freed id to the next client: hear of the
        // window's end so that a new one under its id is looked at afresh;
        // and of a new class (LibreOffice turns its Start Center window
        // into Writer's).
        XSelectInput(x->display(), w, StructureNotifyMask | PropertyChangeMask);
        // An id the active-window property still names after its window
        // went: X-Resource answers for whichever client has the id range
        // now, so such a window must not be taken for that client's.
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(x->display(), w, &attrs)) return {};
        xdg::WindowFacts f = facts(w);
        xdg::Identity id = xdg::resolveIdentity(f, list, static_cast<int>(::getpid()), ownIdentity);
        platform::RunningApp app;
        if (!id.identity.empty()) app.identity = id.identity;
        if (!id.name.empty()) app.name = id.name;
        app.pid = f.pid;
        return app;
    }

    // Forgets destroyed windows and those that named another app; call after a round trip, which
    // brings in every event sent before it.
    void forgetDestroyed() {
        Display* d = x->display();
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == DestroyNotify) known.erase(ev.xdestroywindow.window);
            if (ev.type == PropertyNotify &&
                (ev.xproperty.atom == XA_WM_CLASS || ev.xproperty.atom == gtkAppId ||
                 ev.xproperty.atom == kdeDesktopFile))
                known.erase(ev.xproperty.window);
        }
    }
};

bool displayOpens(const std::string& name) {
    // XCB alone: the server's greeting is the answer, without the round trips
    // Xlib makes on opening and closing (half a millisecond before the tray).
    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
    const bool answers = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return answers;
}

X11Desktop::X11Desktop(std::filesystem::path home, std::string ownIdentity)
    : m(std::make_unique<Impl>(home, std::move(ownIdentity), nullptr)) {}

X11Desktop::X11Desktop(std::filesystem::path home, std::string ownIdentity,
                       std::shared_ptr<SharedEntries> entries)
    : m(std::make_unique<Impl>(home, std::move(ownIdentity), std::move(entries))) {}

std::unique_ptr<X11Desktop> X11Desktop::sibling() const {
    return std::unique_ptr<X11Desktop>(new X11Desktop(m->home, m->ownIdentity, m->entries));
}

X11Desktop::~X11Desktop() = default;

bool X11Desktop::connected() const {
    return m->x != nullptr;
}

xdg::WindowFacts X11Desktop::factsOf(unsigned long window) {
    return m->x ? m->facts(window) : xdg::WindowFacts{};
}

std::optional<platform::RunningApp> X11Desktop::frontmost() {
    if (!m->x) return std::nullopt;
    auto active = m->x->cardinals(m->x->root(), m->activeWindow, XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    const Window w = active[0];
    m->forgetDestroyed();
    if (auto it = m->known.find(w); it != m->known.end()) return it->second;
    // Without running() nothing forgets closed windows: start afresh now and then.
    if (m->known.size() >= kKnownWindows) m->known.clear();
    const auto entries = m->entries->latest();
    platform::RunningApp app = m->resolve(w, *entries);
    // A window already gone tells nothing, and its id may come back for another.
    if (app.pid) m->known.emplace(w, app);
    return app;
}

std::vector<platform::RunningApp> X11Desktop::running() {
    std::vector<platform::RunningApp> out;
    if (!m->x) return out;
    const auto windows = m->x->cardinals(m->x->root(), m->clientList, XA_WINDOW);
    m->forgetDestroyed();
    const auto entries = m->entries->reload();

    // Every window of one X client belongs to one process, so one window per
    // client is enough: thousands of windows then cost no more than a few.
    // The client of a window is its id without the resource bits, which the
    // X-Resource extension reports in one request.
    unsigned long resourceMask = 0;
    int clients = 0;
    XResClient* list = nullptr;
    int event = 0, error = 0; // Xlib complains on stderr about a missing extension
    if (XResQueryExtension(m->x->display(), &event, &error) &&
        XResQueryClients(m->x->display(), &clients, &list) && list) {
        if (clients > 0) resourceMask = list[0].resource_mask;
        XFree(list);
    }
    std::vector<Window> picked; // one per client, in list order
    std::unordered_map<unsigned long, std::size_t> byClient;
    for (unsigned long w : windows) {
        if (!resourceMask) { // no extension: each window stands alone, up to a bound
            if (picked.size() >= kMaxClientWindows) break;
            picked.push_back(w);
            continue;
        }
        auto [it, fresh] = byClient.emplace(w & ~resourceMask, picked.size());
        if (fresh) {
            if (picked.size() >= kMaxClientWindows) break;
            picked.push_back(w);
        } else if (!m->known.contains(picked[it->second]) && m->known.contains(w)) {
            picked[it->second] = w; // one already resolved will do
        }
    }

    std::unordered_map<Window, platform::RunningApp> still;
    std::unordered_set<int> pids;
    std::unordered_set<std::string> pidless;
    for (Window w : picked) {
        auto it = m->known.find(w);
        platform::RunningApp app = it != m->known.end() ? it->second : m->resolve(w, *entries);
        if (app.pid) still.emplace(w, app); // a window already gone tells nothing
        const bool seen = app.pid ? !pids.insert(*app.pid).second
                                  : !pidless.insert(app.identity.value_or("")).second;
        if (!seen) out.push_back(std::move(app));
    }
    // Keep what frontmost() learnt of windows still listed; forget closed ones.
    const std::unordered_set<unsigned long> listed(windows.begin(), windows.end());
    for (auto& [w, app] : m->known)
        if (listed.contains(w)) still.emplace(w, std::move(app));
    m->known = std::move(still);
    return out;
}

unsigned long X11Desktop::requestsSoFar() const {
    return m->x ? NextRequest(m->x->display()) : 0;
}

} // namespace varnhold::x11
