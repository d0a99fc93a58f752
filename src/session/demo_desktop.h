#pragma once

#include "platform/desktop.h"

namespace varnhold::session {

// The desktop of the demo state (--render, --demo's drawing): nothing in
// front, nothing running. The demo seeds what it shows itself and never
// refreshes from a desktop.
class DemoDesktop final : public platform::FrontApplication,
                          public platform::RunningApplications,
                          public platform::ProcessNames {
  public:
    std::optional<platform::RunningApp> frontmost() override { return std::nullopt; }
    std::vector<platform::RunningApp> running() override { return {}; }
    std::unordered_set<std::string> names() override { return {}; }
};

} // namespace varnhold::session
