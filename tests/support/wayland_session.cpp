/*
 * Runs a private, headless Wayland compositor (sway, phoc or KWin) for the tests, with its files
 * below one temporary directory. The constructor makes the directories and calls one of the start
 * functions, which check the tools, start a session bus for phoc and KWin, and wait for the
 * compositor's socket; a failure leaves its reason in m_whyNot. After that, env(), enter() and
 * launch() point clients at the session, and xDisplay() finds its XWayland display on demand. The
 * destructor stops the launched processes first, then the compositor, then removes the directory.
 */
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

#include "support/run_process.h"
#include "support/wait_for.h"

namespace varnhold::testing {
namespace fs = std::filesystem;
namespace {

// The first entry of `dir` named `prefix`… and not ending in `notSuffix`.
std::string findEntry(const fs::path& dir, const std::string& prefix,
                      const std::string& notSuffix) {
    // With the error_code a directory that cannot be opened gives an empty range and so an empty
    // name. For the prefix "wayland-" and the suffix ".lock", wayland-0.lock is passed over and
    // wayland-0 returned.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && !name.ends_with(notSuffix)) return name;
    }
    return {};
}

// A child of the session: nothing of ours on its standard streams, no
// display of ours; standard output to `out` when given (-1: discarded).
int spawnIn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out = ChildSetup::kDiscard, std::function<bool()> beforeExec = {}) {
    // The two unset variables are only a starting point: entries of `env` are written over them
    // below, so a caller can still give a client a DISPLAY.
    ChildSetup setup{.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt}},
                     .ownSession = true,
                     .in = ChildSetup::kDiscard,
                     .out = out,
                     .err = ChildSetup::kDiscard,
                     .beforeExec = std::move(beforeExec)};
    for (const auto& [k, v] : env)
        setup.env[k] = v;
    return spawnChild(argv, setup);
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
    // mkdtemp makes the directory accessible to its owner alone. It is opened to 0755 because sway
    // may run as another user and has to reach its configuration and runtime directory through it;
    // the runtime directory itself stays at 0700.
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
    // m_bus is set before the daemon starts, because the compositor's environment and env() are
    // built from it. The daemon's pid is the first in m_pids, so the destructor's backward walk
    // stops it after the launched clients.
    const fs::path bus = m_root / "bus";
    m_bus = "unix:path=" + bus.string();
    // What the bus starts (dconf's writer of every app's settings) keeps them
    // in the session's home, not in the home of whoever runs the tests: a
    // window phoc maximised would come up maximised in the next session.
    m_pids.push_back(
        spawnIn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_bus},
                {{"HOME", m_root.string()},
                 {"XDG_CONFIG_HOME", (m_root / "config").string()},
                 {"XDG_RUNTIME_DIR", m_runtime.string()}}));
    // The daemon creates the socket file itself, so its appearance shows that the address is
    // taken.
    return waitFor(10, [&] { return fs::exists(bus); });
}

bool WaylandSession::haveTools(const std::vector<Need>& needs) {
    const auto missing = firstMissing(needs);
    if (!missing) return true;
    // The message and the package name are both kept, so that a caller can tell what to install.
    m_whyNot = missing->command + " is not installed";
    m_missing = missing->package;
    return false;
}

bool WaylandSession::startCompositor(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, double seconds,
                                     const std::function<bool()>& up,
                                     std::function<bool()> beforeExec) {
    const int pid = spawnIn(argv, env, ChildSetup::kDiscard, std::move(beforeExec));
    // Stored before the wait, so that a compositor which never gets ready is still stopped by the
    // destructor.
    m_compositor = pid;
    const bool came = waitFor(seconds, [&] {
        // A compositor that dies early ends the wait at once instead of using up `seconds`. The
        // check returns true in that case too, so the -1 in m_compositor is what tells it from
        // success in the return value below.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            m_compositor = -1; // it ended: reaped already
            return true;
        }
        return up();
    });
    return came && m_compositor > 0;
}

