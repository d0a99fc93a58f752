#pragma once

#include <string>

#include "platform/capture_desktop.h"
#include "platform/desktop.h"
#include "platform/gnome/shell_api.h"

namespace varnhold::gnome {

// The application behind a window the shell described: a window of our own
// process (`ownPid`) is `ownIdentity`; else the Flatpak id, the shell's
// desktop entry id, the GTK application id, the WM_CLASS class, in that
// order. Empty identity when the shell knew none of them.
platform::RunningApp identityOf(const ShellWindow& window, int ownPid,
                                const std::string& ownIdentity);

// The front and running applications of a GNOME Shell session, through the
// companion's extension. Every answer is "nothing" when the extension does
// not answer.
class GnomeDesktop final : public platform::FrontApplication, public platform::RunningApplications {
  public:
    GnomeDesktop(ShellApi& shell, std::string ownIdentity, int ownPid);
    std::optional<platform::RunningApp> frontmost() override;
    // One entry per process of the apps the shell tracks as running, under
    // the desktop entry id it matched them to.
    std::vector<platform::RunningApp> running() override;

  private:
    ShellApi& m_shell;
    std::string m_ownIdentity;
    int m_ownPid;
};

// Capture operations through the extension: activation and the copy chord
// inside the shell, window pictures by the shell's own screenshot.
class GnomeCaptureDesktop final : public platform::CaptureDesktop {
  public:
    GnomeCaptureDesktop(ShellApi& shell, std::string ownIdentity, int ownPid);
    std::optional<platform::RunningApp> firstRunning(const std::string& identity) override;
    void activate(const platform::RunningApp& app) override;
    std::optional<int> frontmostPid() override;
    bool trusted() override;
    void sendCopy(platform::CopyKeys keys) override;
    std::optional<int> selectionOwnerPid() override;
    // The shell gives PRIMARY to the window focused when it changed hands;
    // it is fresh when that happened after the app last came into focus.
    std::optional<int> freshSelectionOwnerPid() override;
    // Window numbers are the shell's window ids; minimised windows and those
    // that are not normal application windows are not on layer 0.
    std::vector<platform::WindowEntry> windowList() override;
    // Taken by the shell's own screenshot, which brings the window forward.
    std::optional<std::string> windowPNG(long long number) override;

  private:
    ShellApi& m_shell;
    std::string m_ownIdentity;
    int m_ownPid;
};

// The clipboard and PRIMARY as the shell sees them (every Wayland and
// XWayland client alike). The change count is the shell's own counter of
// clipboard owner changes; -1 when the extension does not answer.
class GnomePasteboard final : public platform::Pasteboard {
  public:
    explicit GnomePasteboard(ShellApi& shell) : m_shell(shell) {}
    long changeCount() override;
    std::optional<std::string> string() override;
    // The text under each of the clipboard's text types. Only text: the
    // shell's clipboard puts back a single format, and through it other
    // formats cannot be offered again as they were.
    platform::ClipboardSnapshot snapshot() override;
    // The shell cannot drop an owner: an empty snapshot leaves empty text.
    void restore(const platform::ClipboardSnapshot& saved) override;
    std::optional<std::string> selectionString() override;

  private:
    ShellApi& m_shell;
};

} // namespace varnhold::gnome
