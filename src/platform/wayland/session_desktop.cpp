/*
 * Works out what a Wayland compositor offers, puts that into words for a log line and a user note,
 * and answers which application is in front and which are running. The compositor's globals become
 * a set of capabilities once, at construction, and later queries branch on them. A query takes the
 * lock, asks for the window list, which a short-lived cache may serve, and otherwise joins the
 * compositor's toplevels with what the sway or Hyprland IPC says of them and resolves each to an
 * application. Without a live client that can list windows, the front and running queries rest on
 * X11 alone.
 */
#include "platform/wayland/session_desktop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <unistd.h>

#include "platform/linux/desktop_entries.h"
#include "platform/linux/identity.h"
#include "platform/wayland/wayland_identity.h"
#include "util/translate.h"

namespace varnhold::wayland {
namespace {

// An unset variable reads as an empty string, so callers have a single case to test for.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

// The assignments build on one another: keys and wholeOutput read front, primary reads selection,
// and the screenshot fallbacks read the first value of screenshot. `windowGeometry` tells whether
// something outside the Wayland protocols can say where windows are.
SessionCapabilities capabilitiesOf(const Globals& g, bool windowGeometry) {
    SessionCapabilities c;
    c.wayland = true;
    c.front = g.foreignToplevel || g.plasmaWindows;
    c.selection = g.dataControl && g.seat;
    c.primary = c.selection && g.primaryControl;
    c.keys = ((g.virtualKeyboard && g.seat) || g.fakeInput) && c.front;
    c.screenshot = g.screencopy && g.shm && (windowGeometry || g.plasmaWindows);
    // KWin's screenshot service, for programs its desktop entry authorises.
    c.kwinScreenshot = !c.screenshot && g.plasmaWindows;
    // Where the compositor does not say where a window is, its whole output
    // with the window brought in front is the closest picture there is.
    c.wholeOutput = !c.screenshot && !c.kwinScreenshot && g.screencopy && g.shm && c.front;
    // Up to here screenshot means a picture of the window's own area through screencopy, and both
    // fallbacks are tested against that, so they are folded in last. With screencopy, shm and
    // foreignToplevel but no geometry, screenshot starts false, kwinScreenshot stays false,
    // wholeOutput turns true, and screenshot ends true.
    c.screenshot = c.screenshot || c.kwinScreenshot || c.wholeOutput;
    // The messages are stored in English and only marked for translation: describeSession prints
    // them as they are, while shortfallNote looks them up under the same "Wayland" context, so the
    // two contexts must stay equal.
    if (!c.front) {
        c.missing.push_back(QT_TRANSLATE_NOOP(
            "Wayland", "no zwlr_foreign_toplevel_manager_v1 or org_kde_plasma_window_management "
                       "(KWin offers the latter only to programs whose desktop entry lists it in "
                       "X-KDE-Wayland-Interfaces): native Wayland windows are not seen"));
    }
    // Primary selection depends on selection, so only the first gap of the two is reported.
    if (!c.selection)
        c.missing.push_back(QT_TRANSLATE_NOOP(
            "Wayland",
            "no zwlr_data_control_manager_v1: selections of native windows cannot be read"));
    else if (!c.primary)
        c.missing.push_back(QT_TRANSLATE_NOOP(
            "Wayland", "zwlr_data_control_manager_v1 before version 2: no primary selection"));
    // Tests the protocols rather than c.keys, because keys is also off whenever front is, and that
    // has its own message above.
    if (!g.virtualKeyboard && !g.fakeInput)
        c.missing.push_back(QT_TRANSLATE_NOOP(
            "Wayland", "no zwp_virtual_keyboard_manager_v1 or org_kde_kwin_fake_input: no copy "
                       "shortcut for native windows"));
    if (!g.screencopy && !c.kwinScreenshot)
        c.missing.push_back(QT_TRANSLATE_NOOP(
            "Wayland", "no zwlr_screencopy_manager_v1: no screenshots of native windows"));
    else if (g.screencopy && !windowGeometry && !g.plasmaWindows)
        c.missing.push_back(QT_TRANSLATE_NOOP(
            "Wayland", "no window geometry from the compositor (sway's or Hyprland's IPC): a "
                       "screenshot of a native window holds its whole screen"));
    return c;
}

// True when a Wayland session lists no windows and KDE is one of the colon-separated entries of
// XDG_CURRENT_DESKTOP. Entries are compared whole, so "KDEfoo" does not count.
bool kwinWithholdsWindows(const SessionCapabilities& c, const platform::EnvLookup& env) {
    if (!c.wayland || c.front) return false;
    const std::string desktops = env("XDG_CURRENT_DESKTOP").value_or("");
    std::size_t start = 0;
    while (start <= desktops.size()) {
        // The last entry has no colon after it, and min turns npos into the string's length. For
        // "foo:KDE" the first pass compares 0 to 3, the second starts at 4 and ends at 7, which
        // matches. An empty variable gets one pass over an empty entry and yields false.
        const std::size_t end = std::min(desktops.find(':', start), desktops.size());
        if (desktops.compare(start, end - start, "KDE") == 0) return true;
        start = end + 1;
    }
    return false;
}

// Builds the diagnostic line: what works, then each gap, then where X11 steps in. Empty outside
// Wayland, where there is nothing to tell.
std::string describeSession(const SessionCapabilities& c) {
    if (!c.wayland) return {};
    std::string line = "varnhold: Wayland session: ";
    std::vector<std::string> works;
    if (c.front) works.push_back("front app");
    if (c.primary) works.push_back("primary selection");
    if (c.selection) works.push_back("clipboard");
    if (c.keys) works.push_back("copy shortcut");
    // screenshot covers all three ways of taking one, so the flags of the two fallbacks choose the
    // wording.
    if (c.screenshot)
        works.push_back(c.kwinScreenshot ? "window screenshot through KWin's ScreenShot2"
                        : c.wholeOutput  ? "screenshot of the window's output"
                                         : "window screenshot");
    if (works.empty()) {
        line += "nothing for native windows";
    } else {
        line += "native windows through the compositor (";
        for (std::size_t i = 0; i < works.size(); ++i)
            line += (i ? ", " : "") + works[i];
        line += ")";
    }
    for (const auto& m : c.missing)
        line += "; " + m;
    line += c.missing.empty() ? "; XWayland windows through X11"
                              : "; falling back to X11 (XWayland windows only) there";
    return line;
}

// Translates each gap by itself, joins them with "; " and fills them in for %1. Nullopt when
// nothing is missing, so a caller can show whatever it gets.
std::optional<std::string> shortfallNote(const SessionCapabilities& c) {
    if (!c.wayland || c.missing.empty()) return std::nullopt;
    std::string missing;
    for (std::size_t i = 0; i < c.missing.size(); ++i)
        missing += (i ? "; " : "") + i18n::translate("Wayland", c.missing[i].c_str());
    return i18n::fill(
        i18n::translate("Wayland",
                        "This Wayland desktop does not give Varnhold everything it needs "
                        "for native Wayland windows: %1. Apps on XWayland still work."),
        {missing});
}

// The methods here take no lock themselves: the public ones that reach the caches hold `mu` for
// the whole call. The mutex is not recursive, so code in here must not call back into those.
// `client` and `caps` are set during construction and not reassigned afterwards.
struct SessionDesktop::Impl {
    std::mutex mu; // the tray's refresh and a capture thread share this
    std::string ownIdentity;
    std::shared_ptr<WaylandClient> client;
    std::unique_ptr<XWindows> x;
    xdg::DesktopEntryCache entries;
    std::string swaySocket = envOr("SWAYSOCK");
    // Reads swaySocket, so it must stay declared after it. A sway socket wins and leaves this one
    // empty, so at most one of the two IPCs is in use.
    std::string hyprlandSocket =
        swaySocket.empty()
            ? hyprSocket(envOr("XDG_RUNTIME_DIR"), envOr("HYPRLAND_INSTANCE_SIGNATURE"))
            : std::string();
    // Keeps its default values when there is no client, which is why users of it test `client`
    // first.
    SessionCapabilities caps;
    // Resolution is a pure function of (app_id, pid): do it once per window.
    std::map<std::pair<std::string, int>, platform::RunningApp> known;
    // A refresh asks for the front app and the running ones back to back:
    // one look at the compositor serves both.
    std::vector<SessionWindow> recent;
    std::chrono::steady_clock::time_point recentAt{};

