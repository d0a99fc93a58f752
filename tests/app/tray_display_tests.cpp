#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <X11/Xatom.h>

#include <X11/Xlib.h>

#include "support/missing_tool.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace {
namespace vt = varnhold::testing;

// The companion on a private desktop with a tray host, its output on a pipe.
class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session.ok())
            VARNHOLD_MISSING(session.missingPackage())
                << "no X server for this test: " << session.whyNot();
        std::filesystem::create_directories(runtimeDir);
        std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
        if (withTrayHost) startTrayHost();
    }
    void startTrayHost() {
        trayHost = session.launch({"tint2"}, home.path().string());
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return trayHostReady(); }))
            << "tint2 has no tray";
    }
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = {{"DISPLAY", session.display()},
                                                {"HOME", home.path().string()},
                                                {"XDG_RUNTIME_DIR", runtimeDir.string()},
                                                {"BRINDO_APP_NO_OPEN", "1"},
                                                {"BRINDO_APP_NO_PERSIST", "1"}};
        e.insert(extraEnv.begin(), extraEnv.end());
        return e;
    }
    bool trayHostReady() {
        Display* d = XOpenDisplay(session.display().c_str());
        if (!d) return false;
        const bool ready =
            XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
        XCloseDisplay(d);
        return ready;
    }
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {VARNHOLD_BINARY};
        argv.insert(argv.end(), extra.begin(), extra.end());
        app = std::make_unique<vt::PipedProcess>(argv, env());
        pid = app->pid();
    }
    std::string xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return vt::runProcess(args, {{"DISPLAY", session.display()}}).out;
    }
    // Windows of ours whose name contains `text`, visible ones only.
    bool shown(const std::string& text) {
        return !xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                         text})
                    .empty();
    }
    // The window of that title, not the tray icon (which has it too).
    std::string standIn() {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid),
                                        "--name", "^Varnhold Companion$"}));
        for (std::string id; ids >> id;)
            if (id != trayIconWindow()) return id;
        return "";
    }
    std::string trayIconWindow() {
        // The icon is embedded in the tray host: the small visible window of ours.
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
        for (std::string id; ids >> id;) {
            auto geo = xdotool({"getwindowgeometry", id});
            auto pos = geo.find("Geometry: ");
            if (pos == std::string::npos) continue;
            int w = 0, h = 0;
            if (std::sscanf(geo.c_str() + pos + 10, "%dx%d", &w, &h) == 2 && w > 0 && w <= 64 &&
                h <= 64)
                return id;
        }
        return "";
    }

    bool withTrayHost = true;
    int trayHost = -1;
    std::map<std::string, std::string> extraEnv;
    vt::XSession session;
    vt::TempDir home;
    std::filesystem::path runtimeDir = home.path() / "run";
    std::unique_ptr<vt::PipedProcess> app;
    int pid = -1;
};

TEST_F(Tray, IconClickTogglesThePopoverWithTheFrontApp) {
    auto file = home.write("notes.txt", "hello\n");
    session.launch({"mousepad", file.string()}, home.path().string());
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        return !xdotool({"search", "--onlyvisible", "--class", "mousepad"}).empty();
    }));
    start();
    std::string icon;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !(icon = trayIconWindow()).empty(); }))
        << "no tray icon appeared";
    // Let a refresh tick see mousepad in front before the click.
    xdotool({"search", "--onlyvisible", "--class", "mousepad", "windowactivate", "--sync"});
    xdotool({"mousemove", "--window", icon, "4", "4", "click", "1"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return shown("You're in Mousepad"); }))
        << "the popover did not open on mousepad";

    xdotool({"mousemove", "--window", icon, "4", "4", "click", "1"});
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] { return !shown("Varnhold — "); }))
        << "a second click did not close it";

    xdotool({"mousemove", "--window", icon, "4", "4", "click", "1"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return shown("Varnhold — "); }));
    // A click into mousepad takes the focus away: the popover goes.
    std::string editor = xdotool({"search", "--onlyvisible", "--class", "mousepad"});
    editor = editor.substr(0, editor.find('\n'));
    xdotool({"mousemove", "--window", editor, "200", "200", "click", "1"});
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] { return !shown("Varnhold — "); }))
        << "a click elsewhere did not close it";
}

