// The detection work of one refresh tick in a Wayland session, as the tray
// does it: the front app and the running apps through the compositor (one
// look serves both), process names, both harness sets. Run inside a session
// (bench/wayland.sh starts one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"
#include "platform/wayland/session_desktop.h"
#include "platform/x11/process_names.h"

namespace {
using namespace varnhold;

void BM_WaylandDetectionTick(benchmark::State& state) {
    const char* home = std::getenv("HOME");
    auto client = wayland::WaylandClient::connect(true);
    if (!client) {
        state.SkipWithError("no Wayland compositor (WAYLAND_DISPLAY)");
        return;
    }
    wayland::SessionDesktop desktop(home ? home : "/", "app.varnhold.Companion", std::move(client), nullptr);
    x11::ProcProcessNames processes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto front = desktop.frontmost();
        auto agents = detection::LiveAgentScan::scan(desktop, processes, detection::HarnessConfig::present(home),
                                                     detection::HarnessConfig::wired(home));
        benchmark::DoNotOptimize(front);
        benchmark::DoNotOptimize(agents);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Ticks are seconds apart: no look at the compositor is reused.
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
}
BENCHMARK(BM_WaylandDetectionTick)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseManualTime();

// The compositor's share of a tick alone: the front app and the running apps.
void BM_CompositorShareOfTick(benchmark::State& state) {
    auto client = wayland::WaylandClient::connect(true);
    if (!client) {
        state.SkipWithError("no Wayland compositor (WAYLAND_DISPLAY)");
        return;
    }
    const char* home = std::getenv("HOME");
    wayland::SessionDesktop desktop(home ? home : "/", "app.varnhold.Companion", std::move(client), nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(desktop.frontmost());
        benchmark::DoNotOptimize(desktop.running());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
}
BENCHMARK(BM_CompositorShareOfTick)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseManualTime();

// The same tick's share that is no compositor's: the process names and the
// harness files, with the same pauses (cold caches) between ticks.
void BM_TickWithoutCompositor(benchmark::State& state) {
    const char* home = std::getenv("HOME");
    x11::ProcProcessNames processes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(processes.names());
        benchmark::DoNotOptimize(detection::HarnessConfig::present(home));
        benchmark::DoNotOptimize(detection::HarnessConfig::wired(home));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
}
BENCHMARK(BM_TickWithoutCompositor)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
