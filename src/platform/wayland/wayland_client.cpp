#include "platform/wayland/wayland_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client-protocol.h"
#include "plasma-window-management-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include "platform/linux/clipboard_keeper.h"

namespace varnhold::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// Text types in the order we ask for them; the first is what Wayland apps
// offer, the X11 names come from XWayland clients.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};

// X11 selection machinery that XWayland lists among the types; not content.
bool isPseudoType(const std::string& mime) {
    return mime == "TARGETS" || mime == "MULTIPLE" || mime == "TIMESTAMP" ||
           mime == "SAVE_TARGETS" || mime == "DELETE";
}

int memfd(const char* name, std::size_t size) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeAllAndClose(int fd, std::shared_ptr<const std::string> bytes) {
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

struct Keeper {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    const std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>* items = nullptr;
    bool cancelled = false;
};

// Writes within a limit: a reader that stops reading must not hold the keeper forever.
void writeWithin(int fd, const std::string& bytes, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// On a connection of its own, in a process of its own: owns the clipboard
// with `items` until another client takes it.
void keepClipboard(
    const std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>& items,
    const std::function<void()>& ready) {
    wl_display* d = wl_display_connect(nullptr);
    if (!d) return;
    Keeper k;
    k.items = &items;
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t) {
            auto* k = static_cast<Keeper*>(data);
            const std::string_view n = iface;
            if (n == wl_seat_interface.name && !k->seat)
                k->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
            else if (n == zwlr_data_control_manager_v1_interface.name && !k->manager)
                k->manager = static_cast<zwlr_data_control_manager_v1*>(
                    wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    static const zwlr_data_control_source_v1_listener sourceListener = {
        [](void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
            auto* k = static_cast<Keeper*>(data);
            for (const auto& [type, bytes] : *k->items)
                if (mime && type == mime) return writeWithin(fd, *bytes, std::chrono::seconds(5));
            ::close(fd);
        },
        [](void* data, zwlr_data_control_source_v1*) {
            static_cast<Keeper*>(data)->cancelled = true;
        },
    };
    wl_registry* registry = wl_display_get_registry(d);
    wl_registry_add_listener(registry, &registryListener, &k);
    if (wl_display_roundtrip(d) >= 0 && k.seat && k.manager) {
        auto* device = zwlr_data_control_manager_v1_get_data_device(k.manager, k.seat);
        auto* source = zwlr_data_control_manager_v1_create_data_source(k.manager);
        zwlr_data_control_source_v1_add_listener(source, &sourceListener, &k);
        for (const auto& [type, bytes] : items)
            zwlr_data_control_source_v1_offer(source, type.c_str());
        zwlr_data_control_device_v1_set_selection(device, source);
        if (wl_display_roundtrip(d) >= 0 && !k.cancelled) {
            ready();
            while (!k.cancelled && wl_display_dispatch(d) >= 0) {
            }
        }
    }
    wl_display_disconnect(d);
}

} // namespace

std::optional<std::string> ClipboardContents::text() const {
    for (const char* type : kTextTypes)
        for (const auto& [mime, bytes] : items)
            if (mime == type) return bytes;
    return std::nullopt;
}

struct WaylandClient::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_shm* shm = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevelManager = nullptr;
    org_kde_plasma_window_management* plasma = nullptr;
    org_kde_kwin_fake_input* fakeInput = nullptr;
    bool fakeInputAuthenticated = false;
    zwlr_data_control_manager_v1* dataControl = nullptr;
    zwlr_data_control_device_v1* dataDevice = nullptr;
    zwlr_screencopy_manager_v1* screencopy = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keyState = nullptr;
    Clock::time_point keyboardMade;
    Globals globals;

    struct Output {
        wl_output* proxy = nullptr;
        std::uint32_t name = 0;
        Rect rect;
        int scale = 1;
    };
    std::vector<std::unique_ptr<Output>> outputs;

    struct Handle {
        Impl* impl = nullptr;
        zwlr_foreign_toplevel_handle_v1* proxy = nullptr;
        Toplevel state;
        wl_output* output = nullptr; // compared only: the output may be gone
    };
    std::map<std::uint32_t, std::unique_ptr<Handle>> handles;
    struct PlasmaWindow {
        Impl* impl = nullptr;
        org_kde_plasma_window* proxy = nullptr;
        Toplevel state;
    };
    std::map<std::uint32_t, std::unique_ptr<PlasmaWindow>> plasmaWindows;
    std::uint32_t nextKey = 1;

    struct Offer {
        zwlr_data_control_offer_v1* proxy = nullptr;
        std::vector<std::string> types;
    };
    std::map<zwlr_data_control_offer_v1*, std::unique_ptr<Offer>> offers;
    zwlr_data_control_offer_v1* clipboardOffer = nullptr;
    zwlr_data_control_offer_v1* primaryOffer = nullptr;
    long clipboardChanges = 0, primaryChanges = 0;
    std::uint32_t primaryOwner = 0;
    std::uint64_t primaryAt = 0;
    std::uint64_t events = 0; // activations and primary changes, in the compositor's order
    bool connected = false;   // what came before was there when we connected

    // The clipboard we own, served from memory.
    zwlr_data_control_source_v1* source = nullptr;
    std::map<std::string, std::shared_ptr<const std::string>> sourceData;
    std::vector<std::string> sourceTypes; // in the order offered

    // Threading: either a dispatcher thread reads and dispatches under `mu`
    // and wakes waiters, or a waiter reads itself.
    bool threaded = false;
    std::mutex mu;
    std::condition_variable cv;
    std::thread dispatcher;
    int stopFd = -1;
    std::atomic<bool> dead{false};

    ~Impl() {
        if (dispatcher.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
            dispatcher.join();
        }
        if (stopFd >= 0) ::close(stopFd);
        if (display) destroyProxies();
        if (keyState) xkb_state_unref(keyState);
        if (keymap) xkb_keymap_unref(keymap);
        if (xkb) xkb_context_unref(xkb);
        if (display) wl_display_disconnect(display);
    }

    // libwayland frees a proxy only when it is destroyed, not at disconnect.
    void destroyProxies() {
        for (auto& [key, h] : handles)
            zwlr_foreign_toplevel_handle_v1_destroy(h->proxy);
        handles.clear();
        for (auto& [key, w] : plasmaWindows)
            org_kde_plasma_window_destroy(w->proxy);
        plasmaWindows.clear();
        for (auto& [proxy, offer] : offers)
            zwlr_data_control_offer_v1_destroy(proxy);
        offers.clear();
        clipboardOffer = primaryOffer = nullptr;
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (dataDevice) zwlr_data_control_device_v1_destroy(dataDevice);
        if (dataControl) zwlr_data_control_manager_v1_destroy(dataControl);
        if (toplevelManager) zwlr_foreign_toplevel_manager_v1_destroy(toplevelManager);
        if (plasma) org_kde_plasma_window_management_destroy(plasma);
        if (fakeInput) org_kde_kwin_fake_input_destroy(fakeInput);
        if (screencopy) zwlr_screencopy_manager_v1_destroy(screencopy);
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (keyboardManager) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager);
        for (auto& o : outputs)
            wl_output_destroy(o->proxy);
        outputs.clear();
        if (shm) wl_shm_destroy(shm);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        wl_display_flush(display);
    }

    // --- dispatching -------------------------------------------------------

    void markDeadIfBroken() {
        if (wl_display_get_error(display) != 0) dead = true;
    }

    void dispatchLoop() {
        while (!dead) {
            {
                std::lock_guard lock(mu);
                while (wl_display_prepare_read(display) != 0)
                    wl_display_dispatch_pending(display);
                wl_display_flush(display);
            }
            pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                break;
            }
            if (fds[1].revents) {
                wl_display_cancel_read(display);
                break;
            }
            if (fds[0].revents & POLLIN) {
                if (wl_display_read_events(display) != 0) dead = true;
            } else {
                wl_display_cancel_read(display);
                if (fds[0].revents & (POLLHUP | POLLERR)) dead = true;
            }
            std::lock_guard lock(mu);
            wl_display_dispatch_pending(display);
            markDeadIfBroken();
            cv.notify_all();
        }
        std::lock_guard lock(mu);
        dead = true;
        cv.notify_all();
    }

    // Waits, with `mu` held by the caller's `lock`, until `done` or the deadline.
    bool waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                   Clock::time_point deadline) {
        if (threaded) {
            wl_display_flush(display);
            return cv.wait_until(lock, deadline, [&] { return done() || dead.load(); }) && done();
        }
        while (!done() && !dead) {
            while (wl_display_prepare_read(display) != 0)
                wl_display_dispatch_pending(display);
            if (done()) {
                wl_display_cancel_read(display);
                break;
            }
            wl_display_flush(display);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                wl_display_cancel_read(display);
                break;
            }
            pollfd fd{wl_display_get_fd(display), POLLIN, 0};
            const int r = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (r > 0 && (fd.revents & POLLIN)) {
                if (wl_display_read_events(display) != 0) dead = true;
            } else {
                wl_display_cancel_read(display);
                if (r > 0) dead = true; // hung up
            }
            wl_display_dispatch_pending(display);
            markDeadIfBroken();
        }
        return done();
    }

    // All requests so far have reached the compositor and its answers are in.
    bool sync(std::unique_lock<std::mutex>& lock,
              std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        if (dead) return false;
        bool done = false;
        static const wl_callback_listener listener = {
            [](void* data, wl_callback* cb, std::uint32_t) {
                *static_cast<bool*>(data) = true;
                wl_callback_destroy(cb);
            }};
        wl_callback* cb = wl_display_sync(display);
        wl_callback_add_listener(cb, &listener, &done);
        if (waitUntil(
                lock, [&] { return done; }, Clock::now() + timeout))
            return true;
        // Not answered: a late answer to a destroyed proxy is dropped, and an
        // orphan kept alive would leak if we disconnect first.
        wl_callback_destroy(cb);
        return false;
    }

    // --- registry ----------------------------------------------------------

    static void onGlobal(void* data, wl_registry* reg, std::uint32_t name, const char* iface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        auto bind = [&](const wl_interface* i, std::uint32_t most) {
            return wl_registry_bind(reg, name, i, std::min(version, most));
        };
        const std::string_view n = iface;
        if (n == wl_seat_interface.name && !self->seat) {
            self->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
            self->globals.seat = true;
        } else if (n == wl_shm_interface.name && !self->shm) {
            self->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
            self->globals.shm = true;
        } else if (n == wl_output_interface.name) {
            auto out = std::make_unique<Output>();
            out->name = name;
            out->proxy = static_cast<wl_output*>(bind(&wl_output_interface, 2));
            wl_output_add_listener(out->proxy, &kOutputListener, out.get());
            self->outputs.push_back(std::move(out));
        } else if (n == zwlr_foreign_toplevel_manager_v1_interface.name && !self->toplevelManager) {
            self->toplevelManager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
            zwlr_foreign_toplevel_manager_v1_add_listener(self->toplevelManager, &kManagerListener,
                                                          self);
            self->globals.foreignToplevel = true;
        } else if (n == zwlr_data_control_manager_v1_interface.name && !self->dataControl) {
            self->dataControl = static_cast<zwlr_data_control_manager_v1*>(
                bind(&zwlr_data_control_manager_v1_interface, 2));
            self->globals.dataControl = true;
            self->globals.primaryControl = version >= 2;
        } else if (n == zwlr_screencopy_manager_v1_interface.name && !self->screencopy) {
            self->screencopy = static_cast<zwlr_screencopy_manager_v1*>(
                bind(&zwlr_screencopy_manager_v1_interface, 3));
            self->globals.screencopy = true;
        } else if (n == zwp_virtual_keyboard_manager_v1_interface.name && !self->keyboardManager) {
            self->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
            self->globals.virtualKeyboard = true;
        } else if (n == org_kde_plasma_window_management_interface.name && !self->plasma) {
            self->plasma = static_cast<org_kde_plasma_window_management*>(
                bind(&org_kde_plasma_window_management_interface, 16));
            org_kde_plasma_window_management_add_listener(self->plasma, &kPlasmaListener, self);
            self->globals.plasmaWindows = true;
        } else if (n == org_kde_kwin_fake_input_interface.name && !self->fakeInput &&
                   version >= 4) {
            // Keys came with version 4.
            self->fakeInput =
                static_cast<org_kde_kwin_fake_input*>(bind(&org_kde_kwin_fake_input_interface, 4));
            self->globals.fakeInput = true;
        }
    }
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<Impl*>(data);
        std::erase_if(self->outputs, [&](const auto& o) {
            if (o->name != name) return false;
            wl_output_destroy(o->proxy);
            return true;
        });
    }
    static const wl_registry_listener kRegistryListener;

    // --- outputs -------------------------------------------------------------

    static const wl_output_listener kOutputListener;

    // --- foreign toplevels ---------------------------------------------------

    static const zwlr_foreign_toplevel_manager_v1_listener kManagerListener;

    static const zwlr_foreign_toplevel_handle_v1_listener kHandleListener;

    // --- KDE Plasma windows ---------------------------------------------------

    void addPlasmaWindow(org_kde_plasma_window* proxy) {
        auto w = std::make_unique<PlasmaWindow>();
        w->impl = this;
        w->proxy = proxy;
        w->state.key = nextKey++;
        org_kde_plasma_window_add_listener(proxy, &kPlasmaWindowListener, w.get());
        plasmaWindows.emplace(w->state.key, std::move(w));
    }
    static const org_kde_plasma_window_management_listener kPlasmaListener;
    static const org_kde_plasma_window_listener kPlasmaWindowListener;

    // --- data control --------------------------------------------------------

    static const zwlr_data_control_offer_v1_listener kOfferListener;

    void dropOffer(zwlr_data_control_offer_v1* offer) {
        if (!offer || offer == clipboardOffer || offer == primaryOffer) return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    static const zwlr_data_control_device_v1_listener kDeviceListener;

    static const zwlr_data_control_source_v1_listener kSourceListener;

    // Asks the offer for one type; the caller reads the returned fd.
    int receive(zwlr_data_control_offer_v1* offer, const std::string& mime) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        zwlr_data_control_offer_v1_receive(offer, mime.c_str(), fds[1]);
        wl_display_flush(display);
        ::close(fds[1]);
        return fds[0];
    }

    // --- screencopy ----------------------------------------------------------

    struct Frame {
        std::uint32_t format = 0, width = 0, height = 0, stride = 0, flags = 0;
        bool haveBuffer = false, buffersDone = false, ready = false, failed = false;
    };
    Frame spareFrame; // where events of an abandoned frame go
    static const zwlr_screencopy_frame_v1_listener kFrameListener;

    // --- virtual keyboard ----------------------------------------------------

    bool ensureKeyboard(std::unique_lock<std::mutex>& lock) {
        if (keyboard) return true;
        if (!keyboardManager || !seat) return false;
        if (!xkb) xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!xkb) return false;
        // The default layout (XKB_DEFAULT_* or "us"): only the positions of
        // Ctrl, Shift and C matter, and those are the same on every layout.
        if (!keymap) keymap = xkb_keymap_new_from_names(xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) return false;
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!text) return false;
        const std::size_t size = std::strlen(text) + 1;
        const int fd = memfd("varnhold-keymap", size);
        bool written = false;
        if (fd >= 0) {
            void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                std::memcpy(map, text, size);
                ::munmap(map, size);
                written = true;
            }
        }
        std::free(text);
        if (!written) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        keyState = xkb_state_new(keymap);
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager, seat);
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        ::close(fd);
        keyboardMade = Clock::now();
        return sync(lock);
    }

    std::uint32_t millis() const {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count());
    }

    void key(std::uint32_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard, millis(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                         : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(keyState, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(
            keyboard, xkb_state_serialize_mods(keyState, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(keyState, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(keyState, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(keyState, XKB_STATE_LAYOUT_EFFECTIVE));
    }
};

const wl_registry_listener WaylandClient::Impl::kRegistryListener = {onGlobal, onGlobalRemove};

const wl_output_listener WaylandClient::Impl::kOutputListener = {
    [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
       std::int32_t, const char*, const char*, std::int32_t) {
        auto* o = static_cast<Output*>(data);
        o->rect.x = x;
        o->rect.y = y;
    },
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
        auto* o = static_cast<Output*>(data);
        if (flags & WL_OUTPUT_MODE_CURRENT) {
            o->rect.width = w;
            o->rect.height = h;
        }
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, std::int32_t scale) {
        static_cast<Output*>(data)->scale = std::max(1, scale);
    },
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

const zwlr_foreign_toplevel_manager_v1_listener WaylandClient::Impl::kManagerListener = {
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* proxy) {
        auto* self = static_cast<Impl*>(data);
        auto h = std::make_unique<Handle>();
        h->impl = self;
        h->proxy = proxy;
        h->state.key = self->nextKey++;
        zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &kHandleListener, h.get());
        self->handles.emplace(h->state.key, std::move(h));
    },
    [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* self = static_cast<Impl*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->toplevelManager = nullptr;
    },
};

const zwlr_foreign_toplevel_handle_v1_listener WaylandClient::Impl::kHandleListener = {
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        static_cast<Handle*>(data)->state.title = title ? title : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        static_cast<Handle*>(data)->state.appId = appId ? appId : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
        static_cast<Handle*>(data)->output = output;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
        auto* h = static_cast<Handle*>(data);
        if (h->output == output) h->output = nullptr;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* h = static_cast<Handle*>(data);
        auto& s = h->state;
        const bool was = s.activated;
        s.activated = s.minimized = false;
        const auto* v = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) s.activated = true;
            if (v[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) s.minimized = true;
        }
        if (s.activated && !was) s.activatedAt = ++h->impl->events;
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*) {},
    [](void* data, zwlr_foreign_toplevel_handle_v1* proxy) {
        auto* h = static_cast<Handle*>(data);
        zwlr_foreign_toplevel_handle_v1_destroy(proxy);
        h->impl->handles.erase(h->state.key); // frees h
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const org_kde_plasma_window_management_listener WaylandClient::Impl::kPlasmaListener = {
    [](void*, org_kde_plasma_window_management*, std::uint32_t) {},
    // Before the windows got uuids (version 13) they came by number only.
    [](void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
        if (org_kde_plasma_window_management_get_version(manager) >= 13) return;
        static_cast<Impl*>(data)->addPlasmaWindow(
            org_kde_plasma_window_management_get_window(manager, id));
    },
    [](void*, org_kde_plasma_window_management*, wl_array*) {},
    [](void*, org_kde_plasma_window_management*, const char*) {},
    [](void* data, org_kde_plasma_window_management* manager, std::uint32_t, const char* uuid) {
        auto* self = static_cast<Impl*>(data);
        self->addPlasmaWindow(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
        self->plasmaWindows.rbegin()->second->state.handle = uuid ? uuid : "";
    },
#ifdef ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STACKING_ORDER_CHANGED_2_SINCE_VERSION
    // Newer protocol files list later events; the version we bind never sends them.
    [](void*, org_kde_plasma_window_management*) {},
#endif
};

const org_kde_plasma_window_listener WaylandClient::Impl::kPlasmaWindowListener = {
    [](void* data, org_kde_plasma_window*, const char* title) {
        static_cast<PlasmaWindow*>(data)->state.title = title ? title : "";
    },
    [](void* data, org_kde_plasma_window*, const char* appId) {
        static_cast<PlasmaWindow*>(data)->state.appId = appId ? appId : "";
    },
    [](void* data, org_kde_plasma_window*, std::uint32_t flags) {
        auto* w = static_cast<PlasmaWindow*>(data);
        auto& s = w->state;
        const bool was = s.activated;
        s.activated = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
        if (s.activated && !was) s.activatedAt = ++w->impl->events;
        s.minimized = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED;
    },
    [](void*, org_kde_plasma_window*, std::int32_t) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void* data, org_kde_plasma_window* proxy) {
        auto* w = static_cast<PlasmaWindow*>(data);
        org_kde_plasma_window_destroy(proxy);
        w->impl->plasmaWindows.erase(w->state.key); // frees w
    },
    [](void*, org_kde_plasma_window*) {},
    [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, std::int32_t x, std::int32_t y, std::uint32_t width,
       std::uint32_t height) {
        static_cast<PlasmaWindow*>(data)->state.geometry =
            Rect{x, y, static_cast<int>(width), static_cast<int>(height)};
    },
    [](void*, org_kde_plasma_window*) {},
    [](void* data, org_kde_plasma_window*, std::uint32_t pid) {
        if (pid > 0) static_cast<PlasmaWindow*>(data)->state.pid = static_cast<int>(pid);
    },
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
    [](void*, org_kde_plasma_window*, const char*) {},
#ifdef ORG_KDE_PLASMA_WINDOW_CLIENT_GEOMETRY_SINCE_VERSION
    [](void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {},
#endif
};

const zwlr_data_control_offer_v1_listener WaylandClient::Impl::kOfferListener = {
    [](void* data, zwlr_data_control_offer_v1*, const char* mime) {
        if (mime) static_cast<Offer*>(data)->types.emplace_back(mime);
    },
};

const zwlr_data_control_device_v1_listener WaylandClient::Impl::kDeviceListener = {
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
        auto* self = static_cast<Impl*>(data);
        auto offer = std::make_unique<Offer>();
        offer->proxy = proxy;
        zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, offer.get());
        self->offers.emplace(proxy, std::move(offer));
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        auto* old = std::exchange(self->clipboardOffer, offer);
        self->dropOffer(old);
        ++self->clipboardChanges;
    },
    [](void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<Impl*>(data);
        zwlr_data_control_device_v1_destroy(device);
        self->dataDevice = nullptr;
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        auto* old = std::exchange(self->primaryOffer, offer);
        self->dropOffer(old);
        ++self->primaryChanges;
        // Events come in the compositor's order: the activated state seen
        // now is the focus at the time of the change.
        self->primaryOwner = 0;
        self->primaryAt = offer && self->connected ? ++self->events : 0;
        if (!offer) return; // emptied: nobody owns it
        for (const auto& [key, h] : self->handles)
            if (h->state.activated) self->primaryOwner = key;
        for (const auto& [key, w] : self->plasmaWindows)
            if (w->state.activated) self->primaryOwner = key;
    },
};

const zwlr_data_control_source_v1_listener WaylandClient::Impl::kSourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
        auto* self = static_cast<Impl*>(data);
        auto it = self->sourceData.find(mime ? mime : "");
        if (it == self->sourceData.end()) {
            ::close(fd);
            return;
        }
        // A slow reader must not hold up our event handling.
        std::thread(writeAllAndClose, fd, it->second).detach();
    },
    [](void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<Impl*>(data);
        zwlr_data_control_source_v1_destroy(source);
        if (self->source == source) {
            self->source = nullptr;
            self->sourceData.clear();
            self->sourceTypes.clear();
        }
    },
};

