#include "support/x_session.h"

#include "support/run_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>

namespace varnhold::testing {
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

bool XSession::waitFor(double seconds, const std::function<bool()>& check) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

int XSession::launch(const std::vector<std::string>& argv, const std::string& home) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::setenv("DISPLAY", m_display.c_str(), 1);
        if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pids.push_back(pid);
    return pid;
}

XSession::XSession() {
    for (const char* tool : {"Xvfb", "openbox"})
        if (!onPath(tool)) {
            m_whyNot = std::string(tool) + " is not installed";
            return;
        }
    // Xvfb picks a free display itself and names it on this pipe, so that
    // sessions started side by side never race for one number.
    int fds[2];
    if (::pipe(fds) != 0) {
        m_whyNot = "no pipe";
        return;
    }
    launch({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
            "-nolisten", "tcp"});
    ::close(fds[1]);
    const std::string number = readLine(fds[0], 10);
    ::close(fds[0]);
    if (!number.empty() && waitFor(10, [&] { return displayAnswers(":" + number); }))
        m_display = ":" + number;
    if (m_display.empty()) {
        m_whyNot = "Xvfb could not be started";
        return;
    }
    // Now and then openbox quits at once, silently, on a server that was just
    // started; a second start takes. Wait the full time only for a live one.
    for (int attempt = 0; attempt < 3 && !m_ok; ++attempt) {
        const int wm = launch({"openbox", "--sm-disable"});
        bool quit = false;
        m_ok = waitFor(30,
                       [&] {
                           quit = quit || ::waitpid(wm, nullptr, WNOHANG) == wm;
                           return quit || (managerRunning(m_display) && managesWindows(m_display));
                       }) &&
               !quit;
        if (quit) m_pids.pop_back(); // reaped already
    }
    if (!m_ok) m_whyNot = "openbox did not start";
}

XSession::~XSession() {
    // Clients first, the server last.
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) {
        ::kill(-*it, SIGTERM);
        ::kill(*it, SIGTERM);
        ::waitpid(*it, nullptr, 0);
    }
}

} // namespace varnhold::testing
