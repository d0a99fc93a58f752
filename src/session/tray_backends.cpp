#include "platform/gnome/gnome_session.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/wayland/session_capture.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_selection.h"
#include "session/session.h"
#include "session/xwayland.h"

namespace varnhold::session {
namespace {

// The tray's Qt runs on X11 or XWayland: its clipboard, with the selections
// read from the X server.
struct XPasteboard {
    x11::X11SelectionReader selections;
    qt::QtPasteboard pasteboard{[this](bool primary) {
                                    return selections.read(
                                        primary ? x11::X11SelectionReader::Which::primary
                                                : x11::X11SelectionReader::Which::clipboard);
                                },
                                [this] { return selections.snapshot(); }};
};

// GNOME Shell, as far as this session has it: on X11 the connection the
// extension's button speaks over, on Wayland the extension itself.
struct Shell {
    gnome::GnomeChoice choice;
    std::filesystem::path home;
    Shell(const Options& o)
        : choice(gnome::connectGnome(o.env, o.home, o.ownIdentity, true)), home(o.home) {}

    void describe(Backend& b) {
        b.shellBus = choice.bus();
        if (choice.note) b.desktopNote = [this] { return gnome::currentNote(choice, home); };
    }
};

struct X11Parts {
    Shell shell;
    x11::X11Desktop desktop;
    x11::X11CaptureDesktop xCapture;
    // The agent scan runs on a worker: a connection of its own there.
    x11::X11Desktop workerDesktop;
    XPasteboard x;
    explicit X11Parts(const Options& o)
        : shell(o), desktop(o.home, o.ownIdentity), xCapture(o.home, o.ownIdentity),
          workerDesktop(o.home, o.ownIdentity) {}
};

struct X11Tray final : private X11Parts, Backend {
    explicit X11Tray(const Options& o)
        : X11Parts(o), Backend(desktop, workerDesktop, xCapture, x.pasteboard) {
        shell.describe(*this);
    }
};

struct WaylandParts {
    Shell shell;
    // Native Wayland windows through the compositor, X11 ones through the X server.
    std::unique_ptr<wayland::SessionCaptureDesktop> session;
    // A desktop of its own for the worker (its own X connection; the
    // compositor's client locks itself).
    wayland::SessionDesktop workerDesktop;
    XPasteboard x;
    explicit WaylandParts(const Options& o)
        : shell(o), session(sessionCapture(o.home, o.ownIdentity, o.diagnostics)),
          workerDesktop(o.home, o.ownIdentity, xWaylandWindows(o.home, o.ownIdentity),
                        session->desktop().sharedClient(), nullptr) {}
    // The compositor's clipboard when it offers data control, else XWayland's.
    platform::Pasteboard& sessionPasteboard() {
        return session->pasteboard() ? *session->pasteboard() : x.pasteboard;
    }
};

// A Wayland session's backend. On GNOME the Shell extension, when it
// answers, serves instead (XWayland alone sees little there); the
// clipboard it restores is put back through XWayland too, since the shell
// restores one type only.
struct WaylandTray final : private WaylandParts, Backend {
    WaylandTray(const Options& o, bool throughShell)
        : WaylandParts(o), Backend(frontOf(static_cast<WaylandParts&>(*this), throughShell),
                                   runningOf(static_cast<WaylandParts&>(*this), throughShell),
                                   captureOf(static_cast<WaylandParts&>(*this), throughShell),
                                   pasteboardOf(static_cast<WaylandParts&>(*this), throughShell)) {
        shell.describe(*this);
        if (auto* g = extension(*this, throughShell)) {
            startLine = "varnhold: GNOME Shell on Wayland: using the Varnhold Shell extension.";
            g->pasteboard.setOwner([this](const platform::ClipboardSnapshot& saved) {
                x.pasteboard.restore(gnome::forX11Owner(saved));
            });
        } else {
            windowsWithheld =
                wayland::kwinWithholdsWindows(session->desktop().capabilities(), o.env);
        }
    }

  private:
    // Backend is built from the parts, which are whole by then; this object
    // is not yet, so what picks them is static and is handed the parts.
    static gnome::GnomeBackend* extension(WaylandParts& p, bool throughShell) {
        return throughShell ? p.shell.choice.backend.get() : nullptr;
    }
    static platform::FrontApplication& frontOf(WaylandParts& p, bool throughShell) {
        if (auto* g = extension(p, throughShell)) return g->desktop;
        return p.session->desktop();
    }
    static platform::RunningApplications& runningOf(WaylandParts& p, bool throughShell) {
        if (auto* g = extension(p, throughShell)) return g->desktop;
        return p.workerDesktop;
    }
    static platform::CaptureDesktop& captureOf(WaylandParts& p, bool throughShell) {
        if (auto* g = extension(p, throughShell)) return g->capture;
        return *p.session;
    }
    static platform::Pasteboard& pasteboardOf(WaylandParts& p, bool throughShell) {
        if (auto* g = extension(p, throughShell)) return g->pasteboard;
        return p.sessionPasteboard();
    }
};

} // namespace

std::unique_ptr<Backend> openX11Backend(const Options& options) {
    return std::make_unique<X11Tray>(options);
}

std::unique_ptr<Backend> openWaylandBackend(const Options& options) {
    return std::make_unique<WaylandTray>(options, false);
}

std::unique_ptr<Backend> openGnomeBackend(const Options& options) {
    return std::make_unique<WaylandTray>(options, true);
}

std::unique_ptr<Backend> openBackend(Kind kind, const Options& options) {
    switch (kind) {
    case Kind::x11:
        return openX11Backend(options);
    case Kind::wayland:
        return openWaylandBackend(options);
    case Kind::gnome:
        return openGnomeBackend(options);
    }
    return openX11Backend(options);
}

} // namespace varnhold::session
