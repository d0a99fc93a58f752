// The eval client's own cost per status request against a local server.
#include <benchmark/benchmark.h>

#include <thread>

#include <httplib.h>

#include "eval/eval_bridge.h"
#include "platform/net/curl_http_client.h"

namespace {
using namespace varnhold;

void BM_StatusRequest(benchmark::State& state) {
    httplib::Server server;
    // Every GET path gets this same small answer, so the job id in the URL need not exist.
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"running","progress":{"warming":false}})", "application/json");
    });
    server.set_tcp_nodelay(true); // else Nagle and delayed ACKs dominate the figure
    // Port 0 is not needed: the call picks a free port and returns it for the base URL before the
    // thread starts serving.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    // Keeps the server's start-up out of the timed loop.
    while (!server.is_running())
        std::this_thread::yield();

    net::CurlHttpClient http;
    platform::SteadyClock clock;
    eval::EvalBridge::Context ctx{http, clock, "http://127.0.0.1:" + std::to_string(port)};
    const std::string url = ctx.base + "/api/v1/eval/jobs/job-1";
    for (auto _ : state) {
        auto result = eval::EvalBridge::request(ctx, "GET", url, "bench-key");
        if (!result) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(result);
    }
    // Makes listen_after_bind return, without which the join would wait forever.
    server.stop();
    thread.join();
}
// Wall time, since CPU time of this thread would leave out its wait for the server thread.
BENCHMARK(BM_StatusRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
