#include "support/gnome_shell_session.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "installer/gnome_extension.h"
#include "platform/gnome/shell_bus.h"
#include "support/missing_tool.h"
#include "support/wait_for.h"
#include "util/files.h"

namespace varnhold::testing {
namespace fs = std::filesystem;

namespace {

// Each look at the shell starts a program or a bus call: not too often.
constexpr auto kStep = std::chrono::milliseconds(100);

std::string systemBusConfig(const fs::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "<auth>EXTERNAL</auth><policy context=\"default\">\n"
           "<allow user=\"*\"/><allow own=\"*\"/>\n"
           "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>\n"
           "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>\n"
           "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>\n"
           "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>\n"
           "</policy></busconfig>\n";
}

} // namespace

GnomeShellSession::GnomeShellSession(int width, int height) : m_width(width), m_height(height) {
    // Checked before anything is started, so a missing tool leaves no process behind. Each path is
    // paired with the package that provides it, which `missingPackage()` then reports.
    if (const auto missing = firstMissing({{"/usr/bin/gnome-shell", "gnome-shell"},
                                           {"/usr/bin/Xwayland", "xwayland"},
                                           {"/usr/bin/dbus-daemon", "dbus-daemon"},
                                           {"/usr/bin/gdbus", "libglib2.0-bin"},
                                           {"/usr/bin/gsettings", "libglib2.0-bin"},
                                           {kSystemPython, "python3"}})) {
        m_whyNot = missing->command + " is not installed";
        m_missing = missing->package;
        return;
    }
    // The gi module has no single program to look for, so importing it is the check. It needs the
    // interpreter found just above.
    if (runProcess({kSystemPython, "-c", "import gi"}).exitCode != 0) {
        m_whyNot = "python3-gi is not installed";
        m_missing = "python3-gi";
        return;
    }
    m_home = m_root.path() / "home";
    m_runtime = m_root.path() / "run";
    m_shellLogPath = m_root.path() / "gnome-shell.log";
    fs::create_directories(m_home);
    // Programs expect XDG_RUNTIME_DIR to be open to its owner only, hence the mode 0700 set next.
    fs::create_directories(m_runtime);
    ::chmod(m_runtime.c_str(), 0700);

    const fs::path systemSocket = m_root.path() / "system_bus";
    m_root.write("system.conf", systemBusConfig(systemSocket));
    // `--nofork` keeps the daemon as the direct child, so dropping the `PipedProcess` reaches it.
    // `--print-address` makes it write its address as a line, read just below; an empty line
    // counts as a failed start.
    m_systemBus = std::make_unique<PipedProcess>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address",
                                 "--config-file=" + (m_root.path() / "system.conf").string()},
        std::map<std::string, std::string>{});
    m_systemAddress = m_systemBus->line(10);
    if (m_systemAddress.empty()) {
        m_whyNot = "the private system bus did not start";
        return;
    }
    const fs::path ready = m_root.path() / "login1.ready";
    // Needs the system bus address, so it can only follow that bus. The ready file, not the mere
    // start of the process, shows that it is up.
    m_login1 = std::make_unique<PipedProcess>(
        std::vector<std::string>{
            kSystemPython, std::string(VARNHOLD_SOURCE_DIR) + "/tests/support/login1_standin.py",
            "--ready-file", ready.string()},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", m_systemAddress}});
    if (!waitFor(
            15, [&] { return fs::exists(ready); }, kStep)) {
        m_whyNot = "the login1 stand-in did not start";
        return;
    }
    // Services that the bus starts on demand inherit its environment, so HOME and the runtime
    // directory are set here to keep what they write inside the test's own directories.
    m_sessionBus = std::make_unique<PipedProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"},
        std::map<std::string, std::string>{{"HOME", m_home.string()},
                                           {"XDG_RUNTIME_DIR", m_runtime.string()}});
    m_sessionAddress = m_sessionBus->line(10);
    if (m_sessionAddress.empty()) {
        m_whyNot = "the session bus did not start";
        return;
    }
    // The process id keeps test processes that run side by side apart. `startShellOnce` also uses
    // this name as the prefix of the files to clear away.
    m_waylandDisplay = "vh-gnome-" + std::to_string(::getpid());
    m_ok = true;
}

