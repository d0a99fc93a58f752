#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/capture_desktop.h"
#include "platform/x11/x11_desktop.h"

namespace varnhold::x11 {

// Capture operations on an X11 session: activation through the window
// manager, keys through XTest, window images through Composite when a
// compositing manager runs (else straight from the server). Owns its display
// connections; calls are serialised, so any one thread at a time may use it.
class X11CaptureDesktop final : public platform::CaptureDesktop {
  public:
    X11CaptureDesktop(std::filesystem::path home, std::string ownIdentity);
    ~X11CaptureDesktop() override;

    // Called with true before a window of ours that covers the one being
    // shot is read, and with false after; it returns once done. The panel
    // uses it to step off the screen.
    void setOwnWindowsAside(std::function<void(bool aside)> aside) override;
    // zlib level for the PNG (0–9, -1 for libpng's default).
    void setPngLevel(int level);

    std::optional<platform::RunningApp> firstRunning(const std::string& identity) override;
    void activate(const platform::RunningApp& app) override;
    std::optional<int> frontmostPid() override;
    bool trusted() override;
    void sendCopy(platform::CopyKeys keys) override;
    std::optional<int> selectionOwnerPid() override;
    std::optional<int> freshSelectionOwnerPid() override;
    std::vector<platform::WindowEntry> windowList() override;
    std::optional<std::string> windowPNG(long long number) override;

  private:
    struct Impl;
    std::mutex m_mutex;
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::x11
