/*
 * Reads the clipboard and the primary selection, and owns the clipboard when asked to. The
 * listeners at the end keep the state: new offers collect their types, selection events switch the
 * current offer, and source events hand out our own bytes. A read syncs first, then picks types
 * from the current offer and pulls their bytes through a pipe with the connection's lock released,
 * so that other threads can use the connection meanwhile. While `source` is set, clipboard reads
 * come straight from `sourceData`.
 */
#include "platform/wayland/data_control.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace varnhold::wayland {
namespace {

using Clock = Connection::Clock;

// Text types in the order we ask for them; the first is what Wayland apps
// offer, the X11 names come from XWayland clients.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};

// X11 selection machinery that XWayland lists among the types; not content.
bool isPseudoType(const std::string& mime) {
    return mime == "TARGETS" || mime == "MULTIPLE" || mime == "TIMESTAMP" ||
           mime == "SAVE_TARGETS" || mime == "DELETE";
}

// Runs on a detached thread. Taking the shared pointer by value keeps the bytes alive even if the
// clipboard is replaced during the transfer.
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
        // Only end of file counts as success; after a timeout or an error the bytes read so far
        // are discarded, so callers never get part of a value.
        if (n == 0) {
            ::close(fd);
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after appending, so `out` can exceed the limit by at most one buffer of 65,536
        // bytes before reading stops. Exactly `limit` bytes is still accepted.
        if (out.size() > limit) {
            if (over) *over = true;
            break;
        }
    }
    ::close(fd);
    return std::nullopt;
}

} // namespace

std::optional<std::string> ClipboardContents::text() const {
    // The type list is the outer loop, so its preference decides and not the order of the items:
    // with "STRING" stored before "UTF8_STRING", the latter is returned.
    for (const char* type : kTextTypes)
        for (const auto& [mime, bytes] : items)
            if (mime == type) return bytes;
    return std::nullopt;
}

void DataControl::listen(wl_seat* seat) {
    // Without a manager or seat `dataDevice` stays null, and setClipboard then returns false.
    if (!dataControl || !seat) return;
    dataDevice = zwlr_data_control_manager_v1_get_data_device(dataControl, seat);
    zwlr_data_control_device_v1_add_listener(dataDevice, &kDeviceListener, this);
}

// libwayland frees a proxy only when it is destroyed, not at disconnect.
void DataControl::destroy() {
    // The map's keys are the proxies to destroy, so this must come before the clear. Each pointer
    // below is nulled after use, and a second call finds nothing left to destroy.
    for (auto& [proxy, offer] : offers)
        zwlr_data_control_offer_v1_destroy(proxy);
    offers.clear();
    clipboardOffer = primaryOffer = nullptr;
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    if (dataDevice) zwlr_data_control_device_v1_destroy(dataDevice);
    dataDevice = nullptr;
    if (dataControl) zwlr_data_control_manager_v1_destroy(dataControl);
    dataControl = nullptr;
}

void DataControl::dropOffer(zwlr_data_control_offer_v1* offer) {
    // One offer could stand for both selections, so it is kept while either still points to it.
    // Callers must therefore replace the selection's pointer before calling this.
    if (!offer || offer == clipboardOffer || offer == primaryOffer) return;
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
}

int DataControl::receive(zwlr_data_control_offer_v1* offer, const std::string& mime) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    zwlr_data_control_offer_v1_receive(offer, mime.c_str(), fds[1]);
    // The flush sends the request out before the caller starts waiting on the pipe. Our write end
    // is closed next: a copy left open here would keep the reader from ever seeing end of file.
    wl_display_flush(conn.display());
    ::close(fds[1]);
    return fds[0];
}

std::optional<std::string> DataControl::readText(std::unique_lock<std::mutex>& lock, bool primary,
                                                 Clock::time_point deadline) {
    conn.sync(lock);          // what the compositor holds now, not what we last heard
    if (!primary && source) { // our own clipboard: no round trip through ourselves
        for (const char* type : kTextTypes)
            if (auto it = sourceData.find(type); it != sourceData.end()) return *it->second;
        // Our own clipboard holds no text, for example only an image; there is no point in looking
        // at offers.
        return std::nullopt;
    }
    auto* offer = primary ? primaryOffer : clipboardOffer;
    if (!offer) return std::nullopt;
    const auto& types = offers.at(offer)->types;
    for (const char* type : kTextTypes) {
        if (std::find(types.begin(), types.end(), type) == types.end()) continue;
        const int fd = receive(offer, type);
        if (fd < 0) return std::nullopt;
        // The lock is not taken again on this path, so the caller gets it back released after a
        // pipe read. `types` refers into the offer, which may go away from here on, and is not
        // used after this.
        lock.unlock();
        return readPipe(fd, 64u << 20, deadline);
    }
    return std::nullopt;
}