const zwlr_screencopy_frame_v1_listener WaylandClient::Impl::kFrameListener = {
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w,
       std::uint32_t h, std::uint32_t stride) {
        auto* f = static_cast<Frame*>(data);
        if (f->haveBuffer) return; // the first shm format offered is the compositor's own
        f->format = format;
        f->width = w;
        f->height = h;
        f->stride = stride;
        f->haveBuffer = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        static_cast<Frame*>(data)->flags = flags;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<Frame*>(data)->ready = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
       std::uint32_t) {},
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->buffersDone = true; },
};

WaylandClient::WaylandClient() : m(std::make_unique<Impl>()) {}
WaylandClient::~WaylandClient() {
    // The clipboard we own would go empty with our connection.
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> owned;
    {
        std::unique_lock lock(m->mu);
        if (m->source && m->sync(lock))
            for (const auto& mime : m->sourceTypes)
                if (m->source) owned.emplace_back(mime, m->sourceData.at(mime));
    }
    // We go on serving until the keeper has taken over.
    if (!owned.empty())
        xdg::runKeeper([&](const std::function<void()>& ready) { keepClipboard(owned, ready); },
                       std::chrono::seconds(3));
}

std::unique_ptr<WaylandClient> WaylandClient::connect(bool dispatchThread) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return nullptr;
    std::unique_ptr<WaylandClient> client(new WaylandClient());
    auto& m = *client->m;
    m.display = wl_display_connect(nullptr);
    if (!m.display) return nullptr;
    m.registry = wl_display_get_registry(m.display);
    wl_registry_add_listener(m.registry, &Impl::kRegistryListener, &m);
    std::unique_lock lock(m.mu);
    if (!m.sync(lock)) return nullptr;
    if (m.dataControl && m.seat) {
        m.dataDevice = zwlr_data_control_manager_v1_get_data_device(m.dataControl, m.seat);
        zwlr_data_control_device_v1_add_listener(m.dataDevice, &Impl::kDeviceListener, &m);
    }
    // The toplevels, outputs and selections are announced right after binding.
    if (!m.sync(lock)) return nullptr;
    m.connected = true;
    if (dispatchThread) {
        m.stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (m.stopFd >= 0) {
            m.threaded = true;
            lock.unlock();
            m.dispatcher = std::thread([&m] { m.dispatchLoop(); });
        }
    }
    return client;
}

