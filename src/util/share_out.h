#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace varnhold::work {

// Up to `most` threads, never more than the machine's cores.
inline std::size_t threadsUpTo(std::size_t most) {
    return std::min<std::size_t>(most, std::max(1u, std::thread::hardware_concurrency()));
}

// Calls `each(i)` for every i below `count` on up to `threads` threads, the
// caller's among them, each taking the next 64 at a time: for work the
// kernel does side by side (name lookups). A thread that cannot be started
// leaves its share to the others.
template <typename Each> void shareOut(std::size_t count, std::size_t threads, const Each& each) {
    constexpr std::size_t kBlock = 64;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t from; (from = next.fetch_add(kBlock)) < count;)
            for (std::size_t i = from; i < std::min(from + kBlock, count); ++i)
                each(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& h : helpers)
        h.join();
}

} // namespace varnhold::work
