#pragma once

#include <optional>
#include <string>

#include "platform/capture_desktop.h"
#include "platform/wayland/wayland_client.h"

namespace varnhold::wayland {

// The clipboard operations the pasteboard needs from the compositor.
class ClipboardPort {
  public:
    virtual ~ClipboardPort() = default;
    virtual long changes() = 0;
    // Every type of the clipboard; nullopt when it is empty or unreadable.
    virtual std::optional<ClipboardContents> read() = 0;
    virtual std::optional<std::string> readText() = 0; // the clipboard's text alone
    virtual std::optional<std::string> readPrimary() = 0;
    virtual bool set(const ClipboardContents& contents) = 0; // empty: no clipboard
};

// The clipboard through data control: a snapshot holds every type the
// owner offered (an image, rich text) as it was read, so that putting it
// back restores the clipboard as the user had it.
class DataControlPasteboard final : public platform::Pasteboard {
  public:
    explicit DataControlPasteboard(ClipboardPort& port) : m_port(port) {}

    long changeCount() override;
    std::optional<std::string> string() override;
    platform::ClipboardSnapshot snapshot() override;
    // Served back under the same mime types.
    void restore(platform::ClipboardSnapshot saved) override;
    std::optional<std::string> selectionString() override;

  private:
    ClipboardPort& m_port;
};

} // namespace varnhold::wayland
