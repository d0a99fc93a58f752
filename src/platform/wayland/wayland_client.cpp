/*
 * Keeps one connection to the Wayland compositor and carries out window, clipboard, key and
 * screenshot calls on the protocol objects bound to it, under the connection's mutex. connect()
 * asks for the registry, whose callback binds the known globals during a first sync; a second sync
 * brings their initial state. The window lists and the clipboard part share one event sequence,
 * which lets activations and selection changes be put in order. On the way out the clipboard is
 * handed over first, then the dispatcher stops, the proxies are destroyed and the connection
 * closes last.
 */
#include "platform/wayland/wayland_client.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "plasma-window-management-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include "platform/linux/clipboard_keeper.h"
#include "platform/wayland/clipboard_handover.h"
#include "platform/wayland/data_control.h"
#include "platform/wayland/event_sequence.h"
#include "platform/wayland/fake_input.h"
#include "platform/wayland/foreign_toplevels.h"
#include "platform/wayland/outputs.h"
#include "platform/wayland/plasma_windows.h"
#include "platform/wayland/screencopy.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_connection.h"

namespace varnhold::wayland {
namespace {

using Clock = Connection::Clock;

} // namespace

// The registry's globals, each protocol in a type of its own; every call
// holds the connection's mutex.
struct WaylandClient::Impl {
    Connection conn; // first: disconnected after every proxy below is destroyed
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_shm* shm = nullptr;
    Globals globals;
    // Declared before the window lists and the clipboard part because their constructors take
    // references to it.
    EventSequence sequence;
    Outputs outputs;
    ForeignToplevels toplevels{sequence};
    PlasmaWindows plasma{sequence};
    // Tells the clipboard part which window is active at the moment it asks. The key starts at 0
    // and stays so if neither list writes one; plasma is asked last, so its answer stands if both
    // do. The lambda captures this, so an Impl must stay where it was built, as it does behind the
    // unique_ptr.
    DataControl data{conn, sequence.events, [this] {
                         std::uint32_t key = 0;
                         toplevels.active(key);
                         plasma.active(key);
                         return key;
                     }};
    Screencopy screencopy{conn};
    VirtualKeyboard keyboard{conn};
    FakeInput fakeInput;

    ~Impl() {
        // The dispatcher goes first, since its thread could otherwise deliver events to proxies
        // that are being destroyed. Without a display, as after a failed open(), there is no proxy
        // to destroy.
        conn.stopDispatcher();
        if (conn.display()) destroyProxies();
    }

    // libwayland frees a proxy only when it is destroyed, not at disconnect.
    void destroyProxies() {
        toplevels.destroy();
        plasma.destroy();
        data.destroy();
        fakeInput.destroy();
        screencopy.destroy();
        keyboard.destroy();
        outputs.destroy();
        if (shm) wl_shm_destroy(shm);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        // Destroy requests are only queued until a flush, and the connection closes soon after
        // this.
        wl_display_flush(conn.display());
    }

