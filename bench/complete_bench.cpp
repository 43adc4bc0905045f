// Inline completion: what the backend adds to the engine's time, and the cost of the clean-up.
//
//   BM_CompleteRequest    POST /complete through the backend against the engine stand-in called
//                         directly with the body the backend sends it, in the same run, over one
//                         kept-alive HTTP/1.1 connection to each server, the readings alternating:
//                         "added_*_us" is the backend's share (decoding, admission, the slot, the
//                         prompt and options, the engine client, the clean-up, the reply);
//                         "call_*_us" is the engine call alone (complete_fim, without the HTTP server).
//   BM_CleanCompletion/S  clean_completion of a 64 KiB completion with a 64 KiB suffix, in the shapes
//                         S: code lines, one unterminated line, an anchor that almost matches
//                         everywhere, an incomplete tail that takes all 64 passes, CR LF line breaks.
//
// The backend logs through the usual filter: SPDLOG_LEVEL=off leaves the log lines' cost out.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "ollama/complete.hpp"
#include "ollama/fim_protocol.hpp"
#include "support/async_run.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "backend_support.hpp"
#include "stream_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Reply;
using namespace bench_support;

using Clock = std::chrono::steady_clock;

// An editor's request: a few hundred bytes on each side of the cursor.
std::string code(std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "    total += values[" + std::to_string(i) + "] * weight;\n";
  return out;
}
const std::string kPrefix = "fn sum(values: &[f64], weight: f64) -> f64 {\n    let mut total = 0.0;\n" + code(6);
const std::string kSuffix = "\n    total\n}\n";

std::string quoted(const std::string& s) { return test_support::json_quote(s); }

const std::string kCompleteRequest = R"({"model":"qwen2.5-coder:1.5b","prefix":)" + quoted(kPrefix) +
                                     R"(,"suffix":)" + quoted(kSuffix) + R"(,"language":"rust"})";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_CompleteRequest(benchmark::State& state) {
  auto& s = servers();
  s.engine.on("/api/generate", Reply::json(200, R"({"model":"m","response":"total += x;","done":true})"));
  Http1Connection to_backend(s.backend.port());
  const HeaderList backend_headers{s.backend.token_header(), {"content-type", "application/json"}};
  // The body the backend sends, taken from one request through it.
  auto warm = to_backend.request("POST", "/complete", backend_headers, kCompleteRequest);
  if (!warm || warm->status != 200 || warm->body != R"({"completion":"total += x;"})") {
    state.SkipWithError("completion through the backend failed");
    return;
  }
  const std::string engine_body = s.engine.requests_to("/api/generate").back().body;
  Http1Connection to_engine(s.engine.port());
  const HeaderList engine_headers{{"content-type", "application/json"}};

  std::vector<double> direct_us, backend_us, call_us;
  auto direct = [&] {
    const auto t0 = Clock::now();
    auto r = to_engine.request("POST", "/api/generate", engine_headers, engine_body);
    if (!r || r->status != 200) state.SkipWithError("direct request failed");
    direct_us.push_back(micros(Clock::now() - t0));
  };
  auto backend = [&] {
    const auto t0 = Clock::now();
    auto r = to_backend.request("POST", "/complete", backend_headers, kCompleteRequest);
    if (!r || r->status != 200) state.SkipWithError("completion failed");
    backend_us.push_back(micros(Clock::now() - t0));
  };
  auto call = [&] {
    ollama::complete::FimCompletionRequest request;
    request.model = "qwen2.5-coder:1.5b";
    request.prefix = kPrefix;
    request.suffix = kSuffix;
    request.language = "rust";
    request.num_ctx = 4096;
    request.keep_alive = wire_types::JsonValue("30s");
    const auto t0 = Clock::now();
    auto r = test_support::run_async(ollama::complete::complete_fim(s.backend.endpoints(), std::move(request)));
    if (!r) state.SkipWithError("engine call failed");
    call_us.push_back(micros(Clock::now() - t0));
  };
  int round = 0;
  for (auto _ : state) {
    switch (round++ % 3) {
      case 0: direct(); backend(); call(); break;
      case 1: backend(); call(); direct(); break;
      default: call(); direct(); backend();
    }
  }
  state.counters["direct_p50_us"] = percentile(direct_us, 0.5);
  state.counters["backend_p50_us"] = percentile(backend_us, 0.5);
  state.counters["backend_p99_us"] = percentile(backend_us, 0.99);
  state.counters["added_p50_us"] = percentile(backend_us, 0.5) - percentile(direct_us, 0.5);
  state.counters["added_p95_us"] = percentile(backend_us, 0.95) - percentile(direct_us, 0.95);
  state.counters["added_mean_us"] = mean(backend_us) - mean(direct_us);
  state.counters["call_p50_us"] = percentile(call_us, 0.5);
  state.counters["call_added_p50_us"] = percentile(call_us, 0.5) - percentile(direct_us, 0.5);
}
BENCHMARK(BM_CompleteRequest)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the clean-up ----

constexpr std::size_t k64K = 64 * 1024;

// Repeats `unit` until the text holds `size` bytes (cut there).
std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out.append(unit);
  out.resize(size);
  return out;
}

struct Shape {
  std::string completion;
  std::string suffix;
};

Shape shape(int which) {
  switch (which) {
    case 0:  // code lines; the suffix's first line is not in the completion
      return {repeated("    if (x > 0) {\n        total += values[i] * weight;\n    }\n", k64K) + "\n",
              repeated("    return total * scale;\n}\n", k64K)};
    case 1:  // one unterminated line
      return {"x = call(" + repeated("argument, ", k64K - 9), repeated("more(); ", k64K)};
    case 2:  // the anchor almost matches everywhere
      return {repeated("a", k64K), repeated("a", 79) + "b" + repeated("a", k64K - 80)};
    case 3:  // every line incomplete: all 64 passes
      return {repeated("value = value +\n", k64K), repeated("next();\n", k64K)};
    default:  // CR LF line breaks, every line incomplete
      return {repeated("value = value +\r\n", k64K), repeated("next();\r\n", k64K)};
  }
}

void BM_CleanCompletion(benchmark::State& state) {
  const Shape s = shape(static_cast<int>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    std::string cleaned = ollama::fim_protocol::clean_completion(s.completion, s.suffix);
    out = cleaned.size();
    benchmark::DoNotOptimize(cleaned);
  }
  state.counters["cleaned_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.completion.size()));
}
BENCHMARK(BM_CleanCompletion)
    ->ArgName("shape")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
