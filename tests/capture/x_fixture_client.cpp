// A small X client for the desktop tests, standing in for an application:
//   x_fixture_client window INSTANCE CLASS RRGGBB WIDTH HEIGHT
//     maps a window of that class and paints it in one colour; like a real
//     app it leaves its background alone, so what it does not paint shows
//     what lay there before.
//   x_fixture_client clipboard TARGET=FILE...
//     owns CLIPBOARD and serves each target with the file's bytes.
//   x_fixture_client primary INSTANCE CLASS FIFO
//     maps a window of that class; each line read from FIFO is a text it
//     takes PRIMARY with then (as an app does when it selects), saying
//     "taken" once it owns it.
// Prints "ready" on stdout once the window is mapped or the clipboard owned,
// and runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

int window(Display* d, int argc, char** argv) {
    if (argc < 7) return 2;
    const unsigned long colour = std::strtoul(argv[4], nullptr, 16);
    const unsigned w = static_cast<unsigned>(std::atoi(argv[5])),
                   h = static_cast<unsigned>(std::atoi(argv[6]));
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = None;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    const Window win =
        XCreateWindow(d, DefaultRootWindow(d), 100, 100, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
    XClassHint hint{argv[2], argv[3]};
    XSetClassHint(d, win, &hint);
    XSizeHints size{};
    size.flags = PPosition | PSize;
    size.x = 100, size.y = 100, size.width = static_cast<int>(w), size.height = static_cast<int>(h);
    XSetWMNormalHints(d, win, &size);
    const long pid = ::getpid();
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(d, win, argv[3]);
    GC gc = XCreateGC(d, win, 0, nullptr);
    XSetForeground(d, gc, colour);
    XMapWindow(d, win);
    bool ready = false;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == Expose)
            XFillRectangle(d, win, gc, ev.xexpose.x, ev.xexpose.y,
                           static_cast<unsigned>(ev.xexpose.width),
                           static_cast<unsigned>(ev.xexpose.height));
        // Mapped is ready too: a window mapped under another gets no Expose
        // until it is uncovered, and is painted then.
        if (ev.type == Expose || ev.type == MapNotify) {
            XFlush(d);
            if (!ready) {
                std::puts("ready");
                std::fflush(stdout);
                ready = true;
            }
        }
    }
}

using Served = std::vector<std::pair<Atom, std::string>>;

// Answers one selection request from `served` (target, bytes), TARGETS
// listing them.
void answer(Display* d, const XSelectionRequestEvent& rq, const Served& served) {
    const Atom targets = XInternAtom(d, "TARGETS", False);
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = None;
    const Atom property = rq.property ? rq.property : rq.target;
    if (rq.target == targets) {
        std::vector<long> list = {static_cast<long>(targets)};
        for (const auto& s : served)
            list.push_back(static_cast<long>(s.first));
        XChangeProperty(d, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = property;
    } else {
        for (const auto& [target, bytes] : served)
            if (target == rq.target) {
                XChangeProperty(d, rq.requestor, property, target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
                reply.property = property;
            }
    }
    XSendEvent(d, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
}

int clipboard(Display* d, int argc, char** argv) {
    Served served;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strrchr(argv[i], '='); // a target may hold "=" itself
        if (!eq) return 2;
        std::ifstream in(eq + 1, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        served.emplace_back(
            XInternAtom(d, std::string(argv[i], static_cast<std::size_t>(eq - argv[i])).c_str(),
                        False),
            bytes.str());
    }
    const Atom selection = XInternAtom(d, "CLIPBOARD", False);
    const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, selection, win, CurrentTime);
    if (XGetSelectionOwner(d, selection) != win) return 1;
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionClear) return 0; // someone else copied
        if (ev.type == SelectionRequest) answer(d, ev.xselectionrequest, served);
    }
}

// Answers a request for PRIMARY with `text` (UTF8_STRING, STRING, TARGETS).
void servePrimary(Display* d, const XSelectionRequestEvent& rq, const std::string& text) {
    answer(d, rq, {{XInternAtom(d, "UTF8_STRING", False), text}, {XA_STRING, text}});
}

int primary(Display* d, int argc, char** argv) {
    if (argc < 5) return 2;
    const int in = ::open(argv[4], O_RDWR | O_CLOEXEC); // never at its end while we hold it
    if (in < 0) return 1;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0xffffff;
    attrs.event_mask = StructureNotifyMask;
    const Window win =
        XCreateWindow(d, DefaultRootWindow(d), 100, 100, 400, 300, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XClassHint hint{argv[2], argv[3]};
    XSetClassHint(d, win, &hint);
    const long pid = ::getpid();
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(d, win, argv[3]);
    XMapWindow(d, win);
    XFlush(d);
    std::string text, line;
    bool ready = false;
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && !ready) {
                std::puts("ready");
                std::fflush(stdout);
                ready = true;
            }
            if (ev.type == SelectionRequest) servePrimary(d, ev.xselectionrequest, text);
        }
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {in, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) return 0;
        line.append(buf, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = line.find('\n')) != std::string::npos;) {
            text = line.substr(0, eol);
            line.erase(0, eol + 1);
            XSetSelectionOwner(d, XA_PRIMARY, win, CurrentTime);
            XSync(d, False);
            std::puts(XGetSelectionOwner(d, XA_PRIMARY) == win ? "taken" : "refused");
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    if (std::strcmp(argv[1], "window") == 0) return window(d, argc, argv);
    if (std::strcmp(argv[1], "clipboard") == 0) return clipboard(d, argc, argv);
    if (std::strcmp(argv[1], "primary") == 0) return primary(d, argc, argv);
    return 2;
}
