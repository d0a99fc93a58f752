#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/missing_tool.h"

namespace varnhold::testing {

// A private headless Wayland compositor with its own runtime directory,
// stopped with everything it started when the object goes away.
//   sway: WLR_BACKENDS=headless, pixman renderer; it refuses to run as
//         root, so under root it runs as `nobody` in a runtime directory
//         that user owns.
//   kwin: --virtual on a session bus of its own, from a copy of the binary
//         without its file capability (exec refuses it in a container),
//         still named kwin_wayland; `authorised` programs get a desktop
//         entry that lists KWin's restricted interfaces (or, without
//         `entryKeys`, an entry that lists none, as an unprepared install);
//         a menu file as Plasma has one lets KWin 6 find these entries, and
//         those added while it runs.
//   phoc: a further wlroots compositor (headless, pixman), whose toplevels
//         carry no pid and which has no IPC; its clients see a session bus of
//         their own where no GNOME Shell runs, and XDG_CURRENT_DESKTOP as
//         Phosh sets it.
class WaylandSession {
  public:
    enum class Compositor { sway, kwin, phoc };
    explicit WaylandSession(Compositor which, const std::vector<std::string>& authorised = {},
                            bool entryKeys = true);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // False when the compositor could not be started; `whyNot` says why.
    bool ok() const { return m_ok; }
    const std::string& whyNot() const { return m_whyNot; }
    // The package of the tool that is not installed; empty when none is missing.
    const std::string& missingPackage() const { return m_missing; }

    // What a client needs to reach this compositor (and nothing of ours: no DISPLAY).
    std::map<std::string, std::optional<std::string>> env() const;
    // Sets env() in this process, so that in-process clients connect here.
    void enter() const;

    // Whether the compositor serves pictures of single windows. KWin does it
    // from its screenshot effect, which needs OpenGL compositing: KWin 6's
    // virtual output without a GPU render node composites with QPainter and
    // has no ScreenShot2 service at all (KWin 5.27's has one).
    bool windowShots();

    // The X display of the compositor's XWayland; empty when it has none.
    std::string xDisplay();
    // The X authority file its clients need (KWin); empty when none is needed.
    const std::string& xAuthority() const { return m_xAuthority; }

    // Starts a program as a client of this compositor; returns its pid. Its
    // standard output goes to `out` when given.
    int launch(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extraEnv = {},
               const std::filesystem::path& out = {});

  private:
    void startSway();
    void startKwin(const std::vector<std::string>& authorised);
    void startPhoc();
    bool startBus();
    bool haveTools(const std::vector<Need>& needs);
    // Starts the compositor; true once `up` says so within `seconds`, false
    // when that time passed or it ended.
    bool startCompositor(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, double seconds,
                         const std::function<bool()>& up, std::function<bool()> beforeExec = {});
    Compositor m_which;
    bool m_ok = false;
    std::string m_whyNot, m_missing;
    std::filesystem::path m_root, m_runtime;
    bool m_entryKeys = true;
    std::string m_socket, m_ipc, m_bus, m_xDisplay, m_xAuthority;
    std::optional<bool> m_windowShots;
    unsigned m_uid = 0, m_gid = 0; // the compositor's user
    std::vector<int> m_pids;       // clients first, the compositor last
    int m_compositor = -1;
};

} // namespace varnhold::testing
