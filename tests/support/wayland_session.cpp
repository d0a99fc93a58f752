#include "support/wayland_session.h"

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/x_session.h"

#include <X11/Xlib.h>

namespace varnhold::testing {
namespace fs = std::filesystem;
namespace {

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        if (::access((p.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The first entry of `dir` named `prefix`… and not ending in `notSuffix`.
std::string findEntry(const fs::path& dir, const std::string& prefix,
                      const std::string& notSuffix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && !name.ends_with(notSuffix)) return name;
    }
    return {};
}

[[noreturn]] void execWith(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const fs::path& out) {
    ::setsid();
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_SOCKET");
    for (const auto& [k, v] : env)
        ::setenv(k.c_str(), v.c_str(), 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    const int o =
        out.empty() ? devnull : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(devnull, 0);
    ::dup2(o >= 0 ? o : devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

} // namespace

WaylandSession::WaylandSession(Compositor which, const std::vector<std::string>& authorised,
                               bool entryKeys)
    : m_which(which), m_entryKeys(entryKeys) {
    char tmpl[] = "/tmp/varnhold-wl-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        m_whyNot = "no temporary directory";
        return;
    }
    m_root = tmpl;
    ::chmod(m_root.c_str(), 0755);
    m_runtime = m_root / "runtime";
    fs::create_directory(m_runtime);
    ::chmod(m_runtime.c_str(), 0700);
    if (which == Compositor::sway)
        startSway();
    else if (which == Compositor::phoc)
        startPhoc();
    else
        startKwin(authorised);
}

bool WaylandSession::startBus() {
    const fs::path bus = m_root / "bus";
    m_bus = "unix:path=" + bus.string();
    const pid_t daemon = ::fork();
    if (daemon == 0)
        execWith({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_bus}, {},
                 {});
    m_pids.push_back(daemon);
    return XSession::waitFor(10, [&] { return fs::exists(bus); });
}

void WaylandSession::startPhoc() {
    for (const char* tool : {"phoc", "dbus-daemon"})
        if (!onPath(tool)) {
            m_whyNot = std::string(tool) + " is not installed";
            return;
        }
    if (!startBus()) {
        m_whyNot = "dbus-daemon did not start";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        execWith({"phoc", "-E",
                  "sh -c '{ echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; } > " +
                      (m_runtime / "x-display").string() + "; exec sleep infinity'"},
                 {{"XDG_RUNTIME_DIR", m_runtime.string()},
                  {"HOME", m_root.string()},
                  {"DBUS_SESSION_BUS_ADDRESS", m_bus},
                  {"WLR_BACKENDS", "headless"},
                  {"WLR_LIBINPUT_NO_DEVICES", "1"},
                  {"WLR_RENDERER", "pixman"}},
                 {});
    m_compositor = pid;
    const bool up = XSession::waitFor(20, [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            m_compositor = -1;
            return true;
        }
        m_socket = findEntry(m_runtime, "wayland-", ".lock");
        return !m_socket.empty();
    });
    if (m_compositor < 0 || !up) {
        m_whyNot = "phoc did not start (headless, pixman renderer)";
        return;
    }
    m_ok = true;
}

void WaylandSession::startKwin(const std::vector<std::string>& authorised) {
    for (const char* tool : {"kwin_wayland", "dbus-daemon"})
        if (!onPath(tool)) {
            m_whyNot = std::string(tool) + " is not installed";
            return;
        }
    const fs::path bin = m_root / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::copy_file("/usr/bin/kwin_wayland", bin / "kwin_wayland",
                  ec); // a plain copy carries no capability
    if (ec) {
        m_whyNot = "cannot copy kwin_wayland: " + ec.message();
        return;
    }
    fs::create_directories(m_root / "data/applications");
    for (std::size_t i = 0; i < authorised.size(); ++i) {
        std::ofstream entry(m_root / "data/applications" /
                            ("varnhold-test-" + std::to_string(i) + ".desktop"));
        entry << "[Desktop Entry]\nType=Application\nName=Test " << i << "\nExec=" << authorised[i]
              << "\n";
        if (m_entryKeys)
            entry << "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org_kde_kwin_fake_"
                     "input\n"
                  << "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    }
    // KWin 6 looks a client's entry up in KDE's service cache, which takes in
    // the entries only below a menu file as every Plasma install has one: a
    // menu that includes every application. With it KWin also brings the
    // cache up to date itself when an entry is added during the session.
    fs::create_directories(m_root / "xdg/menus");
    std::ofstream(m_root / "xdg/menus/applications.menu")
        << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
           "<Menu>\n"
           "  <Name>Applications</Name>\n"
           "  <DefaultAppDirs/>\n"
           "  <DefaultDirectoryDirs/>\n"
           "  <Include><All/></Include>\n"
           "</Menu>\n";
    m_socket = "varnhold-kwin";
    // A session bus of its own that our clients can reach too (KWin's
    // screenshot service lives there).
    const fs::path bus = m_root / "bus";
    m_bus = "unix:path=" + bus.string();
    const pid_t daemon = ::fork();
    if (daemon == 0)
        execWith({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_bus}, {},
                 {});
    m_pids.push_back(daemon);
    if (!XSession::waitFor(10, [&] { return fs::exists(bus); })) {
        m_whyNot = "dbus-daemon did not start";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        // KWin starts the trailing command once its XWayland is up, with the
        // display and the X authority its X clients need.
        execWith({(bin / "kwin_wayland").string(), "--virtual", "--xwayland", "--socket", m_socket,
                  "--width", "1280", "--height", "800",
                  "sh -c '{ echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; } > " +
                      (m_runtime / "x-display").string() + "'"},
                 {{"XDG_RUNTIME_DIR", m_runtime.string()},
                  {"XDG_DATA_HOME", (m_root / "data").string()},
                  {"XDG_CONFIG_DIRS", (m_root / "xdg").string() + ":/etc/xdg"},
                  {"XDG_CONFIG_HOME", (m_root / "config").string()},
                  {"XDG_CACHE_HOME", (m_root / "cache").string()},
                  {"XDG_MENU_PREFIX", ""},
                  {"HOME", m_root.string()},
                  {"DBUS_SESSION_BUS_ADDRESS", m_bus}},
                 {});
    m_compositor = pid;
    const bool up = XSession::waitFor(30, [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            m_compositor = -1;
            return true;
        }
        return fs::exists(m_runtime / m_socket);
    });
    if (m_compositor < 0 || !up) {
        m_whyNot = "kwin_wayland did not start (--virtual)";
        return;
    }
    m_ok = true;
}

void WaylandSession::startSway() {
    if (!onPath("sway")) {
        m_whyNot = "sway is not installed";
        return;
    }
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) { // sway will not run as root
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) {
            m_whyNot = "running as root and there is no user nobody to run sway as";
            return;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (::chown(m_runtime.c_str(), uid, gid) != 0) {
            m_whyNot = "cannot hand the runtime directory to nobody";
            return;
        }
    }
    const fs::path config = m_root / "sway.conf";
    std::ofstream(config) << "output * resolution 1280x800 position 0 0 bg #203040 solid_color\n"
                             "xwayland enable\n"
                             "default_border none\n"
                             "focus_on_window_activation focus\n";
    ::chmod(config.c_str(), 0644);
    m_uid = uid;
    m_gid = gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        execWith({"sway", "-c", config.string()},
                 {{"XDG_RUNTIME_DIR", m_runtime.string()},
                  {"HOME", m_root.string()},
                  {"WLR_BACKENDS", "headless"},
                  {"WLR_LIBINPUT_NO_DEVICES", "1"},
                  {"WLR_RENDERER", "pixman"},
                  {"WLR_HEADLESS_OUTPUTS", "1"}},
                 {});
    }
    m_compositor = pid;
    const bool up = XSession::waitFor(20, [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            m_compositor = -1;
            return true;
        }
        m_socket = findEntry(m_runtime, "wayland-", ".lock");
        m_ipc = findEntry(m_runtime, "sway-ipc.", ".lock");
        return !m_socket.empty() && !m_ipc.empty();
    });
    if (m_compositor < 0 || !up) {
        m_whyNot = "sway did not start (headless, pixman renderer)";
        return;
    }
    m_ok = true;
}

WaylandSession::~WaylandSession() {
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) {
        ::kill(-*it, SIGTERM);
        ::waitpid(*it, nullptr, 0);
    }
    if (m_compositor > 0) {
        ::kill(-m_compositor, SIGTERM);
        ::kill(m_compositor, SIGTERM);
        ::waitpid(m_compositor, nullptr, 0);
    }
    std::error_code ec;
    if (!m_root.empty()) fs::remove_all(m_root, ec);
}

bool WaylandSession::windowShots() {
    if (m_windowShots) return *m_windowShots;
    if (!m_ok || m_which == Compositor::sway) return *(m_windowShots = m_ok);
    // Its effects load just after the socket is up.
    m_windowShots = XSession::waitFor(3, [&] {
        const pid_t pid = ::fork();
        if (pid == 0)
            execWith({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                      "/org/kde/KWin/ScreenShot2",
                      "org.freedesktop.DBus.Introspectable.Introspect"},
                     {{"DBUS_SESSION_BUS_ADDRESS", m_bus}}, {});
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
    return *m_windowShots;
}

std::string WaylandSession::xDisplay() {
    if (!m_ok || !m_xDisplay.empty()) return m_xDisplay;
    if (m_which == Compositor::kwin || m_which == Compositor::phoc) {
        XSession::waitFor(20, [&] {
            std::ifstream in(m_runtime / "x-display");
            std::string display, authority;
            if (!std::getline(in, display) || !std::getline(in, authority) || display.empty())
                return false;
            m_xAuthority = authority;
            m_xDisplay = display;
            return true;
        });
        return m_xDisplay;
    }
    // sway gives its children the display of its XWayland.
    const fs::path file = m_runtime / "x-display";
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : this->env())
        if (v) env[k] = *v;
    const pid_t pid = ::fork();
    if (pid == 0) execWith({"swaymsg", "exec", "echo $DISPLAY > " + file.string()}, env, {});
    ::waitpid(pid, nullptr, 0);
    XSession::waitFor(10, [&] {
        std::ifstream in(file);
        std::getline(in, m_xDisplay);
        return !m_xDisplay.empty();
    });
    if (!m_xDisplay.empty() && ::getuid() == 0 && m_uid != 0) {
        // XWayland lets in only its own user: let our clients (root) in too.
        const pid_t grant = ::fork();
        if (grant == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0)
                ::_exit(1);
            Display* d = XOpenDisplay(m_xDisplay.c_str());
            if (!d) ::_exit(1);
            char type[] = "localuser", value[] = "root";
            XServerInterpretedAddress si{9, 4, type, value};
            XHostAddress host{FamilyServerInterpreted, sizeof si, reinterpret_cast<char*>(&si)};
            XAddHost(d, &host);
            XSync(d, False);
            XCloseDisplay(d);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(grant, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m_xDisplay.clear();
    }
    return m_xDisplay;
}

std::map<std::string, std::optional<std::string>> WaylandSession::env() const {
    const bool sway = m_which == Compositor::sway, phoc = m_which == Compositor::phoc;
    return {
        {"XDG_RUNTIME_DIR", m_runtime.string()},
        {"WAYLAND_DISPLAY", m_socket},
        {"DBUS_SESSION_BUS_ADDRESS", m_bus.empty() ? std::nullopt : std::optional(m_bus)},
        {"XDG_DATA_HOME", sway || phoc ? std::nullopt : std::optional((m_root / "data").string())},
        {"XDG_CURRENT_DESKTOP", phoc ? std::optional<std::string>("Phosh:GNOME") : std::nullopt},
        {"SWAYSOCK", sway ? std::optional((m_runtime / m_ipc).string()) : std::nullopt},
        {"XDG_SESSION_TYPE", "wayland"},
        {"DISPLAY", std::nullopt}};
}

void WaylandSession::enter() const {
    for (const auto& [k, v] : env()) {
        if (v)
            ::setenv(k.c_str(), v->c_str(), 1);
        else
            ::unsetenv(k.c_str());
    }
}

int WaylandSession::launch(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extra, const fs::path& out) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : this->env())
        if (v) env[k] = *v;
    for (const auto& [k, v] : extra)
        env[k] = v;
    const pid_t pid = ::fork();
    if (pid == 0) execWith(argv, env, out);
    m_pids.push_back(pid);
    return pid;
}

} // namespace varnhold::testing
