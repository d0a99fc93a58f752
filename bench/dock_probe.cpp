// Preloaded into a tray program by bench/tray.sh (ICON_DOCK=1): appends the
// wall-clock time (ns) of its first XEmbed dock request to the file
// $DOCK_OUT. That request is the program's last step towards its icon; what
// follows is the tray host's and the same for every program.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

#include <xcb/xcb.h>

extern "C" __attribute__((visibility("default"))) xcb_void_cookie_t
xcb_send_event(xcb_connection_t* c, uint8_t propagate, xcb_window_t destination, uint32_t mask,
               const char* event) {
    using Send =
        xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_window_t, uint32_t, const char*);
    static Send real = [] {
        // XCB may have come in with a module loaded privately (our tray's).
        void* next = ::dlsym(RTLD_NEXT, "xcb_send_event");
        if (!next)
            next = ::dlsym(::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD), "xcb_send_event");
        return reinterpret_cast<Send>(next);
    }();
    static bool told = false;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // SYSTEM_TRAY_REQUEST_DOCK is opcode 0 of the tray's client messages.
    if (!told && (message->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->format == 32 &&
        message->data.data32[1] == 0) {
        told = true;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (const char* out = std::getenv("DOCK_OUT"))
            if (FILE* f = std::fopen(out, "a")) {
                std::fprintf(f, "%lld\n",
                             static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fclose(f);
            }
    }
    return real(c, propagate, destination, mask, event);
}
