#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/capture_desktop.h"
#include "platform/desktop.h"
#include "platform/environment.h"

namespace varnhold::gnome {
class ShellBus;
}

// Where the backend is picked: the kind of session from the environment,
// then one factory per kind builds what the rest of the program reaches the
// desktop through. Nothing else looks at which backend it got.
namespace varnhold::session {

enum class Kind {
    x11,     // an X11 session (or none): everything through the X server
    wayland, // wlroots, KWin and other compositors: their protocols, XWayland through X11
    gnome,   // GNOME Shell on Wayland: our Shell extension, else as `wayland`
};

// The kind of session the environment describes.
Kind kindOf(const platform::EnvLookup& env);

struct Options {
    std::filesystem::path home;
    std::string ownIdentity;
    platform::EnvLookup env;
    // Gets the line that says what the session offers, and what is missing.
    std::ostream* diagnostics = nullptr;
};

// What a one-shot look at the desktop (--detect) needs.
struct Desktop {
    Desktop(platform::FrontApplication& f, platform::RunningApplications& r)
        : front(f), running(r) {}
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    virtual ~Desktop() = default;

    platform::FrontApplication& front;
    platform::RunningApplications& running;
    // False when the X display (the session's or XWayland's) did not answer
    // although the session needs it.
    bool xConnected = true;
};

// The one-shot desktops, one factory per kind; none fails (a desktop that
// cannot be reached answers "nothing"). Each lives in a module of its own,
// so each links only its own backend.
std::unique_ptr<Desktop> openX11Desktop(const Options& options);
std::unique_ptr<Desktop> openWaylandDesktop(const Options& options);
std::unique_ptr<Desktop> openGnomeDesktop(const Options& options);

// Everything the tray reaches the desktop through. The model's flows run on
// workers: `running` has a connection of its own for them, `capture` and
// `pasteboard` may be called from any thread.
struct Backend {
    Backend(platform::FrontApplication& f, platform::RunningApplications& r,
            platform::CaptureDesktop& c, platform::Pasteboard& p)
        : front(f), running(r), capture(c), pasteboard(p) {}
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    virtual ~Backend() = default;

    platform::FrontApplication& front;
    platform::RunningApplications& running;
    platform::CaptureDesktop& capture;
    platform::Pasteboard& pasteboard;
    // The connection the Shell extension's top-bar button speaks over (GNOME
    // only); null elsewhere.
    gnome::ShellBus* shellBus = nullptr;
    // The panel's note while the Shell extension is wanted and silent (after
    // an install it may say something else); nullopt when none is due.
    std::function<std::optional<std::string>()> desktopNote = [] {
        return std::optional<std::string>();
    };
    // Said once on standard error when the tray starts; empty for none.
    std::string startLine;
    // KWin lists no windows to this executable (its desktop entry names
    // another, or came too late): the installed copy should run instead.
    bool windowsWithheld = false;
};

// The tray's backends, one factory per kind.
std::unique_ptr<Backend> openX11Backend(const Options& options);
std::unique_ptr<Backend> openWaylandBackend(const Options& options);
std::unique_ptr<Backend> openGnomeBackend(const Options& options);
// The factory of `kind`.
std::unique_ptr<Backend> openBackend(Kind kind, const Options& options);

} // namespace varnhold::session
