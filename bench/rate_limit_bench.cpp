// Costs of the rate limiter: one check of a known caller (one thread and eight threads on one bucket
// map), a check that adds a new bucket, the prune of a map that has grown past 10,000 buckets, and
// checks of new callers against a map that holds a million live buckets while the oldest expire (the
// load of callers that send a new client id with every request), with the slowest check beside the
// mean: a prune that scans the whole map stalls the check that makes it and every check waiting for
// the lock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// A clock that the benchmark moves by hand, shared by every thread.
struct SteppedClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  Buckets::Clock fn() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(ns->load()); };
  }
};

// New callers at 100,000 checks a second of simulated time: after the first ten seconds the map holds
// a million live buckets and every second's prune removes the 100,000 whose windows are over. Each
// thread checks its own new callers; the map is filled once, before the first measurement.
constexpr std::int64_t kStepNs = 10'000;  // 100,000 checks a second
constexpr int kLive = 1'000'000;

struct MillionLive {
  SteppedClock clock;
  Buckets buckets{clock.fn()};
  std::atomic<std::int64_t> next{0};
  MillionLive() {
    for (int i = 0; i < kLive; ++i) step("fill-" + std::to_string(i));
  }
  bool step(std::string_view id) {
    clock.ns->fetch_add(kStepNs);
    return rate_limit::check(buckets, "127.0.0.1", id, RoutePlane::Data);
  }
};

MillionLive& million_live() {
  static MillionLive m;
  return m;
}

void BM_CheckNewCallerMillionLive(benchmark::State& state) {
  MillionLive& m = million_live();
  std::vector<double> ns;
  ns.reserve(1 << 22);
  char id[32];
  for (auto _ : state) {
    const int n = std::snprintf(id, sizeof id, "new-%lld", static_cast<long long>(m.next.fetch_add(1)));
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.step(std::string_view(id, static_cast<std::size_t>(n))));
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns.empty() ? 0.0 : ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]; };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["p9999_ns"] = benchmark::Counter(at(0.9999), benchmark::Counter::kAvgThreads);
  state.counters["max_us"] = benchmark::Counter(ns.empty() ? 0.0 : ns.back() / 1000, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["buckets"] = static_cast<double>(m.buckets.size());
}
// Three simulated seconds per thread count: three prunes of 100,000 buckets each at least.
BENCHMARK(BM_CheckNewCallerMillionLive)->Iterations(300'000)->Threads(1)->UseRealTime();
BENCHMARK(BM_CheckNewCallerMillionLive)->Iterations(300'000 / 8)->Threads(8)->UseRealTime();

// New callers on the real clock, none of whose windows ends during the run: the map only grows (to
// two million buckets and more), as it does under bench/http_load.sh's run with a new client id per
// request. Every check adds a bucket; the table grows and moves its nodes as it goes.
void BM_CheckNewCallerGrowing(benchmark::State& state) {
  static std::unique_ptr<Buckets> buckets;
  static std::atomic<std::int64_t> next{0};
  if (state.thread_index() == 0) {
    buckets = std::make_unique<Buckets>();
    next = 0;
  }
  char id[32];
  for (auto _ : state) {
    const int n = std::snprintf(id, sizeof id, "grow-%lld", static_cast<long long>(next.fetch_add(1)));
    benchmark::DoNotOptimize(rate_limit::check(*buckets, "127.0.0.1", std::string_view(id, static_cast<std::size_t>(n)),
                                               RoutePlane::Control));
  }
  if (state.thread_index() == 0) state.counters["buckets"] = static_cast<double>(buckets->size());
}
BENCHMARK(BM_CheckNewCallerGrowing)->Iterations(2'000'000)->Threads(1)->UseRealTime();
BENCHMARK(BM_CheckNewCallerGrowing)->Iterations(2'000'000 / 8)->Threads(8)->UseRealTime();

// Known callers against the same million live buckets: the check of an ordinary request.
void BM_CheckKnownCallerMillionLive(benchmark::State& state) {
  static const auto ids = client_ids(1000);
  MillionLive& m = million_live();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(rate_limit::check(m.buckets, "127.0.0.1", ids[i++ % ids.size()], RoutePlane::Control));
}
BENCHMARK(BM_CheckKnownCallerMillionLive)->Threads(1)->Threads(8)->UseRealTime();

void BM_RoutePlane(benchmark::State& state) {
  const char* paths[] = {"/chat", "/rag/mtime/x/y", "/conversations/export-all", "/nowhere/at/all"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rate_limit::route_plane(paths[i++ % 4]));
}
BENCHMARK(BM_RoutePlane);

}  // namespace