const Globals& WaylandClient::globals() const {
    return m->globals;
}

bool WaylandClient::alive() {
    return !m->dead;
}

std::vector<Toplevel> WaylandClient::toplevels() {
    std::unique_lock lock(m->mu);
    m->sync(lock);
    std::vector<Toplevel> out;
    for (const auto& [key, h] : m->handles) {
        out.push_back(h->state);
        for (const auto& o : m->outputs)
            if (h->output && o->proxy == h->output)
                out.back().output =
                    Rect{o->rect.x, o->rect.y, o->rect.width / o->scale, o->rect.height / o->scale};
    }
    for (const auto& [key, w] : m->plasmaWindows)
        out.push_back(w->state);
    return out;
}

bool WaylandClient::activate(std::uint32_t key) {
    std::unique_lock lock(m->mu);
    if (auto w = m->plasmaWindows.find(key); w != m->plasmaWindows.end()) {
        org_kde_plasma_window_set_state(w->second->proxy,
                                        ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE,
                                        ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE);
        return m->sync(lock);
    }
    auto it = m->handles.find(key);
    if (it == m->handles.end() || !m->seat) return false;
    zwlr_foreign_toplevel_handle_v1_activate(it->second->proxy, m->seat);
    return m->sync(lock);
}

long WaylandClient::clipboardChanges() {
    std::unique_lock lock(m->mu);
    m->sync(lock); // what the compositor holds now, not what we last heard
    return m->clipboardChanges;
}

