#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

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
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    void start(std::vector<std::string> extra = {}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::setenv("DISPLAY", session.display().c_str(), 1);
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("BRINDO_APP_NO_OPEN", "1", 1);
            ::setenv("BRINDO_APP_NO_PERSIST", "1", 1);
            ::dup2(fds[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            std::vector<std::string> argv = {VARNHOLD_BINARY};
            argv.insert(argv.end(), extra.begin(), extra.end());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    // One line of the companion's output, waiting at most `seconds`.
    std::string readLine(double seconds) {
        std::string line;
        pollfd p{out, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 50) > 0) {
                if (::read(out, &c, 1) != 1) break;
                if (c == '\n') return line;
                line += c;
            }
        }
        return line;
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
    int pid = -1;
    int out = -1;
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

TEST_F(Tray, DemoPrintsItsWindowAtOnce) {
    start({"--demo"});
    const std::string line = readLine(15);
    ASSERT_EQ(line.rfind("WINDOW_ID=", 0), 0u) << line;
    const std::string id = line.substr(10);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] {
        return xdotool({"getwindowname", id}) == "Varnhold Companion\n";
    }));
}

} // namespace
