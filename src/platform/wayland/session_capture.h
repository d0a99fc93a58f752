#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "platform/capture_desktop.h"
#include "platform/wayland/session_desktop.h"

namespace varnhold::wayland {

// Capture operations in a Wayland session: native windows (and XWayland
// ones, which the compositor shows and activates alike) through the
// compositor's protocols, each operation through the X11 path when the
// compositor does not offer what it needs. Any thread may call.
class SessionCaptureDesktop final : public platform::CaptureDesktop {
  public:
    // Connects with an event thread of its own; `xWindows` and `xCapture` are
    // the X server's half (XWayland), handed in; `diagnostics`, when given,
    // gets the line that says what this session offers.
    SessionCaptureDesktop(std::filesystem::path home, std::string ownIdentity,
                          std::unique_ptr<XWindows> xWindows,
                          std::unique_ptr<platform::CaptureDesktop> xCapture,
                          std::ostream* diagnostics);
    ~SessionCaptureDesktop() override;

    // The front and running applications over the same connection.
    SessionDesktop& desktop();
    // The clipboard and primary selection through the compositor; null when
    // it offers no data control (the X11 clipboard serves then).
    platform::Pasteboard* pasteboard();
    // Called with true before a picture of the screen that one of our
    // windows may cover is taken, and with false after (the X11 path too).
    void setOwnWindowsAside(std::function<void(bool aside)> aside) override;

    std::optional<platform::RunningApp> firstRunning(const std::string& identity) override;
    void activate(const platform::RunningApp& app) override;
    std::optional<int> frontmostPid() override;
    bool trusted() override;
    void sendCopy(platform::CopyKeys keys) override;
    std::optional<int> selectionOwnerPid() override;
    // Without an owner pid on Wayland the selection belongs to the window
    // active when it changed; fresh when no window of that process became
    // active after. Clicks and keys inside an active window are not seen.
    std::optional<int> freshSelectionOwnerPid() override;
    bool seesInputInWindows() override;
    std::vector<platform::WindowEntry> windowList() override;
    std::optional<std::string> windowPNG(long long number) override;
    std::optional<std::string> shortfall() override;

    // Window numbers from here up are the compositor's toplevels, below it X windows.
    static constexpr long long kToplevelNumbers = 1LL << 40;

    // Process numbers from here up stand for an application whose windows
    // the compositor lists without their process (wlroots' foreign
    // toplevels): above any Linux pid, so never a real process.
    static constexpr int kStandInPids = 1 << 30;

    // `windows` each with a process: the one the compositor told, else the
    // stand-in of the window's application, from `standIns` (application →
    // number), where a new application gets the next one.
    static std::vector<SessionWindow> withOwners(std::vector<SessionWindow> windows,
                                                 std::map<std::string, int>& standIns);
    // The window of `pid` a capture works with: a shown one before a
    // minimised one, then the one active most recently; null when none.
    static const SessionWindow* windowOf(int pid, const std::vector<SessionWindow>& windows);
    // The running application `identity` as a capture targets it, with the
    // process of its window that windowOf would pick; nullopt when no window
    // of it is listed. `windows` come from withOwners.
    static std::optional<platform::RunningApp> runningOf(const std::string& identity,
                                                         const std::vector<SessionWindow>& windows);

    // The process of `change`'s owner among `windows` when no window of it
    // was activated after the change; nullopt otherwise.
    static std::optional<int> freshOwner(const PrimaryChange& change,
                                         const std::vector<SessionWindow>& windows);

    // PNG of a raw picture as KWin sends it: rows `stride` bytes apart in
    // QImage's `format` (by number), written band by band with alpha only
    // where the format has it; nullopt for a format Qt does not know.
    static std::optional<std::string> pngOfRaw(const unsigned char* data, int width, int height,
                                               int stride, int format);

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::wayland