std::uint32_t WaylandClient::primaryOwner() {
    std::unique_lock lock(m->mu);
    m->sync(lock); // what the compositor holds now, not what we last heard
    return m->primaryOwner;
}

PrimaryChange WaylandClient::primaryChange() {
    std::unique_lock lock(m->mu);
    m->sync(lock); // what the compositor holds now, not what we last heard
    return {m->primaryOwner, m->primaryAt};
}

long WaylandClient::primaryChanges() {
    std::unique_lock lock(m->mu);
    m->sync(lock); // what the compositor holds now, not what we last heard
    return m->primaryChanges;
}

namespace {

// Reads `fd` to its end, closing it; nullopt past `limit` bytes (then
// `*over` is set) or the deadline.
std::optional<std::string> readPipe(int fd, std::size_t limit, Clock::time_point deadline,
                                    bool* over = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            ::close(fd);
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            if (over) *over = true;
            break;
        }
    }
    ::close(fd);
    return std::nullopt;
}

} // namespace

std::optional<std::string> WaylandClient::readText(bool primary,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m->mu);
    m->sync(lock);               // what the compositor holds now, not what we last heard
    if (!primary && m->source) { // our own clipboard: no round trip through ourselves
        for (const char* type : kTextTypes)
            if (auto it = m->sourceData.find(type); it != m->sourceData.end()) return *it->second;
        return std::nullopt;
    }
    auto* offer = primary ? m->primaryOffer : m->clipboardOffer;
    if (!offer) return std::nullopt;
    const auto& types = m->offers.at(offer)->types;
    for (const char* type : kTextTypes) {
        if (std::find(types.begin(), types.end(), type) == types.end()) continue;
        const int fd = m->receive(offer, type);
        if (fd < 0) return std::nullopt;
        lock.unlock();
        return readPipe(fd, 64u << 20, deadline);
    }
    return std::nullopt;
}