GnomeShellSession::~GnomeShellSession() {
    // Taken down in reverse order: launched programs before the shell they are connected to, and
    // the shell before its buses.
    m_children.clear();
    stopShell();
    m_sessionBus.reset(); // also ends what it started on demand (dconf, at-spi, notifications)
    m_login1.reset();
    m_systemBus.reset();
}

std::map<std::string, std::string> GnomeShellSession::env() const {
    std::map<std::string, std::string> e{
        {"HOME", m_home.string()},
        {"XDG_RUNTIME_DIR", m_runtime.string()},
        {"DBUS_SESSION_BUS_ADDRESS", m_sessionAddress},
        {"DBUS_SYSTEM_BUS_ADDRESS", m_systemAddress},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"WAYLAND_DISPLAY", m_waylandDisplay},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "dconf"},
    };
    // Both are known only while a shell is up. Before `startShell` and after `stopShell` they are
    // left out, so an environment taken then does not gain them later.
    if (!m_x11Display.empty()) e["DISPLAY"] = m_x11Display;
    if (!m_xauthority.empty()) e["XAUTHORITY"] = m_xauthority;
    return e;
}

std::map<std::string, std::optional<std::string>> GnomeShellSession::runEnv() const {
    std::map<std::string, std::optional<std::string>> e;
    for (const auto& [k, v] : env())
        e[k] = v;
    // With no shell up, DISPLAY is named with no value instead of being left out, a difference
    // that `env()` has no way to express.
    if (m_x11Display.empty()) e["DISPLAY"] = std::nullopt;
    return e;
}

