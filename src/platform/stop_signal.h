#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varnhold::platform {

// Lets one thread tell a worker to give up: waits end early and long calls
// check it between steps.
class StopSignal {
  public:
    void requestStop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_all();
    }
    bool stopRequested() const { return m_stopped.load(); }
    // Waits up to `d`; true when a stop was requested before or meanwhile.
    bool waitFor(std::chrono::nanoseconds d) const {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, d, [&] { return m_stopped.load(); });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::atomic<bool> m_stopped{false};
};

} // namespace varnhold::platform
