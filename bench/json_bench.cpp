// The JSON engine: decoding request bodies (long strings with escapes, many small records, skipped
// deep nesting) and writing replies (f32 embedding vectors, a large object), with the same bytes parsed
// by nlohmann-json's DOM parser side by side. Peak extra memory during a decode is reported as a
// counter (bytes allocated above the level before the call, relative to the body size).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "wire_types/graph.hpp"
#include "wire_types/history.hpp"
#include "wire_types/json/record.hpp"
#include "wire_types/workspaces.hpp"

// ---- allocation accounting -------------------------------------------------------------------
namespace {
// g_live is the number of bytes currently held through the global operator new, counted as
// malloc_usable_size. g_peak is the highest g_live reached since the last reset_peak.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
}  // namespace

// Counting the usable size instead of n lets operator delete subtract exactly what was added,
// since delete has no reliable request size. A zero-byte request is raised to 1 so that malloc
// still returns a distinct pointer.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  // fetch_add returns the value before the addition, so size is added again to get the new live
  // total.
  std::int64_t live = g_live.fetch_add(size) + size;
  std::int64_t peak = g_peak.load();
  // This raises g_peak only while live exceeds it. On failure compare_exchange_weak reloads peak,
  // so the loop ends once this thread stores its value or another thread has stored a higher one.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
// A null pointer returns before malloc_usable_size is called, so g_live is not touched.
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// The sized form drops the size and uses the unsized path, so every release is counted by usable
// size, the same way it was added.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Setting the peak to the current live level lets peak_above(base) measure only the rise during
// the call that follows.
void reset_peak() { g_peak.store(g_live.load()); }
std::int64_t peak_above(std::int64_t base) { return g_peak.load() - base; }

// ---- inputs ------------------------------------------------------------------------------------

// {"roots":[ "<~64 KiB of text with an escape every 64 bytes>", ... ]} of about `bytes` bytes.
std::string strings_body(std::size_t bytes) {
  // The fixed seed makes every run build identical bodies. Each round adds 60 random lowercase
  // letters and then one of four endings, until the piece holds at least 64 KiB.
  std::string piece;
  std::mt19937 rng(1);
  while (piece.size() < 64 * 1024) {
    for (int i = 0; i < 60; ++i) piece.push_back(static_cast<char>('a' + rng() % 26));
    switch (rng() % 4) {
      case 0: piece += "\\n"; break;
      case 1: piece += "\\\""; break;
      case 2: piece += "\\u00e9"; break;
      // This ending is two raw non-ASCII bytes, not an escape, so the decoder also sees multi-byte
      // text that passes through unchanged.
      default: piece += "\xC3\xA9"; break;
    }
  }
  std::string body = "{\"roots\":[";
  // Whole pieces are appended until the target is reached, so the body can overshoot. For example,
  // a 1 MiB target stops after 16 pieces, since 16 × 65,536 bytes already reach it.
  while (body.size() < bytes) {
    // The body ends in '[' before the first piece and in '"' after every piece, so only pieces
    // after the first get a comma.
    if (body.back() == '"') body += ',';
    body += '"' + piece + '"';
  }
  body += "]}";
  return body;
}

std::string nodes_body(std::size_t n) {
  std::string body = R"({"workspace_id":"w","graph":{"nodes":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += R"({"id":"n)" + std::to_string(i) + R"(","node_type":"function","name":"handle_request_)" +
            std::to_string(i) + R"(","file_path":"/src/server/handler.rs","start_line":)" + std::to_string(i * 10) +
            R"(,"end_line":)" + std::to_string(i * 10 + 9) + R"(,"language":"rust"})";
  }
  body += R"(],"edges":[],"project_path":"/p","built_at":1700000000000,"file_count":1,"symbol_count":1}})";
  return body;
}

