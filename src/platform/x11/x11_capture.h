#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/capture_desktop.h"
#include "platform/x11/x11_desktop.h"

namespace varnhold::x11 {

// Capture operations on an X11 session: activation through the window
// manager, keys through XTest, window images straight from the server.
// Owns its display connections; calls are serialised, so any one thread at a
// time may use it.
class X11CaptureDesktop final : public platform::CaptureDesktop {
public:
    X11CaptureDesktop(std::filesystem::path home, std::string ownIdentity);
    ~X11CaptureDesktop() override;

    std::optional<platform::RunningApp> firstRunning(const std::string& identity) override;
    void activate(const platform::RunningApp& app) override;
    std::optional<int> frontmostPid() override;
    bool trusted() override;
    void sendCopy(platform::CopyKeys keys) override;
    std::optional<int> selectionOwnerPid() override;
    std::vector<platform::WindowEntry> windowList() override;
    bool writeWindowPNG(long long number, const std::filesystem::path& path) override;

private:
    struct Impl;
    std::mutex m_mutex;
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::x11