    Impl(const std::filesystem::path& home, std::string own, std::unique_ptr<XWindows> xWindows,
         std::shared_ptr<WaylandClient> c)
        : ownIdentity(std::move(own)), client(std::move(c)), x(std::move(xWindows)),
          entries(xdg::DesktopEntryCache::forUser(home)) {
        // An IPC socket being named counts as window geometry here; it is not queried yet. The
        // sockets are initialised before this body runs.
        if (client)
            caps =
                capabilitiesOf(client->globals(), !swaySocket.empty() || !hyprlandSocket.empty());
    }

    // Resolves once per app id and pid, with 0 in the key for an unknown pid, so windows of one
    // application without a pid share an entry.
    platform::RunningApp resolveNative(const std::string& appId, std::optional<int> pid) {
        const auto key = std::make_pair(appId, pid.value_or(0));
        if (auto it = known.find(key); it != known.end()) return it->second;
        const auto facts = windowFacts(appId, pid, entries.entries());
        const auto id = xdg::resolveIdentity(facts, entries.entries(), static_cast<int>(::getpid()),
                                             ownIdentity);
        platform::RunningApp app;
        // An empty identity or name leaves the field as RunningApp sets it up, rather than
        // overwriting it with an empty string.
        if (!id.identity.empty()) app.identity = id.identity;
        if (!id.name.empty()) app.name = id.name;
        app.pid = pid;
        // Bounds the memory of a long session by dropping everything: the cache can reach 513
        // entries, and the next new key empties it first. Results are returned by value, so none
        // is left dangling.
        if (known.size() > 512) known.clear();
        return known.emplace(key, app).first->second;
    }