std::optional<ClipboardContents> WaylandClient::readClipboard(std::size_t limit,
                                                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m->mu);
    m->sync(lock); // what the compositor holds now, not what we last heard
    ClipboardContents out;
    if (m->source) {
        for (const auto& mime : m->sourceTypes)
            out.items.emplace_back(mime, *m->sourceData.at(mime));
        return out.items.empty() ? std::nullopt : std::optional(out);
    }
    auto* offer = m->clipboardOffer;
    if (!offer) return std::nullopt;
    const std::vector<std::string> types = m->offers.at(offer)->types;
    std::size_t total = 0;
    for (const auto& mime : types) {
        if (isPseudoType(mime)) continue;
        if (std::any_of(out.items.begin(), out.items.end(),
                        [&](const auto& i) { return i.first == mime; }))
            continue;
        if (m->clipboardOffer != offer) return std::nullopt; // changed while we read
        const int fd = m->receive(offer, mime);
        if (fd < 0) return std::nullopt;
        lock.unlock();
        bool over = false;
        auto bytes = readPipe(fd, limit - std::min(limit, total), deadline, &over);
        lock.lock();
        if (!bytes && over) continue; // too big to keep: the other types still are
        if (!bytes) return std::nullopt;
        total += bytes->size();
        out.items.emplace_back(mime, std::move(*bytes));
    }
    if (m->clipboardOffer != offer || out.items.empty()) return std::nullopt;
    return out;
}

