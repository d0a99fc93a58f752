#pragma once

#include <functional>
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
    // Makes us the clipboard's owner with every type of a snapshot. The
    // shell's own clipboard holds one type only; an X11 owner on XWayland
    // offers all of them to every client, native ones too.
    using Owner = std::function<void(const platform::ClipboardSnapshot&)>;
    explicit GnomePasteboard(ShellApi& shell) : m_shell(shell) {}
    void setOwner(Owner owner) { m_owner = std::move(owner); }
    // What a snapshot holds at most, all types together.
    static constexpr std::size_t kSnapshotBytes = 32u << 20;
    long changeCount() override;
    std::optional<std::string> string() override;
    // Every type the clipboard offers, with its bytes.
    platform::ClipboardSnapshot snapshot() override;
    // Through the owner when there is one; else the shell puts back the
    // text alone. An empty snapshot leaves empty text (the shell cannot drop
    // an owner).
    void restore(platform::ClipboardSnapshot saved) override;
    std::optional<std::string> selectionString() override;

  private:
    ShellApi& m_shell;
    Owner m_owner;
};

// A snapshot of what a native client offered, as an X11 owner serves it:
// its UTF-8 text also under UTF8_STRING, the name X11 clients ask for.
platform::ClipboardSnapshot forX11Owner(platform::ClipboardSnapshot saved);

} // namespace varnhold::gnome
