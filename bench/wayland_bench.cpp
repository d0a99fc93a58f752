// The detection work of one refresh tick in a Wayland session, as the tray
// does it: the front app and the running apps through the compositor (one
// look serves both), process names, both harness sets. Run inside a session
// (bench/wayland.sh starts one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "catalog/app_catalog.h"
#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"
#include "live_model.h"
#include "model/companion_model.h"
#include "platform/linux/process_names.h"
#include "platform/wayland/session_desktop.h"
#include "session/xwayland.h"
#include "util/files.h"

namespace {
using namespace varnhold;

void BM_WaylandDetectionTick(benchmark::State& state) {
    const char* home = std::getenv("HOME");
    auto client = wayland::WaylandClient::connect(true);
    if (!client) {
        state.SkipWithError("no Wayland compositor (WAYLAND_DISPLAY)");
        return;
    }
    wayland::SessionDesktop desktop(
        home ? home : "/", "app.varnhold.Companion",
        session::xWaylandWindows(home ? home : "/", "app.varnhold.Companion"), std::move(client),
        nullptr);
    xdg::ProcProcessNames processes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto front = desktop.frontmost();
        auto agents = detection::LiveAgentScan::scan(desktop, processes,
                                                     detection::HarnessConfig::present(home),
                                                     detection::HarnessConfig::wired(home));
        benchmark::DoNotOptimize(front);
        benchmark::DoNotOptimize(agents);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
    wayland::SessionDesktop desktop(
        home ? home : "/", "app.varnhold.Companion",
        session::xWaylandWindows(home ? home : "/", "app.varnhold.Companion"), std::move(client),
        nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(desktop.frontmost());
        benchmark::DoNotOptimize(desktop.running());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
}
BENCHMARK(BM_CompositorShareOfTick)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100)
    ->UseManualTime();

// The same tick's share that is no compositor's: the process names and the
// harness files, with the same pauses (cold caches) between ticks.
void BM_TickWithoutCompositor(benchmark::State& state) {
    const char* home = std::getenv("HOME");
    xdg::ProcProcessNames processes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(processes.names());
        benchmark::DoNotOptimize(detection::HarnessConfig::present(home));
        benchmark::DoNotOptimize(detection::HarnessConfig::wired(home));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
}
BENCHMARK(BM_TickWithoutCompositor)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100)
    ->UseManualTime();

// What one refresh tick costs the tray's main thread in a Wayland session,
// wired as the tray wires it (one connection with its event thread, the agent
// scan on a worker over the same connection): the tick, and then applying the
// worker's result; the worker's own time is left out.
void BM_WaylandRefreshStall(benchmark::State& state) {
    auto loaded = catalog::AppCatalog::load(
        files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json")
            .value_or(""));
    auto* catalog = std::get_if<catalog::AppCatalog>(&loaded);
    std::shared_ptr<wayland::WaylandClient> client = wayland::WaylandClient::connect(true);
    if (!catalog || !client) {
        state.SkipWithError(catalog ? "no Wayland compositor (WAYLAND_DISPLAY)"
                                    : "the shipped catalog did not load");
        return;
    }
    const char* h = std::getenv("HOME");
    const std::string home = h ? h : "/";
    wayland::SessionDesktop desktop(home, "app.varnhold.Companion",
                                    session::xWaylandWindows(home, "app.varnhold.Companion"),
                                    client, nullptr);
    wayland::SessionDesktop workerDesktop(home, "app.varnhold.Companion",
                                          session::xWaylandWindows(home, "app.varnhold.Companion"),
                                          client, nullptr);
    xdg::ProcProcessNames processes;
    bench::DrainedQueue queue;
    model::ThreadBackground background;
    model::CompanionModel model(std::move(*catalog), home,
                                {desktop, workerDesktop, processes, queue, background, nullptr,
                                 nullptr, std::make_shared<platform::SteadyClock>(),
                                 platform::liveEnvironment(), platform::liveEnvironment(),
                                 "app.varnhold.Companion"});
    using Clock = std::chrono::steady_clock;
    model.refreshForPanel(); // caches warm, as after the first minute
    if (queue.wait(10)) queue.runAll();
    for (auto _ : state) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(35)); // no look at the compositor reused
        const auto t0 = Clock::now();
        model.refreshForPanel();
        const auto t1 = Clock::now();
        if (!queue.wait(10)) {
            state.SkipWithError("the scan did not come back");
            return;
        }
        const auto t2 = Clock::now();
        queue.runAll();
        const auto t3 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
}
BENCHMARK(BM_WaylandRefreshStall)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