bool WaylandClient::setClipboard(const ClipboardContents& contents) {
    std::unique_lock lock(m->mu);
    if (!m->dataControl || !m->dataDevice) return false;
    if (m->source) {
        zwlr_data_control_source_v1_destroy(m->source);
        m->source = nullptr;
        m->sourceData.clear();
        m->sourceTypes.clear();
    }
    if (contents.items.empty()) {
        zwlr_data_control_device_v1_set_selection(m->dataDevice, nullptr);
        return m->sync(lock);
    }
    m->source = zwlr_data_control_manager_v1_create_data_source(m->dataControl);
    zwlr_data_control_source_v1_add_listener(m->source, &Impl::kSourceListener, m.get());
    for (const auto& [mime, bytes] : contents.items) {
        if (m->sourceData.count(mime)) continue;
        m->sourceData.emplace(mime, std::make_shared<const std::string>(bytes));
        m->sourceTypes.push_back(mime);
        zwlr_data_control_source_v1_offer(m->source, mime.c_str());
    }
    zwlr_data_control_device_v1_set_selection(m->dataDevice, m->source);
    return m->sync(lock);
}

bool WaylandClient::pressChord(const std::vector<std::uint32_t>& evdevKeys) {
    std::unique_lock lock(m->mu);
    if (!m->keyboardManager && m->fakeInput) { // KWin: keys go through its own input handling
        if (!m->fakeInputAuthenticated) {
            org_kde_kwin_fake_input_authenticate(m->fakeInput, "Varnhold Companion",
                                                 "copies your selection to grade it");
            m->fakeInputAuthenticated = true;
        }
        for (auto code : evdevKeys)
            org_kde_kwin_fake_input_keyboard_key(m->fakeInput, code, WL_KEYBOARD_KEY_STATE_PRESSED);
        for (auto it = evdevKeys.rbegin(); it != evdevKeys.rend(); ++it)
            org_kde_kwin_fake_input_keyboard_key(m->fakeInput, *it, WL_KEYBOARD_KEY_STATE_RELEASED);
        return m->sync(lock);
    }
    const bool fresh = !m->keyboard;
    if (!m->ensureKeyboard(lock)) return false;
    if (fresh) {
        // A client that has just been given a keyboard asks for it first;
        // keys sent before it has one are lost.
        m->waitUntil(
            lock, [] { return false; }, Clock::now() + std::chrono::milliseconds(100));
    }
    for (auto code : evdevKeys)
        m->key(code, true);
    for (auto it = evdevKeys.rbegin(); it != evdevKeys.rend(); ++it)
        m->key(*it, false);
    return m->sync(lock);
}

