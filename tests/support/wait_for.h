#pragma once

#include <chrono>
#include <functional>

namespace varnhold::testing {

// Polls `check` every `step` until it is true or `seconds` pass; whether it
// became true (it is asked once more at the deadline).
bool waitFor(double seconds, const std::function<bool()>& check,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

} // namespace varnhold::testing