// HTTP (libcurl and its TLS stack) comes in with a grade, not with the tray:
// the catalog download at start runs in a process of its own.
TEST_F(Tray, IdleTrayMapsNoHttp) {
    start();
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); }))
        << "no tray icon appeared";
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    ASSERT_NE(text.str().find("libQt6Widgets"), std::string::npos) << "not the tray's map";
    for (const char* lib : {"libcurl", "libssl", "libcrypto", "libvarnhold_http"})
        EXPECT_EQ(text.str().find(lib), std::string::npos) << lib << " is mapped";
}

TEST_F(Tray, DemoPrintsItsWindowAtOnce) {
    start({"--demo"});
    const std::string line = app->line(15);
    ASSERT_EQ(line.rfind("WINDOW_ID=", 0), 0u) << line;
    const std::string id = line.substr(10);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] {
        return xdotool({"getwindowname", id}) == "Varnhold Companion\n";
    }));
}

// A second start (autostart plus a click in the menu) adds no second icon:
// it asks the running companion to open its panel and ends.
TEST_F(Tray, SecondStartOpensTheRunningPanelAndEnds) {
    start();
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); }))
        << "no tray icon appeared";
    ASSERT_FALSE(shown("Varnhold — "));
    vt::PipedProcess second({VARNHOLD_BINARY}, env());
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return second.exited(); }))
        << "the second start stayed";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] { return shown("Varnhold — "); }))
        << "the running companion did not open its panel";
    EXPECT_FALSE(app->exited());
}

// A companion that crashed leaves its lock and socket behind: the next
// start takes over instead of waiting for an answer.
TEST_F(Tray, StartAfterACrashRuns) {
    start();
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); }))
        << "no tray icon appeared";
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return app->exited(); }));
    start();
    EXPECT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); }))
        << "the new start has no icon";
    EXPECT_FALSE(app->exited());
}

// Right-click on the icon: our menu, whose Quit ends the companion.
TEST_F(Tray, RightClickGivesOurMenu) {
    start();
    std::string icon;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !(icon = trayIconWindow()).empty(); }))
        << "no tray icon appeared";
    const std::string before = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)});
    xdotool({"mousemove", "--window", icon, "4", "4", "click", "3"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        return xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}) != before;
    })) << "no menu came up";
    EXPECT_FALSE(shown("Varnhold — ")) << "a right-click opened the panel";
    // "Start at &login", as in the Settings menu: the autostart entry appears, switched on.
    const auto entry = home.path() / ".config/autostart/app.varnhold.Companion.desktop";
    ASSERT_FALSE(std::filesystem::exists(entry));
    xdotool({"key", "l"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return std::filesystem::exists(entry); }))
        << "the menu has no Start at login";
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("Hidden=true"), std::string::npos) << text;
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        return xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}) == before;
    })) << "the menu stayed open";
    // The tray host may take the first click after a menu for itself: click until it opens.
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        xdotool({"mousemove", "--window", icon, "4", "4", "click", "3"});
        return vt::XSession::waitFor(1, [&] {
            return xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}) != before;
        });
    })) << "no menu came up again";
    xdotool({"key", "q"}); // "&Quit"
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return app->exited(); }))
        << "Quit in the menu did not quit";
    EXPECT_EQ(app->exitCode(), 0);
}

// A tray host that quits (a panel restarting) leaves the companion in a
// window of its own until a tray is back.
TEST_F(Tray, LostTrayShowsTheWindowUntilOneIsBack) {
    start();
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); }))
        << "no tray icon appeared";
    ::kill(trayHost, SIGTERM); // reaped with the session
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !standIn().empty(); }))
        << "no window when the tray went";
    startTrayHost();
    EXPECT_TRUE(vt::XSession::waitFor(20, [&] {
        return standIn().empty() && !trayIconWindow().empty();
    })) << "did not move back to the tray";
    EXPECT_FALSE(app->exited());
}

class NoTray : public Tray {
  protected:
    NoTray() { withTrayHost = false; }
    void closeWindow(const std::string& id) {
        // As a window manager's close button does.
        Display* d = XOpenDisplay(session.display().c_str());
        ASSERT_TRUE(d);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = std::stoul(id);
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
        XCloseDisplay(d);
    }
};