    // Runs once for each global announced, in the first sync of connect() or later if one appears.
    // Apart from outputs, the first global of a kind is kept and further ones are passed over, so
    // a second seat changes nothing.
    static void onGlobal(void* data, wl_registry* reg, std::uint32_t name, const char* iface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        auto bind = [&](const wl_interface* i, std::uint32_t most) {
            // Binding above the offered version is a protocol error, and binding above `most`
            // could bring events this code does not handle. With a most of 3, an offer of 5 binds
            // 3 and an offer of 1 binds 1.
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
            // A session may have several outputs, so each is added, under the name
            // onGlobalRemove() will later give.
            self->outputs.add(reg, name);
        } else if (n == zwlr_foreign_toplevel_manager_v1_interface.name &&
                   !self->toplevels.bound()) {
            self->toplevels.bind(static_cast<zwlr_foreign_toplevel_manager_v1*>(
                bind(&zwlr_foreign_toplevel_manager_v1_interface, 3)));
            self->globals.foreignToplevel = true;
        } else if (n == zwlr_data_control_manager_v1_interface.name && !self->data.dataControl) {
            self->data.dataControl = static_cast<zwlr_data_control_manager_v1*>(
                bind(&zwlr_data_control_manager_v1_interface, 2));
            self->globals.dataControl = true;
            // Judged by the offered version: an offer of 1 gives the clipboard alone, 2 or more
            // the primary selection as well.
            self->globals.primaryControl = version >= 2;
        } else if (n == zwlr_screencopy_manager_v1_interface.name && !self->screencopy.bound()) {
            self->screencopy.bind(static_cast<zwlr_screencopy_manager_v1*>(
                bind(&zwlr_screencopy_manager_v1_interface, 3)));
            self->globals.screencopy = true;
        } else if (n == zwp_virtual_keyboard_manager_v1_interface.name && !self->keyboard.bound()) {
            self->keyboard.bind(static_cast<zwp_virtual_keyboard_manager_v1*>(
                bind(&zwp_virtual_keyboard_manager_v1_interface, 1)));
            self->globals.virtualKeyboard = true;
        } else if (n == org_kde_plasma_window_management_interface.name && !self->plasma.bound()) {
            self->plasma.bind(static_cast<org_kde_plasma_window_management*>(
                bind(&org_kde_plasma_window_management_interface, 16)));
            self->globals.plasmaWindows = true;
        } else if (n == org_kde_kwin_fake_input_interface.name && !self->fakeInput.bound() &&
                   version >= 4) {
            // Keys came with version 4.
            self->fakeInput.bind(
                static_cast<org_kde_kwin_fake_input*>(bind(&org_kde_kwin_fake_input_interface, 4)));
            self->globals.fakeInput = true;
        }
    }
    // The name may belong to any kind of global, so Outputs::remove() has to put up with names it
    // never added.
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        static_cast<Impl*>(data)->outputs.remove(name);
    }
    static const wl_registry_listener kRegistryListener;
};

const wl_registry_listener WaylandClient::Impl::kRegistryListener = {onGlobal, onGlobalRemove};

