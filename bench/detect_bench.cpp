// The detection work of one refresh tick on this machine's live desktop:
// front application, running applications, process names, both harness sets.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"
#include "catalog/app_catalog.h"
#include "model/companion_model.h"
#include "platform/x11/process_names.h"
#include "util/files.h"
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
    struct Inline final : model::MainQueue {
        void post(std::function<void()> task) override { task(); }
    } queue;
    model::ThreadBackground background;
    const char* home = std::getenv("HOME");
    auto loaded = catalog::AppCatalog::load(
        files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json").value_or(""));
    if (!std::holds_alternative<catalog::AppCatalog>(loaded)) {
        state.SkipWithError("catalog did not load");
        return;
    }
    x11::X11Desktop desktop(home ? home : "/", "app.varnhold.Companion");
    x11::ProcProcessNames processes;
    model::CompanionModel m(std::get<catalog::AppCatalog>(loaded), home ? home : "/",
                            {desktop, desktop, processes, queue, background, nullptr, nullptr,
                             std::make_shared<platform::SteadyClock>(), platform::liveEnvironment(),
                             platform::liveEnvironment(), "app.varnhold.Companion"});
    for (auto _ : state) m.refresh();
    state.counters["front_matched"] = m.detected().app ? 1 : 0;
}
BENCHMARK(BM_ModelRefresh)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
