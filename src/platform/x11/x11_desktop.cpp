#include "platform/x11/x11_desktop.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include "util/files.h"

namespace varnhold::x11 {
namespace {

// Windows vanish between a query and the next; such errors are expected.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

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

} // namespace

struct X11Desktop::Impl {
    Display* display = nullptr;
    Window root = 0;
    bool hasXRes = false;
    std::string ownIdentity;
    DesktopEntryCache entries;
    Atom activeWindow, clientList, wmPid, gtkAppId, kdeDesktopFile;
    // Identity does not change over a window's life; resolve each window once.
    std::unordered_map<Window, platform::RunningApp> known;

    Impl(const std::filesystem::path& home, std::string own)
        : ownIdentity(std::move(own)),
          entries(applicationDirs(home, std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS")),
                  userLocales()) {}

    std::vector<unsigned char> property(Window w, Atom name, Atom type, int& format,
                                        unsigned long& count) {
        Atom actualType = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        count = 0;
        if (XGetWindowProperty(display, w, name, 0, 1 << 16, False, type, &actualType, &format,
                               &count, &after, &data) != Success ||
            !data) {
            count = 0;
            return {};
        }
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        std::vector<unsigned char> out(data, data + count * unit);
        XFree(data);
        if (actualType == None) count = 0;
        return out;
    }

    std::vector<unsigned long> cardinals(Window w, Atom name, Atom type) {
        int format = 0;
        unsigned long count = 0;
        auto raw = property(w, name, type, format, count);
        if (format != 32 || count == 0) return {};
        std::vector<unsigned long> out(count);
        for (unsigned long i = 0; i < count; ++i)
            out[i] = reinterpret_cast<const unsigned long*>(raw.data())[i];
        return out;
    }

    std::string text(Window w, Atom name) {
        int format = 0;
        unsigned long count = 0;
        auto raw = property(w, name, AnyPropertyType, format, count);
        if (format != 8) return {};
        std::string s(raw.begin(), raw.end());
        if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
        return s;
    }

    std::optional<int> pidOf(Window w) {
        if (hasXRes) {
            XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
            long n = 0;
            XResClientIdValue* values = nullptr;
            if (XResQueryClientIds(display, 1, &spec, &n, &values) == Success) {
                std::optional<int> pid;
                for (long i = 0; i < n && !pid; ++i) {
                    pid_t p = XResGetClientPid(&values[i]);
                    if (p > 0) pid = p;
                }
                XResClientIdsDestroy(n, values);
                if (pid) return pid;
            }
        }
        auto v = cardinals(w, wmPid, XA_CARDINAL);
        if (!v.empty() && v[0] > 0) return static_cast<int>(v[0]);
        return std::nullopt;
    }

    WindowFacts facts(Window w) {
        WindowFacts f;
        f.pid = pidOf(w);
        XClassHint hint{};
        if (XGetClassHint(display, w, &hint)) {
            if (hint.res_name) f.wmInstance = hint.res_name;
            if (hint.res_class) f.wmClass = hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        f.gtkApplicationId = text(w, gtkAppId);
        f.kdeDesktopFile = text(w, kdeDesktopFile);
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

    platform::RunningApp resolve(Window w) {
        WindowFacts f = facts(w);
        Identity id = resolveIdentity(f, entries.entries(), static_cast<int>(::getpid()), ownIdentity);
        platform::RunningApp app;
        if (!id.identity.empty()) app.identity = id.identity;
        if (!id.name.empty()) app.name = id.name;
        app.pid = f.pid;
        return app;
    }
};

X11Desktop::X11Desktop(std::filesystem::path home, std::string ownIdentity)
    : m(std::make_unique<Impl>(home, std::move(ownIdentity))) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    m->display = XOpenDisplay(name);
    if (!m->display) return;
    XSetErrorHandler(ignoreErrors);
    m->root = DefaultRootWindow(m->display);
    int event = 0, error = 0;
    m->hasXRes = XResQueryExtension(m->display, &event, &error);
    m->activeWindow = XInternAtom(m->display, "_NET_ACTIVE_WINDOW", False);
    m->clientList = XInternAtom(m->display, "_NET_CLIENT_LIST", False);
    m->wmPid = XInternAtom(m->display, "_NET_WM_PID", False);
    m->gtkAppId = XInternAtom(m->display, "_GTK_APPLICATION_ID", False);
    m->kdeDesktopFile = XInternAtom(m->display, "_KDE_NET_WM_DESKTOP_FILE", False);
}

X11Desktop::~X11Desktop() {
    if (m->display) XCloseDisplay(m->display);
}

bool X11Desktop::connected() const { return m->display != nullptr; }

WindowFacts X11Desktop::factsOf(unsigned long window) {
    return m->display ? m->facts(window) : WindowFacts{};
}

std::optional<platform::RunningApp> X11Desktop::frontmost() {
    if (!m->display) return std::nullopt;
    auto active = m->cardinals(m->root, m->activeWindow, XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    const Window w = active[0];
    if (auto it = m->known.find(w); it != m->known.end()) return it->second;
    return m->known.emplace(w, m->resolve(w)).first->second;
}

std::vector<platform::RunningApp> X11Desktop::running() {
    std::vector<platform::RunningApp> out;
    if (!m->display) return out;
    auto windows = m->cardinals(m->root, m->clientList, XA_WINDOW);
    std::unordered_map<Window, platform::RunningApp> still;
    for (unsigned long w : windows) {
        auto it = m->known.find(w);
        platform::RunningApp app = it != m->known.end() ? it->second : m->resolve(w);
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