    // Prefers what the X server knows of the window, provided it gives a pid or a class to go by;
    // otherwise the IPC's app id and pid are resolved as for a native window. The X answer is not
    // kept in `known`.
    platform::RunningApp resolveX(const SwayView& v) {
        if (v.xWindow) {
            const auto facts = x->factsOf(*v.xWindow);
            if (facts.pid || !facts.wmClass.empty()) {
                auto id = xdg::resolveIdentity(facts, entries.entries(),
                                               static_cast<int>(::getpid()), ownIdentity);
                platform::RunningApp app;
                if (!id.identity.empty()) app.identity = id.identity;
                if (!id.name.empty()) app.name = id.name;
                app.pid = facts.pid ? facts.pid : v.pid;
                return app;
            }
        }
        return resolveNative(v.appId, v.pid);
    }

    // Serves the last look while it is under 30 ms old. A look with geometry also serves callers
    // that need none, but not the reverse: after a plain look at 0 ms, a geometry request at 10 ms
    // looks again, and a plain one at 20 ms reuses that second result.
    std::vector<SessionWindow> windows(bool geometry) {
        const auto now = std::chrono::steady_clock::now();
        if (now - recentAt < kFresh && (recentHasGeometry || !geometry)) return recent;
        recent = look(geometry);
        // `now` was read before the look, so the time the IPC takes counts towards the age of the
        // result.
        recentAt = now;
        recentHasGeometry = geometry;
        return recent;
    }
    static constexpr auto kFresh = std::chrono::milliseconds(30);
    bool recentHasGeometry = false;
    // What the compositor's IPC said of each toplevel: its pid and kind never
    // change, so a refresh asks again only for windows it has not seen yet.
    std::map<std::uint32_t, SwayView> viewOf;