void WaylandSession::startPhoc() {
    if (!haveTools({{"phoc", "phoc"}, {"dbus-daemon", "dbus-daemon"}})) return;
    if (!startBus()) {
        m_whyNot = "dbus-daemon did not start";
        return;
    }
    // The shell command writes the display and the X authority as two lines to x-display, where
    // xDisplay() reads them, and then stays alive as a sleep.
    m_ok = startCompositor({"phoc", "-E",
                            "sh -c '{ echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; } > " +
                                (m_runtime / "x-display").string() + "; exec sleep infinity'"},
                           {{"XDG_RUNTIME_DIR", m_runtime.string()},
                            {"HOME", m_root.string()},
                            {"DBUS_SESSION_BUS_ADDRESS", m_bus},
                            {"WLR_BACKENDS", "headless"},
                            {"WLR_LIBINPUT_NO_DEVICES", "1"},
                            {"WLR_RENDERER", "pixman"}},
                           20, [&] {
                               // The socket's name is not chosen here, so it is looked up in the
                               // runtime directory, which was empty before the start. The ".lock"
                               // file beside it must not be mistaken for it.
                               m_socket = findEntry(m_runtime, "wayland-", ".lock");
                               return !m_socket.empty();
                           });
    if (!m_ok) m_whyNot = "phoc did not start (headless, pixman renderer)";
}

void WaylandSession::startKwin(const std::vector<std::string>& authorised) {
    if (!haveTools({{"kwin_wayland", "kwin-wayland"}, {"dbus-daemon", "dbus-daemon"}})) return;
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
    // One entry for each authorised program, numbered from 0, with the string as given on its Exec
    // line. They lie below the directory KWin gets as XDG_DATA_HOME, and are written before KWin
    // starts.
    for (std::size_t i = 0; i < authorised.size(); ++i) {
        std::ofstream entry(m_root / "data/applications" /
                            ("varnhold-test-" + std::to_string(i) + ".desktop"));
        entry << "[Desktop Entry]\nType=Application\nName=Test " << i << "\nExec=" << authorised[i]
              << "\n";
        // Without these keys the entry still exists but asks for none of the restricted
        // interfaces, so a test can have a known program that requests no such access.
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
    // The directory above this one comes first in KWin's XDG_CONFIG_DIRS, ahead of /etc/xdg, so
    // this menu takes precedence over one of the system.
    std::ofstream(m_root / "xdg/menus/applications.menu")
        << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
           "<Menu>\n"
           "  <Name>Applications</Name>\n"
           "  <DefaultAppDirs/>\n"
           "  <DefaultDirectoryDirs/>\n"
           "  <Include><All/></Include>\n"
           "</Menu>\n";
    // Unlike with sway and phoc, the name is ours and passed with --socket, so the readiness check
    // only asks whether that file exists.
    m_socket = "varnhold-kwin";
    // A session bus of its own that our clients can reach too (KWin's
    // screenshot service lives there).
    if (!startBus()) {
        m_whyNot = "dbus-daemon did not start";
        return;
    }
    // KWin starts the trailing command once its XWayland is up, with the
    // display and the X authority its X clients need.
    m_ok = startCompositor({(bin / "kwin_wayland").string(), "--virtual", "--xwayland", "--socket",
                            m_socket, "--width", "1280", "--height", "800",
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
                           30, [&] { return fs::exists(m_runtime / m_socket); });
    if (!m_ok) m_whyNot = "kwin_wayland did not start (--virtual)";
}

void WaylandSession::startSway() {
    // No session bus is started for sway: m_bus is not set here, and env() then unsets the bus
    // address for clients.
    if (!haveTools({{"sway", "sway"}})) return;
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
        // The runtime directory has mode 0700 and sway creates its sockets in it, so it must
        // belong to the user sway will run as.
        if (::chown(m_runtime.c_str(), uid, gid) != 0) {
            m_whyNot = "cannot hand the runtime directory to nobody";
            return;
        }
    }
    const fs::path config = m_root / "sway.conf";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before sway reads it.
    std::ofstream(config) << "output * resolution 1280x800 position 0 0 bg #203040 solid_color\n"
                             "xwayland enable\n"
                             "default_border none\n"
                             "focus_on_window_activation focus\n";
    ::chmod(config.c_str(), 0644);
    // Kept for xDisplay(), which has to know whether XWayland belongs to a user other than ours.
    m_uid = uid;
    m_gid = gid;
    m_ok = startCompositor(
        {"sway", "-c", config.string()},
        {{"XDG_RUNTIME_DIR", m_runtime.string()},
         {"HOME", m_root.string()},
         {"WLR_BACKENDS", "headless"},
         {"WLR_LIBINPUT_NO_DEVICES", "1"},
         {"WLR_RENDERER", "pixman"},
         {"WLR_HEADLESS_OUTPUTS", "1"}},
        20,
        [&] {
            // Both names are needed: clients connect to the Wayland socket, swaymsg to the IPC
            // socket. The check therefore goes on until the two have appeared.
            m_socket = findEntry(m_runtime, "wayland-", ".lock");
            m_ipc = findEntry(m_runtime, "sway-ipc.", ".lock");
            return !m_socket.empty() && !m_ipc.empty();
        },
        [uid, gid] {
            // This runs in the child between fork and exec. The groups and the gid must go before
            // the uid, since without root neither could be changed any more. If a step fails, the
            // child exits with 126 and startCompositor sees it end. When we are not root there is
            // nothing to drop.
            return ::getuid() != 0 ||
                   (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0);
        });
    if (!m_ok) m_whyNot = "sway did not start (headless, pixman renderer)";
}

WaylandSession::~WaylandSession() {
    // Last started, first stopped: clients go before the bus they may be using. A launch that
    // failed left -1 here, which stopChild ignores.
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it)
        stopChild(*it);
    stopChild(m_compositor);
    // The directory goes last, when the processes that had files in it have been stopped. The
    // error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!m_root.empty()) fs::remove_all(m_root, ec);
}

