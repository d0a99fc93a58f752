#pragma once

#include <chrono>
#include <thread>

#include "platform/stop_signal.h"

namespace varnhold::platform {

// Time as the polling loops see it; tests replace it with a manual clock.
class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Sleeps for `d`, returning early when `stop` is signalled.
    virtual void sleepFor(std::chrono::nanoseconds d, const StopSignal* stop) = 0;
};

class SteadyClock final : public Clock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::nanoseconds d, const StopSignal* stop) override {
        if (stop)
            stop->waitFor(d);
        else
            std::this_thread::sleep_for(d);
    }
};

} // namespace varnhold::platform
