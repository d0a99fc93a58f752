#pragma once

#include <atomic>
#include <functional>

#include "platform/clock.h"

namespace varnhold::testing {

// A clock that stands still until somebody sleeps: each sleep moves it on by
// the time asked for, at once.
class ManualClock final : public platform::Clock {
  public:
    TimePoint now() override { return m_now; }
    void sleepFor(std::chrono::nanoseconds d, const platform::StopSignal*) override {
        ++sleeps;
        m_now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        if (onSleep) onSleep();
    }
    int sleeps = 0;
    std::function<void()> onSleep;

  private:
    TimePoint m_now{};
};

} // namespace varnhold::testing
