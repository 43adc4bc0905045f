// Costs of the model management routes through the in-process backend, against the engine stand-in
// on loopback with 50 installed models:
//   Get/DiskSpace             GET /disk-space with a warm hardware cache: one /api/tags and 50
//                             /api/show calls per request (target < 100 ms);
//   OllamaUrl/unchanged       POST /ollama-url re-sending the endpoint in force: validation, probe and
//                             the listing (target < 100 ms);
//   OllamaUrl/switch          POST /ollama-url alternating between two stand-ins: the same plus the
//                             three caches emptied on every call (target < 100 ms);
//   Get/RecommendDefaults     GET /recommend-defaults with a warm hardware cache (target < 1 ms);
//   Get/ConcurrencyStatus     GET /concurrency-status (target < 1 ms);
//   RecommendFromRegistry     the per-role plan alone, for the shipped catalog at 8192 MB.
// Log output is at WARN, so the INFO lines of each call are filtered, not written.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/services.hpp"
#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/async_run.hpp"
#include "support/http_client.hpp"
#include "backend_support.hpp"

namespace {

constexpr std::uint64_t kMb = 1048576;

// 50 chat models of the catalog's variants (embedding entries left out), repeated as needed.
std::vector<test_support::StandinModel> fifty_models() {
  std::vector<test_support::StandinModel> out;
  while (out.size() < 50) {
    for (const auto& m : model_catalog::models()) {
      if (m.name == "nomic-embed-text") continue;
      for (const auto& [tag, mb] : m.variants) {
        if (out.size() == 50) break;
        test_support::StandinModel sm;
        sm.name = m.name + ":" + tag + (out.size() >= 40 ? "-copy" : "");
        sm.size = mb * kMb + 12345;
        sm.family = m.family.value_or("llama");
        sm.parameter_size = tag;
        out.push_back(std::move(sm));
      }
    }
  }
  return out;
}

struct Fixture {
  test_support::EngineStandin second;
  Fixture() {
    auto& s = bench_support::servers();
    logging::apply(logging::Filter::parse("warn").value(), false);
    s.backend.scheduling().limiter().init(2);
    s.engine.set_models(fifty_models());
    second.set_models(fifty_models());
    // The hardware cache warm for the routes that read the profile.
    (void)test_support::run_async(hardware::detect_local_hardware(*bench_support::servers().backend.services().engine.hardware_cache,
                                                                bench_support::servers().backend.endpoints()));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

test_support::HeaderList headers() {
  return {bench_support::servers().backend.token_header(), {"content-type", "application/json"}, {"x-corvanti-confirm", "1"}};
}

bool get_ok(test_support::Http1Connection& c, std::string_view target) {
  auto r = c.request("GET", target, headers());
  return r && r->status == 200;
}

// One GET route, requested over and over on one connection.
void BM_Get(benchmark::State& state, const char* target) {
  fixture();
  test_support::Http1Connection c(bench_support::servers().backend.port());
  for (auto _ : state) {
    if (!get_ok(c, target)) {
      state.SkipWithError("no reply");
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_Get, DiskSpace, "/disk-space")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OllamaUrl(benchmark::State& state) {
  Fixture& f = fixture();
  auto& s = bench_support::servers();
  const bool alternate = state.range(0) != 0;
  state.SetLabel(alternate ? "switch" : "unchanged");
  const std::string bodies[] = {"{\"url\":\"" + s.engine.base_url() + "\"}", "{\"url\":\"" + f.second.base_url() + "\"}"};
  test_support::Http1Connection c(s.backend.port());
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = c.request("POST", "/ollama-url", headers(), bodies[alternate ? i++ % 2 : 0]);
    if (!r || r->status != 200 || r->body.find("\"ollama_online\":true") == std::string::npos) {
      state.SkipWithError("no reply");
      break;
    }
  }
  // Back to the first stand-in with a warm cache for the benchmarks after this one.
  (void)c.request("POST", "/ollama-url", headers(), bodies[0]);
  (void)test_support::run_async(hardware::detect_local_hardware(*bench_support::servers().backend.services().engine.hardware_cache,
                                                                bench_support::servers().backend.endpoints()));
}
BENCHMARK(BM_OllamaUrl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Get, RecommendDefaults, "/recommend-defaults")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Get, ConcurrencyStatus, "/concurrency-status")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecommendFromRegistry(benchmark::State& state) {
  logging::apply(logging::Filter::parse("warn").value(), false);
  for (auto _ : state) benchmark::DoNotOptimize(registry::recommend_from_registry(8192, 8192));
}
BENCHMARK(BM_RecommendFromRegistry)->Unit(benchmark::kMicrosecond);

}  // namespace
