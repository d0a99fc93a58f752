#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnhold::gnome {

// One window as the companion's GNOME Shell extension describes it. Text
// the shell did not know is empty.
struct ShellWindow {
    unsigned long long id = 0; // mutter's window id, stable while the window lives
    std::string appId;         // desktop entry id from the shell's window tracker
    std::string appName;
    std::string wmClass, wmClassInstance;
    std::string gtkApplicationId;
    std::string sandboxedAppId; // Flatpak id
    int pid = 0;                // 0 when unknown
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool isX11 = false;
    bool normal = true;
    bool minimized = false;
    friend bool operator==(const ShellWindow&, const ShellWindow&) = default;
};

struct ShellApp {
    std::string id, name;
    std::vector<int> pids;
    friend bool operator==(const ShellApp&, const ShellApp&) = default;
};

struct ShellSelection {
    std::optional<std::string> text; // nullopt when nothing textual is on offer
    std::vector<std::string> mimeTypes;
};

// What the extension answered to the last question.
enum class ShellReach {
    answered,
    absent,  // nothing owns the extension's bus name: not installed, not enabled or not loaded yet
    refused, // the extension runs but does not take this program for the companion
    failed,  // no session bus, a time-out or a malformed reply
};

// The extension's bus interface. Every call blocks for at most a few
// seconds; on failure it returns nothing and `lastReach()` says why. Any
// thread may call.
class ShellApi {
  public:
    virtual ~ShellApi() = default;
    virtual std::optional<ShellWindow> focusedWindow() = 0; // nullopt also when no window has focus
    virtual std::vector<ShellWindow> windows() = 0;         // front first
    virtual std::vector<ShellApp> runningApps() = 0;
    virtual std::optional<ShellSelection> readSelection(bool primary) = 0;
    virtual std::optional<unsigned> clipboardSerial() = 0;
    // The process that last took PRIMARY (the focused one at that moment).
    virtual std::optional<int> primaryOwnerPid() = 0;
    // The same, only when it took PRIMARY after it last came into focus.
    virtual std::optional<int> freshPrimaryOwnerPid() = 0;
    virtual bool setClipboard(const std::string& text) = 0;
    // Every type the clipboard offers with its bytes, up to `maxBytes` in
    // all; nullopt also from an extension that predates it.
    virtual std::optional<std::vector<std::pair<std::string, std::string>>>
    readClipboard(std::size_t maxBytes) = 0;
    // Brings the window forward; whether it holds the focus within 0.7 s.
    virtual bool activate(unsigned long long window) = 0;
    virtual bool sendCopy(bool withShift) = 0;
    // The window's picture as PNG bytes (it is brought forward first).
    virtual std::optional<std::string> screenshotWindow(unsigned long long window) = 0;
    virtual ShellReach lastReach() const = 0;
};

} // namespace varnhold::gnome
