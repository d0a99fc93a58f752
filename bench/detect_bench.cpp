// The detection work of one refresh tick on this machine's live desktop:
// front application, running applications, process names, both harness sets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"
#include "live_model.h"
#include "platform/linux/process_names.h"
#include "platform/x11/x11_desktop.h"

namespace {
using namespace varnhold;

// The whole tick on the calling thread, every process read: what the main
// thread did on each tick before the scan moved to a worker.
void BM_DetectionTick(benchmark::State& state) {
    const char* home = std::getenv("HOME");
    x11::X11Desktop desktop(home ? home : "/", "app.varnhold.Companion");
    xdg::ProcProcessNames processes("/proc", std::chrono::seconds(0));
    for (auto _ : state) {
        auto front = desktop.frontmost();
        auto agents = detection::LiveAgentScan::scan(desktop, processes,
                                                     detection::HarnessConfig::present(home),
                                                     detection::HarnessConfig::wired(home));
        benchmark::DoNotOptimize(front);
        benchmark::DoNotOptimize(agents);
    }
    state.counters["processes"] = static_cast<double>(processes.names().size());
}
BENCHMARK(BM_DetectionTick)->Unit(benchmark::kMicrosecond);

// Every process read, as a recheck does.
void BM_ProcessNamesOnly(benchmark::State& state) {
    xdg::ProcProcessNames processes("/proc", std::chrono::seconds(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(processes.names());
}
BENCHMARK(BM_ProcessNamesOnly)->Unit(benchmark::kMicrosecond);

// A listing between rechecks: new pids only, so mostly a pass over /proc.
void BM_ProcessNamesKnown(benchmark::State& state) {
    xdg::ProcProcessNames processes;
    processes.names();
    for (auto _ : state)
        benchmark::DoNotOptimize(processes.names());
}
BENCHMARK(BM_ProcessNamesKnown)->Unit(benchmark::kMicrosecond);

// The whole tick as the companion runs it every four seconds, against the
// shipped catalog.
void BM_ModelRefresh(benchmark::State& state) {
    std::string why;
    auto live = bench::LiveModel::make(why);
    if (!live) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto& m = live->model();
    live->tickAndScan();
    for (auto _ : state)
        m.refresh();
    state.counters["front_matched"] = m.detected().app ? 1 : 0;
}
BENCHMARK(BM_ModelRefresh)->Unit(benchmark::kMicrosecond);

// What one tick that scans the agents costs the main thread: the tick, and
// then applying the worker's result; the worker's own time is left out.
void BM_RefreshStall(benchmark::State& state) {
    std::string why;
    auto live = bench::LiveModel::make(why);
    if (!live) {
        state.SkipWithError(why.c_str());
        return;
    }
    using Clock = std::chrono::steady_clock;
    live->tickAndScan(); // caches warm, as after the first minute
    for (auto _ : state) {
        const auto t0 = Clock::now();
        live->model().refreshForPanel();
        const auto t1 = Clock::now();
        if (!live->waitForPost()) {
            state.SkipWithError("the scan did not come back");
            return;
        }
        const auto t2 = Clock::now();
        live->runPosted();
        const auto t3 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
}
// The timed part is a few milliseconds of each iteration and the worker's
// scan the rest, so a minimum time would run thousands of scans at 10 000
// processes: a fixed count keeps the run to seconds.
BENCHMARK(BM_RefreshStall)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