WaylandClient::WaylandClient() : m(std::make_unique<Impl>()) {}
WaylandClient::~WaylandClient() {
    // The clipboard we own would go empty with our connection.
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> owned;
    {
        // The inner block gives the mutex back before runKeeper(), so that the dispatcher can take
        // it and keep answering paste requests meanwhile.
        std::unique_lock lock(m->conn.mutex());
        // The sync takes in news still on its way, such as another client having taken the
        // clipboard, before owned() is read. If it fails, `owned` stays empty and no keeper is
        // started.
        if (m->data.source && m->conn.sync(lock)) owned = m->data.owned();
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
    if (!m.conn.open()) return nullptr;
    m.registry = wl_display_get_registry(m.conn.display());
    wl_registry_add_listener(m.registry, &Impl::kRegistryListener, &m);
    // Declared after `client`, so an early return unlocks before the client is destroyed. The
    // other order would deadlock, because ~WaylandClient() takes this mutex itself.
    std::unique_lock lock(m.conn.mutex());
    if (!m.conn.sync(lock)) return nullptr;
    // Has to come between the two syncs: the first binds the seat and the data control manager,
    // the second delivers the selections this asks to hear about.
    m.data.listen(m.seat);
    // The toplevels, outputs and selections are announced right after binding.
    if (!m.conn.sync(lock)) return nullptr;
    // Set only after the selections that were already there have come in, which lets them be told
    // from changes made during the connection.
    m.data.connected = true;
    // Comes last and under the lock, so the new thread meets a finished setup.
    if (dispatchThread) m.conn.startDispatcher(lock);
    return client;
}

const Globals& WaylandClient::globals() const {
    return m->globals;
}

bool WaylandClient::alive() {
    return !m->conn.dead();
}

std::vector<Toplevel> WaylandClient::toplevels() {
    std::unique_lock lock(m->conn.mutex());
    // The result is not checked: if the round trip fails, the list is what was last heard.
    m->conn.sync(lock);
    std::vector<Toplevel> out;
    m->toplevels.list(out, m->outputs);
    // Fills the same vector as the line before, so it must append and leave the entries there
    // alone.
    m->plasma.list(out);
    return out;
}

bool WaylandClient::activate(std::uint32_t key) {
    std::unique_lock lock(m->conn.mutex());
    // The key may come from either list. plasma is asked first, and a false from it passes the key
    // on to the other list, which also needs the seat. True at the end means the request went
    // through, not that the window has the focus.
    if (m->plasma.activate(key)) return m->conn.sync(lock);
    if (!m->toplevels.activate(key, m->seat)) return false;
    return m->conn.sync(lock);
}

long WaylandClient::clipboardChanges() {
    std::unique_lock lock(m->conn.mutex());
    m->conn.sync(lock); // what the compositor holds now, not what we last heard
    return m->data.clipboardChanges;
}

std::uint32_t WaylandClient::primaryOwner() {
    std::unique_lock lock(m->conn.mutex());
    m->conn.sync(lock); // what the compositor holds now, not what we last heard
    return m->data.primaryOwner;
}

// One lock covers both values. Fetched in two calls, a new selection could slip in between and
// pair one change's owner with another's moment.
PrimaryChange WaylandClient::primaryChange() {
    std::unique_lock lock(m->conn.mutex());
    m->conn.sync(lock); // what the compositor holds now, not what we last heard
    return {m->data.primaryOwner, m->data.primaryAt};
}

long WaylandClient::primaryChanges() {
    std::unique_lock lock(m->conn.mutex());
    m->conn.sync(lock); // what the compositor holds now, not what we last heard
    return m->data.primaryChanges;
}

std::optional<std::string> WaylandClient::readText(bool primary,
                                                   std::chrono::milliseconds timeout) {
    // Taken before the lock, so time spent waiting for another call counts too: with a timeout of
    // 500 ms and 200 ms of waiting, 300 ms are left for the read.
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m->conn.mutex());
    return m->data.readText(lock, primary, deadline);
}

std::optional<ClipboardContents> WaylandClient::readClipboard(std::size_t limit,
                                                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m->conn.mutex());
    return m->data.readClipboard(lock, limit, deadline);
}

bool WaylandClient::setClipboard(const ClipboardContents& contents) {
    std::unique_lock lock(m->conn.mutex());
    return m->data.setClipboard(lock, contents);
}

bool WaylandClient::pressChord(const std::vector<std::uint32_t>& evdevKeys) {
    std::unique_lock lock(m->conn.mutex());
    // Fake input is used only where no virtual keyboard manager was bound; with neither,
    // keyboard.press() returns false.
    if (!m->keyboard.bound() && m->fakeInput.bound()) { // KWin: keys go through its own input
        m->fakeInput.press(evdevKeys);
        return m->conn.sync(lock);
    }
    if (!m->keyboard.press(lock, m->seat, evdevKeys)) return false;
    return m->conn.sync(lock);
}

// Makes no round trip, so the rectangles are those of the events handled so far.
std::vector<Rect> WaylandClient::outputs() {
    std::unique_lock lock(m->conn.mutex());
    return m->outputs.logical();
}

bool WaylandClient::captureRegion(const Rect& region, std::chrono::milliseconds timeout,
                                  PictureSink& sink) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m->conn.mutex());
    if (!m->screencopy.bound() || !m->shm || region.width <= 0 || region.height <= 0) return false;
    // The region must lie on one output, because a capture request names a single output.
    const auto* output = m->outputs.holding(region);
    if (!output) return false;
    // Screencopy counts from the output's own corner. On an output at (1920, 0), a region at
    // (2000, 100) becomes (80, 100), with its size unchanged.
    const Rect onOutput{region.x - output->rect.x, region.y - output->rect.y, region.width,
                        region.height};
    return m->screencopy.capture(lock, m->shm, output->proxy, onOutput, deadline, sink);
}

} // namespace varnhold::wayland
