#pragma once

#include <chrono>
#include <future>

#include <QCoreApplication>

namespace varnhold::testing {

// Runs `f` on a worker, as the companion runs a capture, while this (GUI)
// thread keeps the Qt event loop turning; clipboard calls marshalled to it
// would wait forever otherwise. `slice` bounds each round of event handling.
template <class F> auto offGuiThread(F f, int slice = 10) -> decltype(f()) {
    auto task = std::async(std::launch::async, f);
    while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, slice);
    return task.get();
}

} // namespace varnhold::testing