bool WaylandSession::windowShots() {
    // The answer is computed once and kept, a negative one as well, so later calls do not wait
    // again.
    if (m_windowShots) return *m_windowShots;
    // For sway the answer is simply whether the session is up, and a session that did not start
    // gives false without asking the bus.
    if (!m_ok || m_which == Compositor::sway) return *(m_windowShots = m_ok);
    // Its effects load just after the socket is up.
    m_windowShots = waitFor(3, [&] {
        // Each try runs dbus-send to its end and reaps it. Exit status 0 means that the object
        // answered; otherwise waitFor tries again until the 3 seconds are over.
        const int pid =
            spawnIn({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                     "/org/kde/KWin/ScreenShot2", "org.freedesktop.DBus.Introspectable.Introspect"},
                    {{"DBUS_SESSION_BUS_ADDRESS", m_bus}});
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
    return *m_windowShots;
}

std::string WaylandSession::xDisplay() {
    // A display already found is returned at once. An empty one is not remembered as a failure, so
    // the next call searches again.
    if (!m_ok || !m_xDisplay.empty()) return m_xDisplay;
    if (m_which == Compositor::kwin || m_which == Compositor::phoc) {
        // The file may be read while it is still being written, so both lines must be there before
        // either member is set. The authority line may be empty, the display may not: ":1"
        // followed by an empty line is accepted, ":1" alone is not.
        waitFor(20, [&] {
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
    // spawnIn takes plain values, so the entries that env() marks as unset are left out. swaymsg
    // finds the compositor through SWAYSOCK.
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : this->env())
        if (v) env[k] = *v;
    const int pid = spawnIn({"swaymsg", "exec", "echo $DISPLAY > " + file.string()}, env);
    // swaymsg returns after handing the command over, which does not mean that the shell has run
    // it; hence the wait for the file below.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    // The shell creates the file before echo writes to it, so an empty first line means try again.
    waitFor(10, [&] {
        std::ifstream in(file);
        std::getline(in, m_xDisplay);
        return !m_xDisplay.empty();
    });
    // We are root but m_uid is not only when startSway switched to the user nobody.
    if (!m_xDisplay.empty() && ::getuid() == 0 && m_uid != 0) {
        // XWayland lets in only its own user: that user lets our clients (root)
        // in too. A program of its own does it, as this process may be threaded.
        static const char* const kGrant =
            "import ctypes, sys\n"
            "x = ctypes.CDLL('libX11.so.6')\n"
            "x.XOpenDisplay.restype = ctypes.c_void_p\n"
            "x.XOpenDisplay.argtypes = [ctypes.c_char_p]\n"
            "d = x.XOpenDisplay(sys.argv[1].encode())\n"
            "if not d: sys.exit(1)\n"
            "class Si(ctypes.Structure):\n"
            "    _fields_ = [('tl', ctypes.c_int), ('vl', ctypes.c_int),\n"
            "                ('t', ctypes.c_char_p), ('v', ctypes.c_char_p)]\n"
            "class Host(ctypes.Structure):\n"
            "    _fields_ = [('family', ctypes.c_int), ('length', ctypes.c_int),\n"
            "                ('address', ctypes.c_void_p)]\n"
            "si = Si(9, 4, b'localuser', b'root')\n"
            "host = Host(5, ctypes.sizeof(si), ctypes.addressof(si))\n" // FamilyServerInterpreted
            "x.XAddHost.argtypes = [ctypes.c_void_p, ctypes.c_void_p]\n"
            "x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]\n"
            "x.XCloseDisplay.argtypes = [ctypes.c_void_p]\n"
            "x.XAddHost(d, ctypes.byref(host))\n"
            "x.XSync(d, 0)\n"
            "x.XCloseDisplay(d)\n";
        const uid_t uid = m_uid;
        const gid_t gid = m_gid;
        // The program runs as XWayland's own user, the one already let in. In the script, 9 and 4
        // are the lengths of "localuser" and "root", the pair that names the user to admit.
        const int grant =
            spawnIn({"python3", "-c", kGrant, m_xDisplay}, {}, ChildSetup::kDiscard, [uid, gid] {
                return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
            });
        int status = 0;
        // A failed start or wait is turned into -1, whose low seven bits are all set, so WIFEXITED
        // is false and the next line treats it like a failing script.
        if (grant <= 0 || ::waitpid(grant, &status, 0) != grant) status = -1;
        // Without the grant our clients could not connect, so the display is reported as empty.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m_xDisplay.clear();
    }
    return m_xDisplay;
}

std::map<std::string, std::optional<std::string>> WaylandSession::env() const {
    // A nullopt marks a variable to unset, so that a value from the desktop running the tests does
    // not leak in. DISPLAY is unset for all three compositors; an X client gets its display from
    // xDisplay() instead.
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
    // This changes the environment of the test process itself, and children started later inherit
    // it. setenv is not thread-safe, so no other thread may be using the environment meanwhile.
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
    // Written after the session's variables, so `extra` wins: passing DISPLAY here gives the
    // program the display that spawnIn would otherwise unset.
    for (const auto& [k, v] : extra)
        env[k] = v;
    // An existing output file is emptied. If the file cannot be opened the output is discarded and
    // the program started all the same.
    const int file = out.empty()
                         ? ChildSetup::kDiscard
                         : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int pid = spawnIn(argv, env, file >= 0 ? file : ChildSetup::kDiscard);
    // The child has its own copy by now, as spawnChild returns after the exec.
    if (file >= 0) ::close(file);
    // Recorded so that the destructor stops the program if it is still running.
    m_pids.push_back(pid);
    return pid;
}

} // namespace varnhold::testing
