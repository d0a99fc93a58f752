#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_selection.h"
#include "support/missing_tool.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/x_session.h"

namespace {
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;
using varnhold::testing::XSession;

class X11Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session.ok())
            VARNHOLD_MISSING(session.missingPackage())
                << "no X server for this test: " << session.whyNot();
    }
    nlohmann::json detect() {
        auto r = runProcess({VARNHOLD_BINARY, "--detect"},
                            {{"HOME", home.path().string()}, {"DISPLAY", session.display()}});
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    XSession session;
    TempDir home;
};

TEST_F(X11Desktop, MousepadInFrontIsDetected) {
    auto file = home.write("notes.txt", "Known text.\n");
    session.launch({"mousepad", file.string()}, home.path().string());
    nlohmann::json line;
    ASSERT_TRUE(XSession::waitFor(20, [&] {
        line = detect();
        return !line.is_discarded() && line["frontmost_bundle"] == "org.xfce.mousepad";
    })) << line.dump();
    EXPECT_EQ(line["detected_app"], "mousepad");
    EXPECT_EQ(line["supported"], true);
    EXPECT_EQ(line["modality"], "text");

    ::setenv("DISPLAY", session.display().c_str(), 1);
    varnhold::x11::X11Desktop desktop(home.path(), "app.varnhold.Companion");
    ASSERT_TRUE(desktop.connected());
    auto front = desktop.frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->name, "Mousepad");
    ASSERT_TRUE(front->pid);
    bool listed = false;
    for (const auto& app : desktop.running())
        listed = listed || (app.identity == "org.xfce.mousepad" && app.pid == front->pid);
    EXPECT_TRUE(listed);
}

TEST_F(X11Desktop, NoActiveWindowIsNothing) {
    ::setenv("DISPLAY", session.display().c_str(), 1);
    varnhold::x11::X11Desktop desktop(home.path(), "app.varnhold.Companion");
    EXPECT_TRUE(desktop.connected());
    EXPECT_FALSE(desktop.frontmost());
    auto line = detect();
    EXPECT_EQ(line["frontmost_bundle"], "");
}

// A client with thousands of windows in _NET_CLIENT_LIST: the running
// applications are read with a number of requests that follows the number of
// X clients, not of windows.
TEST_F(X11Desktop, ThousandsOfClientWindowsCostAFewRequests) {
    Display* d = XOpenDisplay(session.display().c_str());
    ASSERT_TRUE(d);
    const Window root = DefaultRootWindow(d);
    // The window manager writes its own list once it is up; ours goes after.
    const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    ASSERT_TRUE(XSession::waitFor(10, [&] {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, root, clientList, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data);
        if (data) XFree(data);
        return type == XA_WINDOW;
    }));
    std::vector<unsigned long> ids;
    for (int i = 0; i < 5000; ++i) {
        Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        XClassHint hint{const_cast<char*>("flood"), const_cast<char*>("Flood")};
        XSetClassHint(d, w, &hint);
        ids.push_back(w);
    }
    XChangeProperty(d, root, clientList, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(d, False);

    ::setenv("DISPLAY", session.display().c_str(), 1);
    varnhold::x11::X11Desktop desktop(home.path(), "app.varnhold.Companion");
    ASSERT_TRUE(desktop.connected());
    const unsigned long before = desktop.requestsSoFar();
    auto apps = desktop.running();
    const unsigned long made = desktop.requestsSoFar() - before;
    EXPECT_LT(made, 100u) << "requests for " << ids.size() << " windows of one client";
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, static_cast<int>(::getpid()));
    EXPECT_EQ(apps[0].identity, "app.varnhold.Companion"); // our own process

    const unsigned long again = desktop.requestsSoFar();
    EXPECT_EQ(desktop.running(), apps);
    EXPECT_LT(desktop.requestsSoFar() - again, 10u); // resolved once
    XCloseDisplay(d);
}

std::size_t threadCount() {
    std::error_code ec;
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The X server ending (as at logout) while connections are open, one of
// them read on a thread of its own: no exit from inside Xlib (two threads
// exiting at once crashed), the connections answer "nothing" and the watch
// thread ends.
TEST(X11ServerGone, ConnectionsAnswerNothingAndTheProcessCarriesOn) {
    auto session = std::make_unique<XSession>();
    if (!session->ok())
        VARNHOLD_MISSING(session->missingPackage())
            << "no X server for this test: " << session->whyNot();
    ::setenv("DISPLAY", session->display().c_str(), 1);
    varnhold::x11::X11Desktop desktop("/nonexistent", "id");
    const std::size_t before = threadCount();
    auto watch = std::make_unique<varnhold::x11::SelectionWatch>();
    ASSERT_TRUE(desktop.connected());
    ASSERT_EQ(threadCount(), before + 1) << "the watch reads on a thread of its own";
    session.reset();
    EXPECT_TRUE(varnhold::testing::waitFor(10, [&] { return threadCount() == before; }))
        << "the watch thread did not end at the hang-up";
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_TRUE(desktop.running().empty());
    EXPECT_FALSE(watch->freshPrimaryOwnerPid());
    watch.reset(); // joins its thread
}

TEST(X11DesktopOffline, UnreachableDisplayIsNothing) {
    ::setenv("DISPLAY", ":999", 1);
    varnhold::x11::X11Desktop desktop("/nonexistent", "id");
    EXPECT_FALSE(desktop.connected());
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_TRUE(desktop.running().empty());
}

} // namespace
