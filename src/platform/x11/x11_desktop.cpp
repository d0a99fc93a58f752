#include "platform/x11/x11_desktop.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/x_connection.h"
#include "util/files.h"

namespace varnhold::x11 {
namespace {

std::vector<std::string> userLocales() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(var); v && *v) return localeCandidates(v);
    return {};
}

std::string iniValue(const std::string& text, const std::string& group, const std::string& key) {
    bool in = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.front() == '[') {
            in = line == "[" + group + "]";
        } else if (in && line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

constexpr std::size_t kKnownWindows = 512;

} // namespace

struct X11Desktop::SharedEntries {
    using List = std::shared_ptr<const std::vector<DesktopEntry>>;
    explicit SharedEntries(const std::filesystem::path& home)
        : cache(applicationDirs(home, std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS")),
                userLocales()) {}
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
            current = std::make_shared<const std::vector<DesktopEntry>>(entries);
            loads = cache.loads();
        }
        return current;
    }
    std::mutex mutex;
    DesktopEntryCache cache;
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

    WindowFacts facts(Window w) {
        WindowFacts f;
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
        if (f.pid) {
            const std::string proc = "/proc/" + std::to_string(*f.pid);
            if (auto info = files::readFile(proc + "/root/.flatpak-info"))
                f.flatpakId = iniValue(*info, "Application", "name");
            if (auto attr = files::readFile(proc + "/attr/current");
                attr && attr->starts_with("snap.")) {
                auto rest = attr->substr(5);
                f.snapName = rest.substr(0, rest.find('.'));
            }
            std::error_code ec;
            auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
            if (!ec) f.executable = exe.filename().string();
        }
        return f;
    }

    platform::RunningApp resolve(Window w, const std::vector<DesktopEntry>& list) {
        WindowFacts f = facts(w);
        Identity id = resolveIdentity(f, list, static_cast<int>(::getpid()), ownIdentity);
        platform::RunningApp app;
        if (!id.identity.empty()) app.identity = id.identity;
        if (!id.name.empty()) app.name = id.name;
        app.pid = f.pid;
        return app;
    }
};

X11Desktop::X11Desktop(std::filesystem::path home, std::string ownIdentity)
    : m(std::make_unique<Impl>(home, std::move(ownIdentity), nullptr)) {}

X11Desktop::X11Desktop(std::filesystem::path home, std::string ownIdentity,
                       std::shared_ptr<SharedEntries> entries)
    : m(std::make_unique<Impl>(home, std::move(ownIdentity), std::move(entries))) {}

std::unique_ptr<X11Desktop> X11Desktop::sibling() const {
    return std::unique_ptr<X11Desktop>(new X11Desktop(m->home, m->ownIdentity, m->entries));
}

X11Desktop::~X11Desktop() = default;

bool X11Desktop::connected() const { return m->x != nullptr; }

WindowFacts X11Desktop::factsOf(unsigned long window) {
    return m->x ? m->facts(window) : WindowFacts{};
}

std::optional<platform::RunningApp> X11Desktop::frontmost() {
    if (!m->x) return std::nullopt;
    auto active = m->x->cardinals(m->x->root(), m->activeWindow, XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    const Window w = active[0];
    if (auto it = m->known.find(w); it != m->known.end()) return it->second;
    // Without running() nothing forgets closed windows: start afresh now and then.
    if (m->known.size() >= kKnownWindows) m->known.clear();
    const auto entries = m->entries->latest();
    return m->known.emplace(w, m->resolve(w, *entries)).first->second;
}

std::vector<platform::RunningApp> X11Desktop::running() {
    std::vector<platform::RunningApp> out;
    if (!m->x) return out;
    auto windows = m->x->cardinals(m->x->root(), m->clientList, XA_WINDOW);
    const auto entries = m->entries->reload();
    std::unordered_map<Window, platform::RunningApp> still;
    for (unsigned long w : windows) {
        auto it = m->known.find(w);
        platform::RunningApp app = it != m->known.end() ? it->second : m->resolve(w, *entries);
        still.emplace(w, app);
        const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& a) {
            return app.pid ? a.pid == app.pid : a.identity == app.identity;
        });
        if (!seen) out.push_back(std::move(app));
    }
    m->known = std::move(still); // forget closed windows
    return out;
}

} // namespace varnhold::x11