    bool hasIpc() const { return !swaySocket.empty() || !hyprlandSocket.empty(); }

    // Pairs the compositor's toplevels with the IPC's views, which share no key. A toplevel left
    // without a partner stays out of viewOf, so the next look asks the IPC again.
    void matchViews(const std::vector<Toplevel>& toplevels) {
        const auto views = !swaySocket.empty() ? swayTree(swaySocket) : hyprClients(hyprlandSocket);
        // When the IPC does not answer, the earlier pairs are kept; clearing comes only after this
        // test.
        if (!views) return;
        viewOf.clear();
        std::vector<bool> used(views->size(), false);
        for (const auto& t : toplevels) {
            // Same app and title; the focused view for the activated toplevel.
            for (int pass = 0; pass < 2 && !viewOf.count(t.key); ++pass)
                for (std::size_t i = 0; i < views->size(); ++i) {
                    const auto& v = (*views)[i];
                    if (used[i] || v.appId != t.appId || v.title != t.title) continue;
                    // The first pass wants the focus to agree, the second takes any equal one,
                    // since the two sources are read at different moments. With two terminals both
                    // titled "~", the activated toplevel gets the focused view and the other one
                    // the remaining view.
                    if (pass == 0 && v.focused != t.activated) continue;
                    viewOf.emplace(t.key, v);
                    // A view goes to one toplevel only; otherwise windows with equal titles would
                    // share one position and pid.
                    used[i] = true;
                    break;
                }
        }
    }

