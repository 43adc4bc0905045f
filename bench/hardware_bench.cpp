// Costs of the hardware module and the health routes:
//   BusyStatus, BusyFlag         the CPU-load readings, and the process's busy flag as the embedding
//                                batch reads it (target < 50 ns);
//   CacheHit                     detect_local_hardware served from a warm cache (target < 20 us);
//   DetectionToolsAbsent         a whole detection with the GPU tools absent and no engine listening
//                                (the start-up case; target < 1 s);
//   Chain/health, Chain/unrouted one request through the application's full layer chain (CORS, rate
//                                limiter, token check, body limit, route table) to GET /health, and to a
//                                path that no route carries (the bare chain, answered 404): /health must
//                                not cost more than 10 % above the bare chain.
// The network figures of /health (requests per second over HTTP/1.1 and HTTP/2) come from
// bench/http_load.sh.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/app.hpp"
#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "hardware/hardware_profiler.hpp"
#include "ollama/client.hpp"
#include "server_core/rate_limit.hpp"
#include "support/backend.hpp"

namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a fresh io_context of this thread, to its end.
template <class F>
void run_coroutine(F body) {
  asio::io_context io(1);
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// The engine endpoints of the detections.
ollama::client::Endpoints& endpoints() {
  static auto* e = new ollama::client::Endpoints;
  return *e;
}

// An engine endpoint where nothing listens (the listing fails at once), and the hardware events off.
void quiet_local_setup() {
  static const bool done = [] {
    endpoints().set_ollama_url("http://127.0.0.1:1", ollama::client::EndpointSource::configured());
    logging::apply(logging::Filter::parse("warn").value(), false);
    return true;
  }();
  (void)done;
}

void BM_BusyStatus(benchmark::State& state) {
  const hardware_profiler::BusyReadings readings;
  for (auto _ : state) benchmark::DoNotOptimize(readings.status());
}
BENCHMARK(BM_BusyStatus);

void BM_BusyFlag(benchmark::State& state) {
  const hardware_profiler::BusyReadings readings;
  for (auto _ : state) benchmark::DoNotOptimize(readings.system_busy());
}
BENCHMARK(BM_BusyFlag);

void BM_CacheHit(benchmark::State& state) {
  quiet_local_setup();
  hardware::HardwareProfileCache cache;
  run_coroutine([&]() -> asio::awaitable<void> {
    co_await hardware::detect_local_hardware(cache, endpoints());  // fills the cache
    for (auto _ : state) benchmark::DoNotOptimize(co_await hardware::detect_local_hardware(cache, endpoints()));
  });
}
BENCHMARK(BM_CacheHit);

void BM_DetectionToolsAbsent(benchmark::State& state) {
  quiet_local_setup();
  run_coroutine([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      hardware::HardwareProfileCache cache;  // empty: every call detects
      benchmark::DoNotOptimize(co_await hardware::detect_local_hardware(cache, endpoints()));
    }
  });
}
BENCHMARK(BM_DetectionToolsAbsent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A clock that moves 10 s per call: every request opens a new rate-limit window, so none is refused.
rate_limit::Buckets::Clock fresh_window_clock() {
  auto t = std::make_shared<std::atomic<long>>(0);
  return [t] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * ++*t); };
}

void BM_Chain(benchmark::State& state, const char* path) {
  // The context of a started backend; the chain under test is called directly, without a connection.
  test_support::TestBackend backend;
  app::RouterOptions options;
  options.buckets = std::make_shared<rate_limit::Buckets>(fresh_window_clock());
  const http::Handler application = app::build_router(backend.services(), "bench-token", std::move(options));
  run_coroutine([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      http::Request req;
      req.method = "GET";
      req.target = path;
      req.path = path;
      req.headers.add("x-corvanti-token", "bench-token");
      req.peer = http::PeerAddress{"127.0.0.1", 40000};
      http::Response r = co_await application(req);
      benchmark::DoNotOptimize(r);
    }
  });
}
BENCHMARK_CAPTURE(BM_Chain, health, "/health");
BENCHMARK_CAPTURE(BM_Chain, unrouted, "/no-such-route");

}  // namespace
