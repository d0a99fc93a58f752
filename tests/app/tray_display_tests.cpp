#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <X11/Xlib.h>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace {
namespace vt = varnhold::testing;

// The companion on a private desktop with a tray host, its output on a pipe.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.ok()) GTEST_SKIP() << "no X server for this test: " << session.whyNot();
        session.launch({"tint2"}, home.path().string());
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return trayHostReady(); })) << "tint2 has no tray";
    }
    bool trayHostReady() {
        Display* d = XOpenDisplay(session.display().c_str());
        if (!d) return false;
        const bool ready = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
        XCloseDisplay(d);
        return ready;
    }
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {VARNHOLD_BINARY};
        argv.insert(argv.end(), extra.begin(), extra.end());
        app = std::make_unique<vt::PipedProcess>(
            argv, std::map<std::string, std::string>{{"DISPLAY", session.display()},
                                                     {"HOME", home.path().string()},
                                                     {"BRINDO_APP_NO_OPEN", "1"},
                                                     {"BRINDO_APP_NO_PERSIST", "1"}});
        pid = app->pid();
    }
    std::string xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return vt::runProcess(args, {{"DISPLAY", session.display()}}).out;
    }
    // Windows of ours whose name contains `text`, visible ones only.
    bool shown(const std::string& text) {
        return !xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", text}).empty();
    }
    std::string trayIconWindow() {
        // The icon is embedded in the tray host: the small visible window of ours.
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
        for (std::string id; ids >> id;) {
            auto geo = xdotool({"getwindowgeometry", id});
            auto pos = geo.find("Geometry: ");
            if (pos == std::string::npos) continue;
            int w = 0, h = 0;
            if (std::sscanf(geo.c_str() + pos + 10, "%dx%d", &w, &h) == 2 && w > 0 && w <= 64 && h <= 64)
                return id;
        }
        return "";
    }

    vt::XSession session;
    vt::TempDir home;
    std::unique_ptr<vt::PipedProcess> app;
    int pid = -1;
};

TEST_F(Tray, IconClickTogglesThePopoverWithTheFrontApp) {
    auto file = home.write("notes.txt", "hello\n");
    session.launch({"mousepad", file.string()}, home.path().string());
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !xdotool({"search", "--onlyvisible", "--class", "mousepad"}).empty(); }));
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
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] { return !shown("Varnhold — "); })) << "a click elsewhere did not close it";
}

// HTTP (libcurl and its TLS stack) comes in with a grade, not with the tray:
// the catalog download at start runs in a process of its own.
TEST_F(Tray, IdleTrayMapsNoHttp) {
    start();
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return !trayIconWindow().empty(); })) << "no tray icon appeared";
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

} // namespace
