#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct wl_display;

namespace varnhold::wayland {

// Our connection to the compositor and how its events are read: either a
// dispatcher thread reads and dispatches under mutex() and wakes waiters,
// or a waiter reads itself. Every proxy of the connection is used under
// mutex().
class Connection {
  public:
    using Clock = std::chrono::steady_clock;

    Connection() = default;
    ~Connection(); // disconnects: stop the dispatcher and destroy the proxies first
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The compositor of WAYLAND_DISPLAY; false when it cannot be reached.
    bool open();
    wl_display* display() const { return m_display; }
    std::mutex& mutex() { return m_mu; }
    // True once the compositor closed the connection or refused a request.
    bool dead() const { return m_dead; }

    // A thread of its own reads events from now on; `lock` (of mutex()) is
    // released for it. False (the lock still held) when it cannot start.
    bool startDispatcher(std::unique_lock<std::mutex>& lock);
    // Ends the dispatcher thread, when there is one; no event is read after.
    void stopDispatcher();

    // Waits, with mutex() held by the caller's `lock`, until `done` or the deadline.
    bool waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                   Clock::time_point deadline);
    // All requests so far have reached the compositor and its answers are in.
    bool sync(std::unique_lock<std::mutex>& lock,
              std::chrono::milliseconds timeout = std::chrono::seconds(2));

  private:
    void markDeadIfBroken();
    void dispatchLoop();

    wl_display* m_display = nullptr;
    bool m_threaded = false;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_dispatcher;
    int m_stopFd = -1;
    std::atomic<bool> m_dead{false};
};

} // namespace varnhold::wayland
