// Costs of the model recommendation and the shadow diagnostics:
//   CompareRegistryPick/<MB>   one comparison of the recommended-defaults hand-off in mode compare
//                              (current footprint, corrected pick, frontier search) at 8192 and 262144
//                              MB of VRAM, at the default log level (target < 1 ms);
//   CorrectedPick/<MB>, PlanFrontier/<MB>   its two planner parts alone;
//   RecommendModels/<mode>     the route's work for 50 installed models after the listing: the
//                              choice, the reason, the hand-off to the diagnostics in mode off or
//                              compare, and the JSON reply (target < 5 ms; the engine's time excluded);
//   RouteEndToEnd              GET /recommend-models through the in-process backend against the engine
//                              stand-in with the same 50 models, the listing included (one /api/tags
//                              and 50 /api/show calls on loopback), for comparison.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "http/json_body.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "shadow/shadow_planner.hpp"
#include "ollama/capabilities.hpp"
#include "routes/recommend.hpp"
#include "support/http_client.hpp"
#include "backend_support.hpp"

namespace {

using ollama::capabilities::InstalledModel;
using shadow_budget::ShadowBudgetMode;

constexpr std::uint64_t kMb = 1048576;

bool has_tag(const model_catalog::ManualModel& m, std::string_view tag) {
  return std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end();
}

// 50 installed models made from the catalog's variants, in catalog order: every family once or more,
// embedding, code, thinking, vision and tool models among them.
const std::vector<InstalledModel>& installed_models() {
  static const std::vector<InstalledModel> models = [] {
    std::vector<InstalledModel> out;
    for (const auto& m : model_catalog::models()) {
      for (const auto& [tag, mb] : m.variants) {
        if (out.size() == 50) break;
        InstalledModel im;
        im.name = m.name + ":" + tag;
        im.size_bytes = mb * kMb;
        im.parameter_size = tag == "latest" ? "" : tag;
        im.quantization = "Q4_K_M";
        im.family = m.family.value_or("");
        im.supports_tools = m.tools;
        im.supports_vision = m.vision;
        im.supports_chat = !has_tag(m, "embed");
        im.supports_thinking = m.thinking;
        im.context_window = model_catalog::default_context_window(im.name, im.family);
        out.push_back(std::move(im));
      }
    }
    return out;
  }();
  return models;
}

void BM_CompareRegistryPick(benchmark::State& state) {
  const registry::RoleModelSelection selection{"nomic-embed-text", "qwen2.5-coder:1.5b", "qwen2.5-coder:1.5b",
                                               "qwen2.5-coder:7b", "qwen2.5-coder:7b", "reason"};
  const std::uint64_t vram = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    shadow_planner::compare_registry_pick(ShadowBudgetMode::Compare, "recommend_from_registry", vram, selection);
  }
}
BENCHMARK(BM_CompareRegistryPick)->Arg(8192)->Arg(262144)->Unit(benchmark::kMicrosecond);

void BM_CorrectedPick(benchmark::State& state) {
  const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(shadow_planner::corrected_pick(budget, "bench"));
}
BENCHMARK(BM_CorrectedPick)->Arg(8192)->Arg(262144)->Unit(benchmark::kMicrosecond);

void BM_PlanFrontier(benchmark::State& state) {
  const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(shadow_planner::plan_frontier(budget, "bench"));
}
BENCHMARK(BM_PlanFrontier)->Arg(8192)->Arg(262144)->Unit(benchmark::kMicrosecond);

// The handler's steps after the listing, as routes::recommend::recommend runs them.
void BM_RecommendModels(benchmark::State& state) {
  const ShadowBudgetMode mode = state.range(0) ? ShadowBudgetMode::Compare : ShadowBudgetMode::Off;
  state.SetLabel(state.range(0) ? "shadow compare" : "shadow off");
  const auto& installed = installed_models();
  wire_types::RecommendQuery query;
  query.vram_mb = 8192;
  for (auto _ : state) {
    routes::recommend::RoleModelMap map = routes::recommend::recommend_models(query, false, installed);
    shadow_planner::compare_installed(mode, "recommend-models", 8192, map.embed, map.fim, map.chat, map.agent,
                                      installed);
    benchmark::DoNotOptimize(http::json_reply(map));
  }
}
BENCHMARK(BM_RecommendModels)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RouteEndToEnd(benchmark::State& state) {
  auto& s = bench_support::servers();
  logging::apply(logging::Filter::parse("warn").value(), false);
  std::vector<test_support::StandinModel> models;
  for (const auto& m : installed_models()) {
    test_support::StandinModel sm;
    sm.name = m.name;
    sm.size = m.size_bytes;
    sm.family = m.family;
    sm.parameter_size = m.parameter_size;
    sm.capabilities = m.supports_chat ? std::vector<std::string>{"completion"} : std::vector<std::string>{"embedding"};
    models.push_back(std::move(sm));
  }
  s.engine.set_models(std::move(models));
  test_support::Http1Connection c(s.backend.port());
  for (auto _ : state) {
    auto r = c.request("GET", "/recommend-models?vram_mb=8192", {s.backend.token_header()});
    if (!r || r->status != 200) {
      state.SkipWithError("no reply");
      break;
    }
  }
}
BENCHMARK(BM_RouteEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
