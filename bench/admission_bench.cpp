// The latency admission adds to every generation (chat, completion, warm-up) on a local endpoint:
// the engine stand-in lists 20 installed models, so one admission makes one listing (GET /api/tags
// and 20 POST /api/show, overlapped) and one GET /api/ps, on top of the cached hardware profile.
// Reported per benchmark: p50 and p99 of one admission (targets: p50 < 15 ms, p99 < 50 ms on
// loopback) and the most /api/show calls the stand-in served at once. The second benchmark delays
// every /api/show by 2 ms: 20 sequential calls would take 40 ms or more, overlapped ones far less.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "resource_planning/admission.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"

namespace {

using namespace std::chrono_literals;

// The engine endpoints of the runs: the stand-in's.
ollama::client::Endpoints& endpoints() {
  static auto* e = new ollama::client::Endpoints;
  return *e;
}

test_support::EngineStandin& engine() {
  static test_support::EngineStandin* e = [] {
    logging::install();
    auto* s = new test_support::EngineStandin;
    std::vector<test_support::StandinModel> models;
    for (int i = 0; i < 20; ++i) {
      test_support::StandinModel m;
      m.name = "model-" + std::to_string(i) + ":7b";
      m.capabilities = {"completion", "tools"};
      models.push_back(m);
    }
    s->set_models(std::move(models));
    s->set_loaded({{"model-7:7b", 4'000'000'000, 0}, {"other:1b", 1'000'000'000, 0}});
    endpoints().set_ollama_url(s->base_url(), ollama::client::EndpointSource::configured());
    return s;
  }();
  return *e;
}

void run(benchmark::State& state, std::chrono::milliseconds show_delay) {
  auto& e = engine();
  if (show_delay.count() > 0) {
    e.on("/api/show", [&e, show_delay](const test_support::RecordedRequest& q) {
      (void)q;
      test_support::Reply r = test_support::Reply::json(200, "{}");
      r.head_delay = show_delay;
      return r;
    });
  } else {
    e.unscript("/api/show");
  }
  // The hardware cache, as the context holds it, warm.
  static auto* hardware_cache = new hardware::HardwareProfileCache;
  (void)test_support::run_async(hardware::inference_profile(*hardware_cache, endpoints()));
  remote_handshake::HandshakeRecord handshakes;
  resource_plan::CapabilitySnapshotCache snapshots(handshakes, endpoints(), *hardware_cache);
  concurrency_limiter::ConcurrencyLimiter limiter;
  admission::AdmissionInput input;
  input.model = "model-7:7b";
  input.requested_num_ctx = 4096;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto admitted = test_support::run_async(admission::admit_for_model_with_plan(snapshots, limiter, input));
    const auto end = std::chrono::steady_clock::now();
    if (!admitted) {
      state.SkipWithError("admission refused");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_shows_at_once"] = static_cast<double>(e.max_in_flight("/api/show"));
  e.unscript("/api/show");
}

void BM_AdmissionTwentyModels(benchmark::State& state) { run(state, 0ms); }
void BM_AdmissionTwentyModelsShow2ms(benchmark::State& state) { run(state, 2ms); }

BENCHMARK(BM_AdmissionTwentyModels)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
BENCHMARK(BM_AdmissionTwentyModelsShow2ms)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

}  // namespace
