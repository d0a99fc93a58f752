#pragma once

#include "platform/capture_desktop.h"

namespace varnhold::platform {

// A real desktop except that nobody seems to own PRIMARY, so a capture must
// go through the copy shortcut. (Taking PRIMARY away from a GTK app would
// clear its highlight instead.)
class BlindSelectionDesktop final : public CaptureDesktop {
  public:
    explicit BlindSelectionDesktop(CaptureDesktop& real) : m_real(real) {}
    std::optional<RunningApp> firstRunning(const std::string& id) override {
        return m_real.firstRunning(id);
    }
    void activate(const RunningApp& app) override { m_real.activate(app); }
    std::optional<int> frontmostPid() override { return m_real.frontmostPid(); }
    bool trusted() override { return m_real.trusted(); }
    void sendCopy(CopyKeys keys) override { m_real.sendCopy(keys); }
    std::optional<int> selectionOwnerPid() override { return std::nullopt; }
    std::optional<int> freshSelectionOwnerPid() override { return std::nullopt; }
    std::vector<WindowEntry> windowList() override { return m_real.windowList(); }
    std::optional<std::string> windowPNG(long long n) override { return m_real.windowPNG(n); }
    std::optional<std::string> shortfall() override { return m_real.shortfall(); }

  private:
    CaptureDesktop& m_real;
};

} // namespace varnhold::platform
