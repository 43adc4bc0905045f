// POST /runtime/plan end to end on a warm snapshot cache: one kept-alive HTTP/1.1 connection to the
// in-process backend, the engine stand-in behind it listing one model (target < 2 ms). Each request
// decodes the body, takes the cached snapshot, builds the plan, compares it with the older rules (one
// log event: SPDLOG_LEVEL=off leaves its cost out), decides, and writes the reply (about 5 KB).

#include <benchmark/benchmark.h>

#include <string>

#include "backend_support.hpp"
#include "support/http_client.hpp"

namespace {

using test_support::HeaderList;
using test_support::Http1Connection;

void BM_PlanRoute(benchmark::State& state) {
  auto& s = bench_support::servers();
  test_support::StandinModel m;
  m.name = "qwen2.5-coder:7b";
  s.engine.set_models({m});
  Http1Connection c(s.backend.port());
  const HeaderList headers{s.backend.token_header(), {"content-type", "application/json"}};
  const std::string body = R"({"model":"qwen2.5-coder:7b","role":"chat","num_ctx":8192})";
  auto warm = c.request("POST", "/runtime/plan", headers, body);  // builds the snapshot
  if (!warm || warm->status != 200) {
    state.SkipWithError("POST /runtime/plan failed");
    return;
  }
  state.counters["reply_bytes"] = static_cast<double>(warm->body.size());
  for (auto _ : state) {
    auto r = c.request("POST", "/runtime/plan", headers, body);
    if (!r || r->status != 200) {
      state.SkipWithError("POST /runtime/plan failed");
      return;
    }
  }
}
BENCHMARK(BM_PlanRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
