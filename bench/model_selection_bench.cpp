// GET /model-selection/current in shadow mode, 10 clients at once (each its own keep-alive HTTP/1.1
// connection), with a warm hardware cache. Every request runs a whole evaluation: the hardware profile
// from the cache, the engine's reachability probe and, when the engine answers, its model listing
// (/api/tags plus one /api/show per model). Counters: p50_ms, p99_ms and max_ms of the request latency.
//   Current/answering   the engine stand-in answering at once, two models (targets p50 < 15 ms, p99 < 60 ms);
//   Current/refusing    nothing listening on the engine port (target p99 < 20 ms);
//   Current/blackholed  the engine accepts and never answers (target: within the probe's time-out,
//                       1 s here, plus 0.2 s).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "policy/policy_services.hpp"
#include "routes/model_selection.hpp"
#include "stream_support.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;
using bench_support::percentile;
using Clock = std::chrono::steady_clock;
using ollama::client::EndpointSource;

constexpr int kClients = 10;
constexpr int kRequestsPerClient = 20;

test_support::StandinModel model(std::string name, std::vector<std::string> capabilities) {
  test_support::StandinModel m;
  m.name = std::move(name);
  m.capabilities = std::move(capabilities);
  return m;
}

struct Servers {
  test_support::EngineStandin engine;
  policy_4gb::PolicyServices policy{policy_4gb::PolicyMode::Shadow, policy_dogfood::DogfoodMode::Off};
  // The engine endpoints and the hardware cache of the evaluations.
  ollama::client::Endpoints endpoints;
  hardware::HardwareProfileCache hardware_cache;
  std::unique_ptr<test_support::TestBackend> backend;
  Servers() {
    logging::install();
    logging::apply(logging::Filter::parse("warn").value(), false);
    setenv("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "1", 1);
    engine.set_models({model("nomic-embed-text:latest", {"embedding"}), model("qwen2.5-coder:1.5b", {"completion"})});
    test_support::TestBackend::Options o = test_support::never_rate_limited();
    o.threads = 4;
    o.extra_routes = routes::model_selection::router(policy, {endpoints, hardware_cache});
    backend = std::make_unique<test_support::TestBackend>(std::move(o));
  }
};

Servers& servers() {
  static Servers* s = new Servers;
  return *s;
}

// Fills the hardware cache (60 s) so that the measured requests find it warm.
void warm_hardware() {
  asio::io_context io(1);
  auto detect = []() -> asio::awaitable<void> {
    co_await hardware::detect_local_hardware(servers().hardware_cache, servers().endpoints);
  };
  asio::co_spawn(io, detect, asio::detached);
  io.run();
}

void BM_Current(benchmark::State& state) {
  auto& s = servers();
  const int scenario = static_cast<int>(state.range(0));
  const char* labels[] = {"answering", "refusing", "blackholed"};
  state.SetLabel(labels[scenario]);
  s.endpoints.set_ollama_url(s.engine.base_url(), EndpointSource::configured());
  s.engine.unscript("/api/version");
  warm_hardware();
  if (scenario == 1) {
    s.endpoints.set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                   EndpointSource::configured());
  } else if (scenario == 2) {
    test_support::Reply silent;
    silent.never_answer = true;
    s.engine.on("/api/version", silent);
  }
  const int per_client = scenario == 2 ? 2 : kRequestsPerClient;
  std::vector<double> all_ms;
  for (auto _ : state) {
    warm_hardware();  // a no-op while the cache is fresh
    std::vector<std::vector<double>> ms(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        test_support::Http1Connection conn(s.backend->port());
        for (int i = 0; i < per_client; ++i) {
          const auto t0 = Clock::now();
          auto r = conn.request("GET", "/model-selection/current", {s.backend->token_header()}, {},
                                std::chrono::seconds(10));
          ms[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (!r || r->status != 200) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
    if (failures.load()) state.SkipWithError("a request failed");
    for (auto& v : ms) all_ms.insert(all_ms.end(), v.begin(), v.end());
  }
  state.counters["p50_ms"] = percentile(all_ms, 0.5);
  state.counters["p99_ms"] = percentile(all_ms, 0.99);
  state.counters["max_ms"] = percentile(all_ms, 1.0);
  s.engine.unscript("/api/version");
}
BENCHMARK(BM_Current)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
