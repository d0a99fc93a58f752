#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace varnhold::testing {

// A headless GNOME Shell (Wayland, with XWayland) for one test user: a
// private system bus with a login1 stand-in, a session bus, a HOME and a
// runtime directory of its own. Everything it started is stopped when the
// object goes away. The shell can be stopped and started again, as at a new
// login, with the same user settings. Its one screen is width x height.
class GnomeShellSession {
  public:
    explicit GnomeShellSession(int width = 1280, int height = 800);
    ~GnomeShellSession();
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    // False when the buses or the stand-in could not be started; `whyNot` says why.
    bool ok() const { return m_ok; }
    const std::string& whyNot() const { return m_whyNot; }
    // The package of the tool that is not installed; empty when none is missing.
    const std::string& missingPackage() const { return m_missing; }

    // Starts the shell and waits until it runs with XWayland and has left
    // the overview it starts in; false (and `whyNot`) when it does not.
    bool startShell();
    void stopShell();
    // What the shell printed so far (for failure messages).
    std::string shellLog() const;

    // The environment of a program in this session, as a login would give it.
    std::map<std::string, std::string> env() const;
    std::map<std::string, std::optional<std::string>> runEnv() const;
    // env() as the product reads an environment.
    platform::EnvLookup lookup() const;
    const std::filesystem::path& home() const { return m_home; }
    const std::filesystem::path& runtimeDir() const { return m_runtime; }
    const std::string& x11Display() const { return m_x11Display; }

    // Runs a program to its end / in the background in this session.
    ProcessResult run(const std::vector<std::string>& argv) const;
    PipedProcess& launch(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extraEnv = {});

    // Key chords as from the user's own keyboard (mutter's remote desktop).
    bool press(const std::vector<std::string>& steps) const;
    // A left click at that point of the screen, as from the user's own mouse.
    bool click(int x, int y) const;
    // Whether a name has an owner on the session bus.
    bool nameOwned(const std::string& name) const;
    // The extension's top-bar button (x, y, width, height); nullopt while hidden.
    std::optional<std::vector<int>> topBarButton() const;
    // Sets org.gnome.shell keys as the user's own settings (gsettings).
    bool setShellSetting(const std::string& key, const std::string& value) const;
    std::string shellSetting(const std::string& key) const;

  private:
    // `stalled`: the shell never said it had started.
    bool startShellOnce(bool& stalled);
    std::string sessionBusAddress() const { return m_sessionAddress; }
    bool leaveOverview();

    int m_width, m_height;
    bool m_ok = false;
    std::string m_whyNot, m_missing;
    TempDir m_root;
    std::filesystem::path m_home, m_runtime, m_shellLogPath;
    std::string m_systemAddress, m_sessionAddress, m_waylandDisplay, m_x11Display, m_xauthority;
    std::unique_ptr<PipedProcess> m_systemBus, m_login1, m_sessionBus, m_shell;
    std::vector<std::unique_ptr<PipedProcess>> m_children;
};

// Installs the companion's extension for this session's user, as the
// installer does, naming `companion` as the program it answers, and puts it
// on the shell's enabled list. It loads at the shell's next start.
::testing::AssertionResult installExtension(GnomeShellSession& session,
                                            const std::filesystem::path& companion);
// Starts the shell and waits until the extension is up on the session bus.
::testing::AssertionResult startShellWithExtension(GnomeShellSession& session);

// The system python with GObject introspection (a pyenv python may lack it).
inline constexpr const char* kSystemPython = "/usr/bin/python3";

} // namespace varnhold::testing