// Without a tray the companion shows in a window; a tray that comes later
// takes it over.
TEST_F(NoTray, WindowMovesToATrayThatAppears) {
    start();
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !standIn().empty(); }))
        << "no stand-in window";
    startTrayHost();
    EXPECT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); }))
        << "no tray icon appeared";
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] { return standIn().empty(); }))
        << "the window stayed";
    EXPECT_FALSE(app->exited());
}

// The stand-in window is the whole interface: closing it ends the program.
TEST_F(NoTray, ClosingTheWindowQuits) {
    start();
    std::string window;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !(window = standIn()).empty(); }))
        << "no stand-in window";
    closeWindow(window);
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return app->exited(); }))
        << "still running without a window";
    EXPECT_EQ(app->exitCode(), 0);
}

struct SniCase {
    const char* name;
    int x, y;           // the point the host sends with Activate
    int panelX, panelY; // where the panel's top left must be
};

void PrintTo(const SniCase& c, std::ostream* os) {
    *os << c.name;
}

// A StatusNotifierItem host (on a private session bus) gives the icon no
// geometry: the panel opens at the point it sends, else at the screen corner
// by the desktop panel's edge; never at the pointer, which may be stale.
class SniHost : public Tray {
  protected:
    SniHost() { withTrayHost = false; }
    void SetUp() override {
        Tray::SetUp();
        if (IsSkipped()) return;
        bus = std::make_unique<vt::PipedProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{});
        const std::string address = bus->line(10);
        if (address.empty()) GTEST_SKIP() << "no dbus-daemon for this test";
        extraEnv["DBUS_SESSION_BUS_ADDRESS"] = address;
    }
    void startHost(std::vector<std::string> args) {
        args.insert(args.begin(), FAKE_SNI_HOST);
        host = std::make_unique<vt::PipedProcess>(args, extraEnv);
        ASSERT_EQ(host->line(10), "ready");
    }
    std::unique_ptr<vt::PipedProcess> bus, host;
};

// Such a host shows the menu the item exports (else an empty strip).
TEST_F(SniHost, ExportsOurMenu) {
    startHost({"menu"});
    start();
    ASSERT_EQ(host->line(20).rfind("registered ", 0), 0u)
        << "the icon did not register with the host";
    std::vector<std::string> labels;
    for (std::string l; (l = host->line(10)) != "menu done" && !l.empty();)
        labels.push_back(l);
    const std::vector<std::string> want = {"item Get a free _key…", "item _Enter key…",
                                           "item Start at _login", "item _Uninstall Varnhold…",
                                           "item _Quit"};
    std::vector<std::string> items;
    for (const auto& l : labels)
        if (l != "item ") items.push_back(l); // the separator has an empty label, if any
    EXPECT_EQ(items, want);
}

class SniTray : public SniHost, public ::testing::WithParamInterface<SniCase> {};

TEST_P(SniTray, PanelOpensAtTheHostsPoint) {
    const auto& c = GetParam();
    startHost({std::to_string(c.x), std::to_string(c.y)});
    xdotool({"mousemove", "10", "900"}); // far from both
    start();
    ASSERT_EQ(host->line(20).rfind("registered ", 0), 0u)
        << "the icon did not register with the host";
    ASSERT_EQ(host->line(10), "activated");
    std::string panel;
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        const auto ids = xdotool(
            {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "Varnhold — "});
        return !(panel = ids.substr(0, ids.find('\n'))).empty();
    })) << "the panel did not open";
    int x = -1, y = -1;
    const auto geo = xdotool({"getwindowgeometry", panel});
    const auto at = geo.find("Position: ");
    ASSERT_NE(at, std::string::npos) << geo;
    ASSERT_EQ(std::sscanf(geo.c_str() + at + 10, "%d,%d", &x, &y), 2) << geo;
    EXPECT_NEAR(x, c.panelX, 2) << geo;
    EXPECT_NEAR(y, c.panelY, 2) << geo;
}

