#pragma once

#include <deque>
#include <mutex>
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
    virtual std::optional<std::string> readPrimary() = 0;
    virtual bool set(const ClipboardContents& contents) = 0; // empty: no clipboard
};

// The clipboard through data control. A capture reads the clipboard before
// its copy and puts that text back afterwards; this keeps what was read
// whole, every type, so that putting the text back restores the clipboard as
// the user had it (an image, rich text) and not only its plain text.
class DataControlPasteboard final : public platform::Pasteboard {
public:
    explicit DataControlPasteboard(ClipboardPort& port) : m_port(port) {}

    long changeCount() override;
    std::optional<std::string> string() override;
    // Back to what the clipboard held before the latest change when that had
    // no text (the text path has nothing to put back then), else empty.
    void clearContents() override;
    // The whole earlier clipboard when it had this text, else the text alone.
    void setString(const std::string& text) override;
    std::optional<std::string> selectionString() override;

    // Plain text in the types Wayland and X11 clients ask for.
    static ClipboardContents textContents(const std::string& text);

private:
    struct Seen {
        long generation;
        ClipboardContents contents;
    };
    std::mutex m_mutex;
    ClipboardPort& m_port;
    std::deque<Seen> m_seen; // the last few clipboards read, oldest first
};

} // namespace varnhold::wayland