platform::EnvLookup GnomeShellSession::lookup() const {
    // The lookup holds its own copy of the environment. One taken before `startShell` still has no
    // DISPLAY afterwards.
    return [env = env()](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
}

::testing::AssertionResult installExtension(GnomeShellSession& session, const fs::path& companion) {
    // Only the shell's major version is used from this; the setup below names the session's own
    // home and lookup.
    const auto live = installer::liveGnomeSetup(session.home(), VARNHOLD_RESOURCES);
    const std::string uuid = gnome::kExtensionUuid;
    const installer::GnomeExtensionSetup setup{
        session.home(),
        VARNHOLD_RESOURCES,
        companion,
        session.lookup(),
        live.shellMajor,
        [&session, uuid](bool on) {
            // gsettings takes the value as GVariant text, so the uuid needs its inner quotes. This
            // replaces the whole list: any other extension enabled in this session is dropped.
            return session.setShellSetting("enabled-extensions", on ? "['" + uuid + "']" : "[]");
        }};
    if (installer::installGnomeExtension(setup) == installer::GnomeInstall::installed)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the installer did not install the extension";
}

::testing::AssertionResult startShellWithExtension(GnomeShellSession& session) {
    // A started shell does not prove that the extension loaded. Its bus name having an owner does,
    // so that is polled next.
    if (!session.startShell()) return ::testing::AssertionFailure() << session.whyNot();
    if (!waitFor(
            20, [&] { return session.nameOwned(gnome::kShellBusName); }, kStep))
        return ::testing::AssertionFailure() << "the extension did not load:\n"
                                             << session.shellLog();
    return ::testing::AssertionSuccess();
}

ProcessResult GnomeShellSession::run(const std::vector<std::string>& argv) const {
    return runProcess(argv, runEnv());
}

PipedProcess& GnomeShellSession::launch(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& extraEnv) {
    auto e = env();
    // Applied last, so a caller's value wins over the session's own.
    for (const auto& [k, v] : extraEnv)
        e[k] = v;
    // Held by pointer, so the reference returned stays valid when later launches make the vector
    // grow. It ends with the session.
    m_children.push_back(std::make_unique<PipedProcess>(argv, e));
    return *m_children.back();
}

std::string GnomeShellSession::shellLog() const {
    return files::readFile(m_shellLogPath).value_or("");
}

bool GnomeShellSession::startShell() {
    if (!m_ok) return false;
    // Under the whole suite's load the shell has stalled at start-up for over
    // a minute (waiting on a bus service, its log silent); a second start then
    // comes up in seconds.
    bool stalled = false;
    if (startShellOnce(stalled)) return true;
    // Only a shell that never came up gets a second try. One that started but stayed in its
    // overview fails at once.
    if (!stalled) return false;
    // Kept aside because the second try overwrites `m_whyNot`, and with it the first log.
    const std::string firstTry = m_whyNot;
    if (startShellOnce(stalled)) return true;
    if (stalled) m_whyNot = firstTry + "\n(and again at a second start:)\n" + m_whyNot;
    return false;
}

bool GnomeShellSession::startShellOnce(bool& stalled) {
    stalled = false;
    stopShell();
    std::error_code ec;
    // Clears what an earlier shell left under the same display name, such as vh-gnome-4242 and
    // vh-gnome-4242.lock. `rfind(prefix, 0) == 0` tests whether the name starts with the prefix.
    for (const auto& entry : fs::directory_iterator(m_runtime, ec))
        if (entry.path().filename().string().rfind(m_waylandDisplay, 0) == 0)
            fs::remove(entry.path(), ec);
    // The wait below searches this log for the start message, and an old log would satisfy it
    // before the new shell is up.
    fs::remove(m_shellLogPath, ec);
    // The shell provides the X display itself, so it must not be given one. `exec` in the command
    // puts gnome-shell in the place of `sh`, so stopping the child stops the shell and not a
    // wrapper.
    auto e = env();
    e.erase("DISPLAY");
    e.erase("XAUTHORITY");
    // The log path is handed over as $0, never spliced into the command.
    m_shell = std::make_unique<PipedProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "exec gnome-shell --headless --wayland --virtual-monitor \"$2\" "
                                 "--wayland-display \"$1\" 2>\"$0\"",
                                 m_shellLogPath.string(), m_waylandDisplay,
                                 std::to_string(m_width) + "x" + std::to_string(m_height)},
        e);
    static const std::regex x11(R"(Using public X11 display (:\d+))");
    std::smatch m;
    const bool up = waitFor(
        60,
        [&] {
            // The whole log is read again each time, so the two messages may come in either order.
            // Both are required: the first alone does not give the X display.
            const std::string log = shellLog();
            if (log.find("GNOME Shell started") == std::string::npos) return false;
            if (!std::regex_search(log, m, x11)) return false;
            // Copied out here because the match points into `log`, which is gone when the lambda
            // returns. "Using public X11 display :1" gives ":1".
            m_x11Display = m[1].str();
            return true;
        },
        kStep);
    if (!up) {
        // The one place that reports a stall, and so the one failure that `startShell` retries.
        stalled = true;
        m_whyNot = "gnome-shell did not start:\n" + shellLog();
        return false;
    }
    // The rest of the file's name differs from run to run, so it is found by its prefix. From here
    // on `env()` passes it to X clients as XAUTHORITY.
    for (const auto& entry : fs::directory_iterator(m_runtime, ec))
        if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
            m_xauthority = entry.path();
    if (!leaveOverview()) {
        m_whyNot = "the shell stayed in its overview";
        return false;
    }
    // GNOME 48 puts the pointer in the middle of the screen once its first
    // pointer device appears, some time after: a click would land off its
    // mark if the first device were its own.
    press({"nudge"});
    return true;
}

