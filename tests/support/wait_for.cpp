/*
 * Polls a condition against a steady clock, which changes of the system time do not move.
 */
#include "support/wait_for.h"

#include <thread>

namespace varnhold::testing {

bool waitFor(double seconds, const std::function<bool()>& check, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(step);
    }
    // With `seconds` at 0 this is the only check.
    return check();
}

} // namespace varnhold::testing
