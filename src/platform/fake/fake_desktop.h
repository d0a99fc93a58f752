#pragma once

#include "platform/desktop.h"

namespace varnhold::platform {

// A desktop whose answers the test sets; counts what it was asked.
class FakeDesktop final : public FrontApplication, public RunningApplications, public ProcessNames {
  public:
    std::optional<RunningApp> front;
    std::vector<RunningApp> apps;
    std::unordered_set<std::string> processes;
    std::optional<std::string> lacks; // what shortfall() says
    int frontmostCalls = 0, runningCalls = 0, namesCalls = 0;

    std::optional<RunningApp> frontmost() override {
        ++frontmostCalls;
        return front;
    }
    std::vector<RunningApp> running() override {
        ++runningCalls;
        return apps;
    }
    std::optional<std::string> shortfall() override { return lacks; }
    std::unordered_set<std::string> names() override {
        ++namesCalls;
        return processes;
    }
};

} // namespace varnhold::platform