void GnomeShellSession::stopShell() {
    // The next shell may get another display and authority file, so the old values must not linger
    // in `env()`. Programs started with `launch` are not ended here.
    m_shell.reset();
    m_x11Display.clear();
    m_xauthority.clear();
}

bool GnomeShellSession::leaveOverview() {
    const std::vector<std::string> get = {"gdbus",
                                          "call",
                                          "--session",
                                          "--dest",
                                          "org.gnome.Shell",
                                          "--object-path",
                                          "/org/gnome/Shell",
                                          "--method",
                                          "org.freedesktop.DBus.Properties.Get",
                                          "org.gnome.Shell",
                                          "OverviewActive"};
    return waitFor(
        20,
        [&] {
            // The state is read before it is set, so success means that the shell itself reported
            // the overview closed. A failed call prints no "false" and leads to another round.
            if (run(get).out.find("false") != std::string::npos) return true;
            // Sent again each round, since a request made too early may have no effect. `<false>`
            // is GVariant text for a boxed boolean, the form Properties.Set takes.
            run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                 "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Set",
                 "org.gnome.Shell", "OverviewActive", "<false>"});
            return false;
        },
        kStep);
}

bool GnomeShellSession::press(const std::vector<std::string>& steps) const {
    // Each step becomes one argument of the helper script, in the order given. A non-zero exit is
    // reported as false.
    std::vector<std::string> argv = {kSystemPython, std::string(VARNHOLD_SOURCE_DIR) +
                                                        "/tests/support/mutter_keys.py"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return run(argv).exitCode == 0;
}

bool GnomeShellSession::click(int x, int y) const {
    // The screen size goes along with the point: `click(100, 20)` on the default screen sends
    // "click:100,20,1280,800".
    return press({"click:" + std::to_string(x) + "," + std::to_string(y) + "," +
                  std::to_string(m_width) + "," + std::to_string(m_height)});
}

bool GnomeShellSession::nameOwned(const std::string& name) const {
    auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    // gdbus prints the answer as "(true,)" or "(false,)". A call that fails prints neither, so it
    // counts as not owned.
    return r.out.find("true") != std::string::npos;
}

std::optional<std::vector<int>> GnomeShellSession::topBarButton() const {
    auto r = run({"gdbus", "call", "--session", "--dest", "app.varnhold.Companion.GnomeShell",
                  "--object-path", "/app/varnhold/Companion/GnomeShell", "--method",
                  "org.freedesktop.DBus.Properties.Get", "app.varnhold.Companion.GnomeShell",
                  "TopBarButton"});
    // Picks the four numbers out of the printed GVariant, as in "(<(1100, 0, 32, 28)>,)". The
    // minus sign is allowed in each of them.
    static const std::regex numbers(R"(\((-?\d+), (-?\d+), (-?\d+), (-?\d+)\))");
    std::smatch m;
    // No match also covers a call that failed, for example while the extension is not on the bus.
    if (!std::regex_search(r.out, m, numbers)) return std::nullopt;
    std::vector<int> rect;
    // Group 0 is the whole match, so the numbers are groups 1 to 4.
    for (int i = 1; i <= 4; ++i)
        rect.push_back(std::stoi(m[i].str()));
    // A rectangle without width or height cannot be clicked, so it counts as hidden: (1100, 0, 0,
    // 0) gives nullopt.
    if (rect[2] <= 0 || rect[3] <= 0) return std::nullopt;
    return rect;
}

bool GnomeShellSession::setShellSetting(const std::string& key, const std::string& value) const {
    // `value` is GVariant text, so a string needs its own quotes inside it. True means that
    // gsettings exited with 0.
    return run({"gsettings", "set", "org.gnome.shell", key, value}).exitCode == 0;
}

std::string GnomeShellSession::shellSetting(const std::string& key) const {
    // Returns the value as gsettings prints it, with quotes around strings. The exit code is not
    // looked at.
    return run({"gsettings", "get", "org.gnome.shell", key}).out;
}

} // namespace varnhold::testing
