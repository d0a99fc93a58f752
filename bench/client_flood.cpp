// One X client with many windows, all listed in _NET_CLIENT_LIST: the
// desktop that the --detect figure with thousands of windows runs against.
// Prints "ready" once the list is set and stays until it is killed.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "client_flood: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(d);
    std::vector<unsigned long> ids;
    for (int i = 0; i < count; ++i) {
        const Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        XClassHint hint{const_cast<char*>("flood"), const_cast<char*>("Flood")};
        XSetClassHint(d, w, &hint);
        ids.push_back(w);
    }
    XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
