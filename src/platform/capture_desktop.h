#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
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
    std::optional<std::string> title = std::nullopt;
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
    // Presses and releases the chord plus the C key in the focused window;
    // modifiers the user held are let go for it and pressed again after.
    virtual void sendCopy(CopyKeys keys) = 0;
    // The process owning the highlighted-text selection (X11 PRIMARY).
    virtual std::optional<int> selectionOwnerPid() = 0;
    // The process owning PRIMARY when it took it after the user last came to
    // that application (focus, a click or a key in it); nullopt otherwise.
    // An owner that was clicked or typed into since may have dropped its
    // highlight and still own the old text.
    virtual std::optional<int> freshSelectionOwnerPid() = 0;
    // Whether freshSelectionOwnerPid sees clicks and keys inside the active
    // window. Where it does not, an app that keeps PRIMARY after its
    // highlight was clicked away still looks freshly selected.
    virtual bool seesInputInWindows() { return true; }
    // On-screen windows, front first.
    virtual std::vector<WindowEntry> windowList() = 0;
    // Window `number` alone (nothing that covers it) as PNG bytes, encoded in
    // memory; nullopt when it could not be read or encoded.
    virtual std::optional<std::string> windowPNG(long long number) = 0;
    // What this desktop cannot do for a capture, as one sentence said with a
    // capture that fell short; nullopt when nothing is missing.
    virtual std::optional<std::string> shortfall() { return std::nullopt; }
    // Called with true before a picture that one of our own windows may cover
    // is taken, and with false after; `aside` returns once done. The panel
    // uses it to step off the screen. Backends that never picture the
    // screen around a window ignore it.
    virtual void setOwnWindowsAside(std::function<void(bool aside)> aside) { (void)aside; }
};

// Everything the clipboard's owner offered: each target (format) with its
// bytes, in the owner's order. Empty when nobody owned it.
struct ClipboardSnapshot {
    std::vector<std::pair<std::string, std::string>> targets;
    friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

// The system clipboard, plus the highlighted-text selection.
class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    // Moves on every change of the clipboard's contents.
    virtual long changeCount() = 0;
    // The clipboard's text; nullopt when it has none.
    virtual std::optional<std::string> string() = 0;
    // Every format the clipboard holds now (up to a size cap).
    virtual ClipboardSnapshot snapshot() = 0;
    // Makes us the clipboard's owner with `saved` (an empty one clears it).
    // Taken by value: a clipboard of many megabytes is moved, not copied.
    virtual void restore(ClipboardSnapshot saved) = 0;
    // Text of the PRIMARY selection; nullopt when there is none.
    virtual std::optional<std::string> selectionString() = 0;
};

} // namespace varnhold::platform
