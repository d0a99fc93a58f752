#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace varnhold::platform {

// One on-screen window as the window list reports it; a field the system
// did not give is empty.
struct WindowEntry {
    std::optional<long long> ownerPid;
    std::optional<long long> layer; // 0 for a normal application window
    std::optional<double> width;
    std::optional<double> height;
    std::optional<long long> number; // system-wide window id
    friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// Which chord copies the selection of the front window.
enum class CopyKeys { Control, ControlShift };

// What a capture needs from the desktop besides the clipboard.
class CaptureDesktop {
public:
    virtual ~CaptureDesktop() = default;
    // The first running application with this identity.
    virtual std::optional<RunningApp> firstRunning(const std::string& identity) = 0;
    // Asks the window manager to bring the application's top window forward.
    virtual void activate(const RunningApp& app) = 0;
    // The process of the active window; nullopt when there is none.
    virtual std::optional<int> frontmostPid() = 0;
    // Whether keystrokes can be sent to other applications.
    virtual bool trusted() = 0;
    // Presses and releases the chord plus the C key in the focused window.
    virtual void sendCopy(CopyKeys keys) = 0;
    // The process owning the highlighted-text selection (X11 PRIMARY).
    virtual std::optional<int> selectionOwnerPid() = 0;
    // On-screen windows, front first.
    virtual std::vector<WindowEntry> windowList() = 0;
    // Writes window `number` as PNG to a new file at `path`; false when it
    // could not be done at all.
    virtual bool writeWindowPNG(long long number, const std::filesystem::path& path) = 0;
};

// The system clipboard as plain text, plus the highlighted-text selection.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Moves on every change of the clipboard's contents.
    virtual long changeCount() = 0;
    virtual std::optional<std::string> string() = 0;
    virtual void clearContents() = 0;
    virtual void setString(const std::string& text) = 0;
    // Text of the PRIMARY selection; nullopt when there is none.
    virtual std::optional<std::string> selectionString() = 0;
};

} // namespace varnhold::platform