// On a 1600x1000 screen without panels; the panel is 360 wide, kept 4 px
// inside the screen and 6 px off its anchor.
INSTANTIATE_TEST_SUITE_P(Hosts, SniTray,
                         ::testing::Values(SniCase{"with_a_point", 800, 40, 800 - 180, 40 + 6},
                                           SniCase{"without_a_point", 0, 0, 1599 - 360 - 4, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// Open and close driven at random through everything that maps or unmaps the
// panel: the icon, Escape, a window manager iconifying it (a taskbar click),
// other apps taking the focus, and apps closing while it is up. After each
// step the panel must be on screen exactly when it should be, on an XEmbed
// tray and on a StatusNotifierItem host alike.
enum class TrayKind { xembed, sni };

class TrayStorm : public SniHost, public ::testing::WithParamInterface<TrayKind> {
  protected:
    TrayStorm() { withTrayHost = GetParam() == TrayKind::xembed; }
    std::string panelWindow() {
        const auto ids = xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid),
                                  "--name", "Varnhold — "});
        return ids.substr(0, ids.find('\n'));
    }
    void clickIcon() {
        if (GetParam() == TrayKind::xembed) {
            xdotool({"mousemove", "--window", icon, "4", "4", "click", "1"});
            return;
        }
        vt::runProcess({"dbus-send", "--session", "--type=method_call", "--dest=" + service,
                        "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "int32:1200",
                        "int32:10"},
                       {{"DBUS_SESSION_BUS_ADDRESS", extraEnv["DBUS_SESSION_BUS_ADDRESS"]},
                        {"DISPLAY", session.display()}});
    }
    int openApp() {
        const int app = session.launch({"xterm", "-T", "storm-" + std::to_string(++apps)},
                                       home.path().string());
        const std::string title = "storm-" + std::to_string(apps);
        EXPECT_TRUE(vt::XSession::waitFor(20, [&] {
            return !xdotool({"search", "--onlyvisible", "--name", title}).empty();
        })) << "xterm did not come up";
        // The user goes to it, as after starting it from a launcher.
        xdotool({"search", "--onlyvisible", "--name", title, "windowactivate", "--sync"});
        return app;
    }
    std::string icon, service;
    int apps = 0;
};

TEST_P(TrayStorm, PanelIsOnScreenExactlyWhenOpen) {
    if (GetParam() == TrayKind::sni) startHost({"1200", "10"});
    std::vector<int> running = {openApp()};
    start();
    if (GetParam() == TrayKind::xembed) {
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !(icon = trayIconWindow()).empty(); }))
            << "no tray icon appeared";
    } else {
        const std::string registered = host->line(20);
        ASSERT_EQ(registered.rfind("registered ", 0), 0u) << "the icon did not register";
        service = registered.substr(11);
        ASSERT_EQ(host->line(10), "activated"); // the host's own first click
        ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return !panelWindow().empty(); }));
        xdotool({"key", "Escape"});
    }
    bool open = false;
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return panelWindow().empty(); }));

    const unsigned seed = std::random_device{}();
    std::mt19937 pick(seed);
    std::string log;
    for (int step = 0; step < 30; ++step) {
        const int action = static_cast<int>(pick() % 5);
        if (action == 0 || (!open && action != 3)) {
            clickIcon();
            open = !open;
            log += open ? " open" : " close";
        } else if (action == 1) {
            // Escape reaches the panel only while it has the focus.
            const bool focused = xdotool({"getwindowfocus"}) == panelWindow() + "\n";
            xdotool({"key", "Escape"});
            if (focused) open = false;
            log += focused ? " escape" : " escape-elsewhere";
        } else if (action == 2) {
            xdotool({"windowminimize", panelWindow()});
            open = false;
            log += " iconify";
        } else if (action == 3) {
            // It takes the focus, which closes a panel that had it; one opened
            // without the focus may stay. Either way the next click must work.
            running.push_back(openApp());
            vt::XSession::waitFor(2, [&] { return panelWindow().empty(); });
            open = !panelWindow().empty();
            log += " app";
        } else if (running.size() > 1) {
            ::kill(running.front(), SIGTERM); // a window in the back closes
            running.erase(running.begin());
            log += " app-gone";
        }
        ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return panelWindow().empty() != open; }))
            << "after" << log << " the panel should be " << (open ? "open" : "closed") << " (seed "
            << seed << ")";
        // A click right after a focus loss closed the panel is taken for the
        // click that caused it; a user's next click comes later than that.
        if (action == 2 || action == 3) vt::XSession::waitFor(0.5, [] { return false; });
    }
    EXPECT_FALSE(app->exited());
}

INSTANTIATE_TEST_SUITE_P(Trays, TrayStorm, ::testing::Values(TrayKind::xembed, TrayKind::sni),
                         [](const auto& info) {
                             return std::string(info.param == TrayKind::xembed ? "xembed" : "sni");
                         });
