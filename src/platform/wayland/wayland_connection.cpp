/*
 * Reads Wayland events by libwayland's sequence of prepare, poll, then read or cancel, in one of
 * two places. Once startDispatcher() has run, dispatchLoop() does this and waitUntil() only sleeps
 * on m_cv; before that, waitUntil() runs the same sequence on the caller's thread. sync() builds a
 * round trip on top of waitUntil(). Errors end up in m_dead, which ends both loops and makes waits
 * return early, while m_stopFd gets the dispatcher out of a poll that has no timeout.
 */
#include "platform/wayland/wayland_connection.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <wayland-client.h>

namespace varnhold::wayland {

Connection::~Connection() {
    stopDispatcher();
    if (m_display) wl_display_disconnect(m_display);
}

bool Connection::open() {
    m_display = wl_display_connect(nullptr);
    return m_display != nullptr;
}

bool Connection::startDispatcher(std::unique_lock<std::mutex>& lock) {
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_stopFd < 0) return false;
    m_threaded = true;
    lock.unlock();
    m_dispatcher = std::thread([this] { dispatchLoop(); });
    return true;
}

void Connection::stopDispatcher() {
    if (m_dispatcher.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_stopFd, &one, sizeof one);
        m_dispatcher.join();
    }
    // Closed only after the join, since the thread polls this descriptor until then. The -1 lets a
    // second call, such as the destructor's, do nothing.
    if (m_stopFd >= 0) ::close(m_stopFd);
    m_stopFd = -1;
}

void Connection::markDeadIfBroken() {
    if (wl_display_get_error(m_display) != 0) m_dead = true;
}

void Connection::dispatchLoop() {
    while (!m_dead) {
        {
            std::lock_guard lock(m_mu);
            // Preparing fails while events are still queued, so they are dispatched first;
            // otherwise the poll could sleep over them. Each success must be paired with one read
            // or one cancel.
            while (wl_display_prepare_read(m_display) != 0)
                wl_display_dispatch_pending(m_display);
            wl_display_flush(m_display);
        }
        pollfd fds[2] = {{wl_display_get_fd(m_display), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(m_display);
            break;
        }
        if (fds[1].revents) {
            wl_display_cancel_read(m_display);
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(m_display) != 0) m_dead = true;
        } else {
            wl_display_cancel_read(m_display);
            if (fds[0].revents & (POLLHUP | POLLERR)) m_dead = true;
        }
        // The lock is not held during the poll, so callers can use the connection while this
        // thread sleeps.
        std::lock_guard lock(m_mu);
        wl_display_dispatch_pending(m_display);
        markDeadIfBroken();
        m_cv.notify_all();
    }
    // A stop or a failed poll ends here too: no one reads for the waiters any more, so they are
    // woken with m_dead set.
    std::lock_guard lock(m_mu);
    m_dead = true;
    m_cv.notify_all();
}

bool Connection::waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                           Clock::time_point deadline) {
    if (m_threaded) {
        wl_display_flush(m_display);
        // A dead connection also ends the wait, so done() is asked again to tell an answer from a
        // failure.
        return m_cv.wait_until(lock, deadline, [&] { return done() || m_dead.load(); }) && done();
    }
    while (!done() && !m_dead) {
        while (wl_display_prepare_read(m_display) != 0)
            wl_display_dispatch_pending(m_display);
        // Dispatching the queued events may already have met the condition; the prepared read is
        // given back before leaving.
        if (done()) {
            wl_display_cancel_read(m_display);
            break;
        }
        wl_display_flush(m_display);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so 0.9 ms left already counts as the deadline.
        if (left.count() <= 0) {
            wl_display_cancel_read(m_display);
            break;
        }
        pollfd fd{wl_display_get_fd(m_display), POLLIN, 0};
        const int r = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (r > 0 && (fd.revents & POLLIN)) {
            if (wl_display_read_events(m_display) != 0) m_dead = true;
        } else {
            wl_display_cancel_read(m_display);
            if (r > 0) m_dead = true; // hung up
        }
        wl_display_dispatch_pending(m_display);
        markDeadIfBroken();
    }
    return done();
}

bool Connection::sync(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
    if (m_dead) return false;
    bool done = false;
    static const wl_callback_listener listener = {[](void* data, wl_callback* cb, std::uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(cb);
    }};
    wl_callback* cb = wl_display_sync(m_display);
    wl_callback_add_listener(cb, &listener, &done);
    // On success the listener has already destroyed the callback, so only a failed wait destroys
    // it below.
    if (waitUntil(
            lock, [&] { return done; }, Clock::now() + timeout))
        return true;
    // Not answered: a late answer to a destroyed proxy is dropped, and an
    // orphan kept alive would leak if we disconnect first.
    wl_callback_destroy(cb);
    return false;
}

} // namespace varnhold::wayland