// An unknown key holding `count` arrays nested `depth` deep, then the known field.
std::string deep_unknown_body(std::size_t depth, std::size_t count) {
  // Each of the count entries is depth '[' followed by depth ']'. These sit under the unknown key
  // "x", so a decode of the known type must skip them before reaching "roots".
  std::string body = "{\"x\":[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) body += ',';
    body += std::string(depth, '[') + std::string(depth, ']');
  }
  body += "],\"roots\":[]}";
  return body;
}

template <class T>
void decode_bench(benchmark::State& state, const std::string& body) {
  // The counter reports the largest rise seen in any one iteration, not an average.
  std::int64_t peak = 0;
  for (auto _ : state) {
    // The base is read before the reset, and r is destroyed at the end of the iteration. So each
    // iteration starts near the same level, and the rise covers only allocations made by
    // decode_json.
    std::int64_t base = g_live.load();
    reset_peak();
    auto r = wire_types::decode_json<T>(body);
    peak = std::max(peak, peak_above(base));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The result is a ratio to the body size. For example, a value of 2.0 means the decode held
  // twice the body's size at its peak, above the level before the call.
  state.counters["peak_extra_per_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
}

// This is the reference parse of the same bytes. No memory counter is reported for it.
void nlohmann_bench(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const std::string& strings_1m() {
  static const std::string b = strings_body(1u << 20);
  return b;
}
const std::string& strings_16m() {
  static const std::string b = strings_body(16u << 20);
  return b;
}
const std::string& nodes_10k() {
  static const std::string b = nodes_body(10000);
  return b;
}
const std::string& deep_1m() {
  // 50 entries of 10,000 opening and 10,000 closing brackets give 1,000,000 bracket bytes, plus
  // the framing.
  static const std::string b = deep_unknown_body(10000, 50);
  return b;
}

void BM_DecodeStrings1M(benchmark::State& s) { decode_bench<wire_types::RegisterRequest>(s, strings_1m()); }
void BM_NlohmannStrings1M(benchmark::State& s) { nlohmann_bench(s, strings_1m()); }
void BM_DecodeStrings16M(benchmark::State& s) { decode_bench<wire_types::RegisterRequest>(s, strings_16m()); }
void BM_NlohmannStrings16M(benchmark::State& s) { nlohmann_bench(s, strings_16m()); }
void BM_DecodeNodes10k(benchmark::State& s) { decode_bench<wire_types::PersistBody>(s, nodes_10k()); }
void BM_NlohmannNodes10k(benchmark::State& s) { nlohmann_bench(s, nodes_10k()); }
void BM_DecodeValueNodes10k(benchmark::State& s) { decode_bench<wire_types::JsonValue>(s, nodes_10k()); }
void BM_SkipDeepUnknown1M(benchmark::State& s) { decode_bench<wire_types::RegisterRequest>(s, deep_1m()); }
void BM_NlohmannDeep1M(benchmark::State& s) { nlohmann_bench(s, deep_1m()); }

void BM_Skip16MOpenBrackets(benchmark::State& state) {
  // This is 16 MiB of '[' that are never closed. The result is not checked, so only the time the
  // decoder takes to finish with such a body is measured.
  static const std::string body = "{\"x\":" + std::string(16u << 20, '[');
  for (auto _ : state) {
    auto r = wire_types::decode_json<wire_types::RegisterRequest>(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A request body decoded as the routes decode it: the body (a copy made inside the timing, for both)
// decoded by decode_json, or by decode_json_taking, which lets a large text keep the body's buffer.
// A 15 MiB message (taken: no extra copy of its content) and a small one. The peak counts the decode
// only, above the copied body.
template <class T, bool kTake>
void body_bench(benchmark::State& state, const std::string& body) {
  std::int64_t peak = 0;
  for (auto _ : state) {
    // The copy is timed in both variants, so the difference between them comes from the decode
    // alone. base is read after the copy, so the copy's bytes stay out of the peak.
    std::string owned = body;
    std::int64_t base = g_live.load();
    reset_peak();
    // The taking variant receives owned itself and may keep its buffer for a large text. For that
    // reason owned is rebuilt every iteration.
    auto r = kTake ? wire_types::decode_json_taking<T>(owned) : wire_types::decode_json<T>(owned);
    peak = std::max(peak, peak_above(base));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_extra_per_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
}

std::string message_body(std::size_t content_bytes) {
  // The content is plain 'x' bytes with no escapes, so a taken decode can keep the text as it
  // stands in the buffer.
  return R"({"project":"/home/u/p","conv_id":"c1","role":"user","content":")" + std::string(content_bytes, 'x') + R"("})";
}
const std::string& message_15m() {
  // 15u << 20 is 15 MiB of content; the short framing around it adds a few dozen bytes.
  static const std::string b = message_body(15u << 20);
  return b;
}
const std::string& message_small() {
  static const std::string b = message_body(200);
  return b;
}

using wire_types::HistoryRequest;
void BM_DecodeMessage15M(benchmark::State& s) { body_bench<HistoryRequest, false>(s, message_15m()); }
void BM_DecodeTakingMessage15M(benchmark::State& s) { body_bench<HistoryRequest, true>(s, message_15m()); }
void BM_DecodeMessageSmall(benchmark::State& s) { body_bench<HistoryRequest, false>(s, message_small()); }
void BM_DecodeTakingMessageSmall(benchmark::State& s) { body_bench<HistoryRequest, true>(s, message_small()); }

BENCHMARK(BM_DecodeMessage15M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTakingMessage15M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMessageSmall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DecodeTakingMessageSmall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DecodeStrings1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannStrings1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeStrings16M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannStrings16M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNodes10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeValueNodes10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannNodes10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkipDeepUnknown1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDeep1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Skip16MOpenBrackets)->Unit(benchmark::kMillisecond);

// ---- writing -----------------------------------------------------------------------------------------

std::vector<float> vector_768(std::uint32_t seed) {
  // A normal distribution with standard deviation 0.05 gives small values with many significant
  // digits, so the writer's float formatting does real work. Each seed gives a different,
  // repeatable vector.
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> v(768);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_WriteF32Vector768(benchmark::State& state) {
  auto v = vector_768(1);
  for (auto _ : state) {
    auto text = wire_types::to_compact(v);
    benchmark::DoNotOptimize(text);
  }
}

void BM_WriteF32Batch64x768(benchmark::State& state) {
  std::vector<std::vector<float>> batch;
  // Seeds 0 to 63 give 64 distinct vectors, so the batch does not repeat one vector's text.
  for (std::uint32_t i = 0; i < 64; ++i) batch.push_back(vector_768(i));
  for (auto _ : state) {
    auto text = wire_types::to_compact(batch);
    benchmark::DoNotOptimize(text);
  }
}

void BM_WriteObject10kKeys(benchmark::State& state) {
  wire_types::JsonObject o;
  // The keys are distinct, and the values i × 0.37 are mostly non-integers, so each of the 10,000
  // entries writes a fractional number.
  for (int i = 0; i < 10000; ++i) o.emplace("key_" + std::to_string(i), wire_types::JsonValue(i * 0.37));
  wire_types::JsonValue v(std::move(o));
  for (auto _ : state) {
    auto text = wire_types::to_compact(v);
    benchmark::DoNotOptimize(text);
  }
}

void BM_NlohmannDumpF32Vector768(benchmark::State& state) {
  // The nlohmann value is built once, outside the loop, so only dump is timed, matching how
  // to_compact is timed on a ready vector.
  nlohmann::json j = vector_768(1);
  for (auto _ : state) {
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
}

// Registration order sets the output order, which places each writer beside its nlohmann
// counterpart where one exists.
BENCHMARK(BM_WriteF32Vector768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDumpF32Vector768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteF32Batch64x768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteObject10kKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
