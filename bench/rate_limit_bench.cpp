// Costs of the rate limiter: one check of a known caller (one thread and eight threads on one bucket
// map), a check that adds a new bucket, and the prune of a map that has grown past 10,000 buckets.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server_core/rate_limit.hpp"

namespace {

using rate_limit::Buckets;
using rate_limit::RoutePlane;

// A clock that moves 10 s per call: every check opens a new window, so nothing is ever refused and
// the measured path is the admitting one.
Buckets::Clock fresh_window_clock() {
  auto t = std::make_shared<std::atomic<long>>(0);
  return [t] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * ++*t); };
}

std::vector<std::string> client_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("client-" + std::to_string(i));
  return ids;
}

Buckets& shared_buckets() {
  static Buckets buckets;  // the real clock, as in the server
  return buckets;
}

// Known callers on the real clock (admitted until their budget runs out, then refused: both paths are
// one lookup under the lock).
void BM_CheckKnownCaller(benchmark::State& state) {
  static const auto ids = client_ids(1000);
  Buckets& buckets = shared_buckets();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rate_limit::check(buckets, "127.0.0.1", ids[i++ % ids.size()], RoutePlane::Data));
  }
}
BENCHMARK(BM_CheckKnownCaller)->Threads(1)->Threads(8)->UseRealTime();

// The admitting path: every check opens a new window.
void BM_CheckAdmitted(benchmark::State& state) {
  Buckets buckets(fresh_window_clock());
  for (auto _ : state) benchmark::DoNotOptimize(rate_limit::check(buckets, "127.0.0.1", "editor", RoutePlane::Control));
}
BENCHMARK(BM_CheckAdmitted);

// A new caller: one bucket inserted per check (the map is emptied outside the timing now and then).
void BM_CheckNewCaller(benchmark::State& state) {
  static const auto ids = client_ids(8000);
  auto buckets = std::make_unique<Buckets>();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == ids.size()) {
      state.PauseTiming();
      buckets = std::make_unique<Buckets>();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(rate_limit::check(*buckets, "127.0.0.1", ids[i++], RoutePlane::Data));
  }
}
BENCHMARK(BM_CheckNewCaller);

// The check that finds 10,001 buckets, all expired: it scans and empties the map.
void BM_PruneTenThousand(benchmark::State& state) {
  static const auto ids = client_ids(10001);
  for (auto _ : state) {
    state.PauseTiming();
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    Buckets buckets([now] { return *now; });
    for (const auto& id : ids) rate_limit::check(buckets, "127.0.0.1", id, RoutePlane::Data);
    *now += std::chrono::seconds(10);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rate_limit::check(buckets, "127.0.0.1", "next", RoutePlane::Data));
  }
}
BENCHMARK(BM_PruneTenThousand)->Unit(benchmark::kMicrosecond);

void BM_RoutePlane(benchmark::State& state) {
  const char* paths[] = {"/chat", "/rag/mtime/x/y", "/conversations/export-all", "/nowhere/at/all"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rate_limit::route_plane(paths[i++ % 4]));
}
BENCHMARK(BM_RoutePlane);

}  // namespace
