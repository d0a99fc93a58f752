// The detection work of one refresh tick on this machine's live desktop:
// front application, running applications, process names, both harness sets.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"
#include "live_model.h"
#include "platform/x11/process_names.h"
#include "platform/x11/x11_desktop.h"

namespace {
using namespace varnhold;

void BM_DetectionTick(benchmark::State& state) {
    const char* home = std::getenv("HOME");
    x11::X11Desktop desktop(home ? home : "/", "app.varnhold.Companion");
    x11::ProcProcessNames processes;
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

void BM_ProcessNamesOnly(benchmark::State& state) {
    x11::ProcProcessNames processes;
    for (auto _ : state) benchmark::DoNotOptimize(processes.names());
}
BENCHMARK(BM_ProcessNamesOnly)->Unit(benchmark::kMicrosecond);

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
    for (auto _ : state) m.refresh();
    state.counters["front_matched"] = m.detected().app ? 1 : 0;
}
BENCHMARK(BM_ModelRefresh)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