    // Empty when the compositor cannot list windows or the connection is gone.
    std::vector<SessionWindow> look(bool geometry) {
        std::vector<SessionWindow> out;
        if (!client || !caps.front || !client->alive()) return out;
        const auto toplevels = client->toplevels();
        if (hasIpc()) {
            const bool unseen = std::any_of(toplevels.begin(), toplevels.end(),
                                            [&](const auto& t) { return !viewOf.count(t.key); });
            // Position and visibility change while a window lives, so a geometry request always
            // matches anew. Without one, a known toplevel may carry these from an earlier match.
            if (geometry || unseen) matchViews(toplevels);
        }
        for (const auto& t : toplevels) {
            SessionWindow w;
            w.toplevel = t.key;
            w.active = t.activated;
            w.minimized = t.minimized;
            w.activatedAt = t.activatedAt;
            w.output = t.output;
            if (auto it = viewOf.find(t.key); it != viewOf.end()) {
                const auto& view = it->second;
                w.xwayland = view.xwayland;
                w.xWindow = view.xWindow;
                w.visible = view.visible;
                w.content = view.content;
                w.app = view.xwayland ? resolveX(view) : resolveNative(t.appId, view.pid);
            } else {
                // No IPC view: the pid, geometry and handle come from the toplevel itself, as far
                // as it has them.
                w.app = resolveNative(t.appId, t.pid);
                if (t.geometry) w.content = t.geometry;
                w.kwinHandle = t.handle;
            }
            out.push_back(std::move(w));
        }
        // Puts active windows first and keeps the order of the rest; frontmost() looks at the
        // first element only.
        std::stable_partition(out.begin(), out.end(), [](const auto& w) { return w.active; });
        return out;
    }
};

SessionDesktop::SessionDesktop(std::filesystem::path home, std::string ownIdentity,
                               std::unique_ptr<XWindows> x, std::shared_ptr<WaylandClient> client,
                               std::ostream* diagnostics)
    : m(std::make_unique<Impl>(home, std::move(ownIdentity), std::move(x), std::move(client))) {
    // Tests m->client because the parameter has been moved from. Without a client, a line is
    // written only if WAYLAND_DISPLAY is set; a plain X11 session stays silent.
    if (diagnostics && m->client)
        *diagnostics << describeSession(m->caps) << '\n';
    else if (diagnostics && !envOr("WAYLAND_DISPLAY").empty())
        *diagnostics << "varnhold: Wayland session, but the compositor at WAYLAND_DISPLAY="
                     << envOr("WAYLAND_DISPLAY")
                     << " cannot be reached: X11 (XWayland) windows only\n";
}

SessionDesktop::SessionDesktop(std::filesystem::path home, std::string ownIdentity,
                               std::unique_ptr<XWindows> x, std::ostream* diagnostics)
    : SessionDesktop(std::move(home), std::move(ownIdentity), std::move(x),
                     WaylandClient::connect(false), diagnostics) {}

SessionDesktop::~SessionDesktop() = default;

const SessionCapabilities& SessionDesktop::capabilities() const {
    return m->caps;
}
bool SessionDesktop::xConnected() const {
    return m->x->connected();
}
WaylandClient* SessionDesktop::client() const {
    return m->client.get();
}
// For users that must keep the connection alive beyond this object; client() lends a pointer,
// which may be null.
std::shared_ptr<WaylandClient> SessionDesktop::sharedClient() const {
    return m->client;
}
std::vector<SessionWindow> SessionDesktop::windows(bool geometry) {
    std::lock_guard lock(m->mu);
    return m->windows(geometry);
}

// X11 answers when the compositor cannot list windows. When it can but none is active, the result
// is nullopt, not X's opinion.
std::optional<platform::RunningApp> SessionDesktop::frontmost() {
    std::lock_guard lock(m->mu);
    if (!m->client || !m->caps.front || !m->client->alive()) return m->x->frontmost();
    const auto all = m->windows(false);
    if (all.empty() || !all.front().active) return std::nullopt;
    const auto& w = all.front();
    // An XWayland window the X11 path knows better, when it agrees on the window.
    if (w.xwayland && !w.xWindow) return m->x->frontmost();
    return w.app;
}

// The checks go from special to general: GNOME stays silent, a connected client reports its gaps,
// and a set but unreachable display gets its own text. Otherwise there is nothing to report.
std::optional<std::string> SessionDesktop::shortfall() {
    // GNOME Shell offers none of it; its own note (the extension) says what to
    // do there. Other shells name GNOME too (Phosh): a compositor that offers
    // what mutter never does is not GNOME Shell.
    const bool mutterLike =
        !m->client || (!m->client->globals().foreignToplevel && !m->client->globals().dataControl);
    // The added colons make the search match whole entries: "foo:GNOME" becomes ":foo:GNOME:" and
    // matches, while "GNOME-foo" does not.
    if (const std::string desktops = ":" + envOr("XDG_CURRENT_DESKTOP") + ":";
        desktops.find(":GNOME:") != std::string::npos && mutterLike)
        return std::nullopt;
    if (m->client) return shortfallNote(m->caps);
    if (const std::string display = envOr("WAYLAND_DISPLAY"); !display.empty())
        return i18n::fill(i18n::translate("Wayland",
                                          "The Wayland compositor at WAYLAND_DISPLAY=%1 cannot be "
                                          "reached, so Varnhold sees only apps on XWayland."),
                          {display});
    return std::nullopt;
}

// Starts from X's list and adds the applications only the compositor shows.
std::vector<platform::RunningApp> SessionDesktop::running() {
    std::lock_guard lock(m->mu);
    std::vector<platform::RunningApp> out = m->x->running();
    if (!m->client || !m->caps.front || !m->client->alive()) return out;
    for (const auto& w : m->windows(false)) {
        // Compares by pid where the window has one, else by identity. The search includes what
        // this loop added, so two windows of pid 200 give one entry, and an XWayland window whose
        // pid X already listed gives none.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& a) {
            return w.app.pid ? a.pid == w.app.pid : a.identity == w.app.identity;
        });
        if (!seen) out.push_back(w.app);
    }
    return out;
}

} // namespace varnhold::wayland
