#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/wayland/wayland_client.h"
#include "platform/wayland/wayland_connection.h"

struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1_listener;
struct zwlr_data_control_device_v1_listener;
struct zwlr_data_control_source_v1_listener;

namespace varnhold::wayland {

// The clipboard and the primary selection through wlroots' data control
// (zwlr_data_control_manager_v1): what they offer, reading them, and the
// clipboard we own, served from memory. Used under the connection's mutex.
struct DataControl {
    // `events` numbers the primary changes among the activations; `active`
    // names the window active at a change (0: none).
    DataControl(Connection& connection, std::uint64_t& events,
                std::function<std::uint32_t()> active)
        : conn(connection), events(events), activeToplevel(std::move(active)) {}

    // Listens on the seat's data device, once the manager is bound.
    void listen(wl_seat* seat);
    void destroy();

    std::optional<std::string> readText(std::unique_lock<std::mutex>& lock, bool primary,
                                        Connection::Clock::time_point deadline);
    std::optional<ClipboardContents> readClipboard(std::unique_lock<std::mutex>& lock,
                                                   std::size_t limit,
                                                   Connection::Clock::time_point deadline);
    bool setClipboard(std::unique_lock<std::mutex>& lock, const ClipboardContents& contents);
    // What the clipboard we own holds, type by type; empty when we own none.
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> owned() const;

    Connection& conn;
    std::uint64_t& events; // activations and primary changes, in the compositor's order
    std::function<std::uint32_t()> activeToplevel;

    zwlr_data_control_manager_v1* dataControl = nullptr;
    zwlr_data_control_device_v1* dataDevice = nullptr;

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
    bool connected = false; // what came before was there when we connected

    // The clipboard we own, served from memory.
    zwlr_data_control_source_v1* source = nullptr;
    std::map<std::string, std::shared_ptr<const std::string>> sourceData;
    std::vector<std::string> sourceTypes; // in the order offered

    static const zwlr_data_control_offer_v1_listener kOfferListener;
    static const zwlr_data_control_device_v1_listener kDeviceListener;
    static const zwlr_data_control_source_v1_listener kSourceListener;

    void dropOffer(zwlr_data_control_offer_v1* offer);
    // Asks the offer for one type; the caller reads the returned fd.
    int receive(zwlr_data_control_offer_v1* offer, const std::string& mime);
};

} // namespace varnhold::wayland