std::vector<Rect> WaylandClient::outputs() {
    std::unique_lock lock(m->mu);
    std::vector<Rect> out;
    for (const auto& o : m->outputs) {
        Rect r = o->rect;
        r.width /= o->scale;
        r.height /= o->scale;
        out.push_back(r);
    }
    return out;
}

std::optional<Image> WaylandClient::captureRegion(const Rect& region,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m->mu);
    if (!m->screencopy || !m->shm || region.width <= 0 || region.height <= 0) return std::nullopt;
    const Impl::Output* output = nullptr;
    for (const auto& o : m->outputs) {
        const Rect r{o->rect.x, o->rect.y, o->rect.width / o->scale, o->rect.height / o->scale};
        if (region.x >= r.x && region.y >= r.y && region.x < r.x + r.width &&
            region.y < r.y + r.height) {
            output = o.get();
            break;
        }
    }
    if (!output) return std::nullopt;
    Impl::Frame frame;
    auto* proxy = zwlr_screencopy_manager_v1_capture_output_region(
        m->screencopy, 0, output->proxy, region.x - output->rect.x, region.y - output->rect.y,
        region.width, region.height);
    zwlr_screencopy_frame_v1_add_listener(proxy, &Impl::kFrameListener, &frame);
    const bool v3 = zwlr_screencopy_frame_v1_get_version(proxy) >= 3;
    auto cleanup = [&] {
        // Later events for the frame must not reach our stack.
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(proxy), &m->spareFrame);
        zwlr_screencopy_frame_v1_destroy(proxy);
    };
    if (!m->waitUntil(
            lock, [&] { return frame.failed || (frame.haveBuffer && (!v3 || frame.buffersDone)); },
            deadline) ||
        frame.failed || frame.width == 0 || frame.height == 0 || frame.stride < frame.width * 4) {
        cleanup();
        return std::nullopt;
    }
    const std::size_t size = static_cast<std::size_t>(frame.stride) * frame.height;
    const int fd = memfd("varnhold-shot", size);
    void* map =
        fd >= 0 ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        if (fd >= 0) ::close(fd);
        cleanup();
        return std::nullopt;
    }
    wl_shm_pool* pool = wl_shm_create_pool(m->shm, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(
        pool, 0, static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height),
        static_cast<std::int32_t>(frame.stride), frame.format);
    zwlr_screencopy_frame_v1_copy(proxy, buffer);
    const bool ok = m->waitUntil(
                        lock, [&] { return frame.ready || frame.failed; }, deadline) &&
                    frame.ready;
    std::optional<Image> image;
    const bool knownFormat =
        frame.format == WL_SHM_FORMAT_XRGB8888 || frame.format == WL_SHM_FORMAT_ARGB8888 ||
        frame.format == WL_SHM_FORMAT_XBGR8888 || frame.format == WL_SHM_FORMAT_ABGR8888;
    if (ok && knownFormat) {
        Image img;
        img.width = static_cast<int>(frame.width);
        img.height = static_cast<int>(frame.height);
        img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
        const bool swap =
            frame.format == WL_SHM_FORMAT_XBGR8888 || frame.format == WL_SHM_FORMAT_ABGR8888;
        const bool invert = frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
        for (int y = 0; y < img.height; ++y) {
            const int src = invert ? img.height - 1 - y : y;
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                static_cast<const char*>(map) + static_cast<std::size_t>(src) * frame.stride);
            for (int x = 0; x < img.width; ++x) {
                std::uint32_t p = row[x];
                if (swap) p = (p & 0xff00ff00u) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
                img.pixels[static_cast<std::size_t>(y) * img.width + x] =
                    p | 0xff000000u; // windows are opaque here
            }
        }
        image = std::move(img);
    }
    cleanup();
    wl_buffer_destroy(buffer);
    wl_shm_pool_destroy(pool);
    ::munmap(map, size);
    ::close(fd);
    return image;
}

} // namespace varnhold::wayland
