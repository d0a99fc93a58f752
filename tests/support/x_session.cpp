#include "support/x_session.h"

#include "support/missing_tool.h"
#include "support/run_process.h"
#include "support/wait_for.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>

namespace varnhold::testing {
namespace {

bool displayAnswers(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

// The window manager has taken over once it names itself on the root window;
// windows mapped before that are never managed.
bool managerRunning(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    if (data) XFree(data);
    XCloseDisplay(d);
    return count > 0;
}

// Naming itself comes a moment before openbox handles requests: a window
// mapped in between stays unmapped for good. Openbox answering a request for
// the frame extents of an unmapped window shows it is past that, and leaves no
// window mapped or focused behind.
bool managesWindows(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return false;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWEventMask, &attrs);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    XEvent rq{};
    rq.xclient.type = ClientMessage;
    rq.xclient.window = w;
    rq.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    rq.xclient.format = 32;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &rq);
    XFlush(d);
    bool answered = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!answered && std::chrono::steady_clock::now() < until) {
        XEvent ev;
        if (XCheckTypedWindowEvent(d, w, PropertyNotify, &ev))
            answered = ev.xproperty.atom == extents;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return answered;
}

} // namespace

int XSession::launch(const std::vector<std::string>& argv, const std::string& home) {
    ChildSetup setup{.env = {{"DISPLAY", m_display}},
                     .ownSession = true,
                     .in = ChildSetup::kDiscard,
                     .out = ChildSetup::kDiscard,
                     .err = ChildSetup::kDiscard};
    if (!home.empty()) setup.env["HOME"] = home;
    const int pid = spawnChild(argv, setup);
    m_pids.push_back(pid);
    return pid;
}

XSession::XSession() {
    if (const auto missing = firstMissing({{"Xvfb", "xvfb"}, {"openbox", "openbox"}})) {
        m_whyNot = missing->command + " is not installed";
        m_missing = missing->package;
        return;
    }
    // Xvfb picks a free display itself and names it on this pipe, so that
    // sessions started side by side never race for one number. A server that
    // takes the connection but never answers would hold XOpenDisplay for good:
    // such a one is killed and another started.
    for (int attempt = 0; attempt < 3 && m_display.empty(); ++attempt) {
        int fds[2];
        if (::pipe(fds) != 0) {
            m_whyNot = "no pipe";
            return;
        }
        const int server = launch({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   "1600x1000x24", "-nolisten", "tcp"});
        ::close(fds[1]);
        const std::string number = readLine(fds[0], 10);
        ::close(fds[0]);
        if (!number.empty() &&
            boundedWait(20, server, [&] { return displayAnswers(":" + number); }))
            m_display = ":" + number;
        else
            stop(server);
    }
    if (m_display.empty()) {
        m_whyNot = "Xvfb could not be started";
        return;
    }
    // Now and then openbox quits at once, silently, on a server that was just
    // started; a second start takes. Wait the full time only for a live one.
    for (int attempt = 0; attempt < 3 && !m_ok; ++attempt) {
        const int wm = launch({"openbox", "--sm-disable"});
        bool quit = false;
        m_ok =
            boundedWait(40, wm,
                        [&] {
                            quit = quit || ::waitpid(wm, nullptr, WNOHANG) == wm;
                            return quit || (managerRunning(m_display) && managesWindows(m_display));
                        }) &&
            !quit;
        if (quit)
            m_pids.erase(std::find(m_pids.begin(), m_pids.end(), wm)); // reaped already
        else if (!m_ok)
            stop(wm);
    }
    if (!m_ok) m_whyNot = "openbox did not start";
}

bool XSession::boundedWait(double seconds, int culprit, const std::function<bool()>& ready) {
    // The checks talk to the server on a thread of their own: should one
    // block, `culprit` is killed, which ends the call, and the wait fails.
    auto waiting = std::async(std::launch::async, [&] { return waitFor(seconds, ready); });
    if (waiting.wait_for(std::chrono::duration<double>(seconds + 5)) != std::future_status::ready)
        ::kill(culprit, SIGKILL);
    return waiting.get();
}

void XSession::stop(int pid) {
    // A window manager stuck in a grab ignores SIGTERM: it gets SIGKILL.
    stopChild(pid);
    m_pids.erase(std::remove(m_pids.begin(), m_pids.end(), pid), m_pids.end());
}

XSession::~XSession() {
    // Clients first, the server last.
    while (!m_pids.empty())
        stop(m_pids.back());
}

} // namespace varnhold::testing