std::optional<ClipboardContents> DataControl::readClipboard(std::unique_lock<std::mutex>& lock,
                                                            std::size_t limit,
                                                            Clock::time_point deadline) {
    conn.sync(lock); // what the compositor holds now, not what we last heard
    ClipboardContents out;
    if (source) {
        // Goes by `sourceTypes` because the map is sorted by name and would lose the order in
        // which the types were offered.
        for (const auto& mime : sourceTypes)
            out.items.emplace_back(mime, *sourceData.at(mime));
        return out.items.empty() ? std::nullopt : std::optional(out);
    }
    auto* offer = clipboardOffer;
    if (!offer) return std::nullopt;
    // A copy, because the offer and its list may be destroyed by an event while the lock is
    // released below.
    const std::vector<std::string> types = offers.at(offer)->types;
    std::size_t total = 0;
    for (const auto& mime : types) {
        if (isPseudoType(mime)) continue;
        // A type listed twice is fetched only once.
        if (std::any_of(out.items.begin(), out.items.end(),
                        [&](const auto& i) { return i.first == mime; }))
            continue;
        if (clipboardOffer != offer) return std::nullopt; // changed while we read
        const int fd = receive(offer, mime);
        if (fd < 0) return std::nullopt;
        lock.unlock();
        bool over = false;
        // Each type may use only what the earlier ones left. With a limit of 100 and 70 bytes
        // kept, 30 remain: a 40-byte type is skipped, while a later one of 30 still fits. The min
        // keeps the unsigned subtraction from wrapping.
        auto bytes = readPipe(fd, limit - std::min(limit, total), deadline, &over);
        lock.lock();
        if (!bytes && over) continue; // too big to keep: the other types still are
        // A timeout or read error gives up the whole snapshot, so that a clipboard with types
        // missing for that reason is not taken for a complete one.
        if (!bytes) return std::nullopt;
        total += bytes->size();
        out.items.emplace_back(mime, std::move(*bytes));
    }
    // Catches a change during the last read, which the check inside the loop comes too early to
    // see.
    if (clipboardOffer != offer || out.items.empty()) return std::nullopt;
    return out;
}

bool DataControl::setClipboard(std::unique_lock<std::mutex>& lock,
                               const ClipboardContents& contents) {
    if (!dataControl || !dataDevice) return false;
    // The old data must go before the new is filled in, or the duplicate check below would keep
    // old bytes for a type present in both.
    if (source) {
        zwlr_data_control_source_v1_destroy(source);
        source = nullptr;
        sourceData.clear();
        sourceTypes.clear();
    }
    if (contents.items.empty()) {
        // A null source empties the clipboard.
        zwlr_data_control_device_v1_set_selection(dataDevice, nullptr);
        return conn.sync(lock);
    }
    source = zwlr_data_control_manager_v1_create_data_source(dataControl);
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
    for (const auto& [mime, bytes] : contents.items) {
        // The first bytes given for a type win, and the type is offered once.
        if (sourceData.count(mime)) continue;
        sourceData.emplace(mime, std::make_shared<const std::string>(bytes));
        sourceTypes.push_back(mime);
        zwlr_data_control_source_v1_offer(source, mime.c_str());
    }
    // The protocol forbids offering further types once a source has been set as the selection, so
    // this follows the loop.
    zwlr_data_control_device_v1_set_selection(dataDevice, source);
    return conn.sync(lock);
}

// Shares the bytes instead of copying them; they stay valid for the caller after the clipboard
// changes hands.
std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> DataControl::owned() const {
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> out;
    if (source)
        for (const auto& mime : sourceTypes)
            out.emplace_back(mime, sourceData.at(mime));
    return out;
}

const zwlr_data_control_offer_v1_listener DataControl::kOfferListener = {
    [](void* data, zwlr_data_control_offer_v1*, const char* mime) {
        if (mime) static_cast<Offer*>(data)->types.emplace_back(mime);
    },
};

const zwlr_data_control_device_v1_listener DataControl::kDeviceListener = {
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
        auto* self = static_cast<DataControl*>(data);
        auto offer = std::make_unique<Offer>();
        offer->proxy = proxy;
        // The offer's types arrive as events right after it is announced, so the listener is
        // attached at once. The Offer lives on the heap, so the address given here stays the same
        // when its pointer moves into the map.
        zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, offer.get());
        self->offers.emplace(proxy, std::move(offer));
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControl*>(data);
        // Exchanged first, since dropOffer keeps an offer that is still current. A null offer
        // means the clipboard was emptied, and that counts as a change too.
        auto* old = std::exchange(self->clipboardOffer, offer);
        self->dropOffer(old);
        ++self->clipboardChanges;
    },
    [](void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<DataControl*>(data);
        zwlr_data_control_device_v1_destroy(device);
        // The device is finished for good here; setClipboard returns false from now on unless
        // listen is called again.
        self->dataDevice = nullptr;
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<DataControl*>(data);
        auto* old = std::exchange(self->primaryOffer, offer);
        self->dropOffer(old);
        ++self->primaryChanges;
        // Events come in the compositor's order: the activated state seen
        // now is the focus at the time of the change.
        self->primaryOwner = 0;
        // Takes the next number of the counter shared with activations: if it stood at 7, this
        // change becomes 8. Changes before `connected` is set, and emptied selections, get 0 and
        // use up no number.
        self->primaryAt = offer && self->connected ? ++self->events : 0;
        if (!offer) return; // emptied: nobody owns it
        self->primaryOwner = self->activeToplevel();
    },
};

const zwlr_data_control_source_v1_listener DataControl::kSourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
        auto* self = static_cast<DataControl*>(data);
        // A null type is looked up as an empty name; a type we do not hold gets its pipe closed,
        // which the reader sees as empty data.
        auto it = self->sourceData.find(mime ? mime : "");
        if (it == self->sourceData.end()) {
            ::close(fd);
            return;
        }
        // A slow reader must not hold up our event handling.
        std::thread(writeAllAndClose, fd, it->second).detach();
    },
    [](void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<DataControl*>(data);
        zwlr_data_control_source_v1_destroy(source);
        // The cancelled source is destroyed in either case, but the bytes are cleared only if it
        // is still the current one, so that a newer clipboard keeps its data.
        if (self->source == source) {
            self->source = nullptr;
            self->sourceData.clear();
            self->sourceTypes.clear();
        }
    },
};

} // namespace varnhold::wayland
