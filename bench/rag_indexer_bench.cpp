// The indexer's per-change costs:
//
//   BM_PublishAndPersist/N   one publish step (apply under the snapshot lock, announce, persist to a real
//                            rag.db) with N publishers of one job at once: time per publish
//   BM_WatchSendAndWake      a send on the progress channel until a receiver waiting on another thread
//                            has the value (send, wake-up, resumption; the thread's wake-up included)
//   BM_WatchSendAndResume    the same with the receiver's loop run by the sending thread: the channel's
//                            own cost of a send, a wake-up and a resumption
//   BM_WatchSendIdle         a send with no receiver waiting
//   BM_PolicyFingerprint/L   the policy fingerprint of 2,048 excludes of L bytes each
//
// Run the release build: build/release/bench/bench_rag_indexer (the database lives in a temporary folder).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rag_db/rag_store_db.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_job.hpp"
#include "rag_indexer/watch_channel.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using namespace rag_indexer;

void running(IndexProgressSnapshot& s) {
  s.state = IndexJobState::Running;
  s.phase = IndexPhase::Indexing;
  s.processed_files += 1;
  s.current_path = "src/module/file_name.rs";
}

void BM_PublishAndPersist(benchmark::State& state) {
  const int publishers = static_cast<int>(state.range(0));
  test_support::TempDir folder;
  rag_store::RagOptions options;
  options.path = folder.path() / "rag.db";
  rag_store::RagPool pool(options);
  auto store = std::make_shared<IndexSnapshotStore>(pool);
  auto job = IndexJob::create(initial_snapshot("ws", new_run_id()), store);
  constexpr int kBatch = 200;  // publishes per publisher and iteration
  for (auto _ : state) {
    asio::io_context io(4);
    for (int p = 0; p < publishers; ++p) {
      asio::co_spawn(
          asio::make_strand(io),
          [job]() -> asio::awaitable<void> {
            for (int i = 0; i < kBatch; ++i) co_await job->publish(running);
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * publishers * kBatch);
  state.counters["us_per_publish"] = benchmark::Counter(
      static_cast<double>(state.iterations() * publishers * kBatch), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_PublishAndPersist)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WatchSendAndWake(benchmark::State& state) {
  asio::io_context io(1);
  auto tx = std::make_unique<WatchSender<std::uint64_t>>(0);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> waiting{false};
  asio::co_spawn(
      io,
      [&, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
        for (;;) {
          waiting.store(true, std::memory_order_release);
          if (!co_await rx.changed()) co_return;
          received.store(rx.borrow_and_update(), std::memory_order_release);
        }
      },
      asio::detached);
  std::thread loop([&io] { io.run(); });
  std::uint64_t v = 0;
  for (auto _ : state) {
    while (!waiting.exchange(false, std::memory_order_acq_rel)) {
    }
    tx->send(++v);
    while (received.load(std::memory_order_acquire) != v) {
    }
  }
  tx.reset();  // the receiver sees the end and returns; the loop runs out of work
  loop.join();
}
BENCHMARK(BM_WatchSendAndWake)->UseRealTime();

void BM_WatchSendAndResume(benchmark::State& state) {
  asio::io_context io(1);
  auto tx = std::make_unique<WatchSender<std::uint64_t>>(0);
  std::uint64_t received = 0;
  asio::co_spawn(
      io,
      [&, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
        for (;;) {
          if (!co_await rx.changed()) co_return;
          received = rx.borrow_and_update();
        }
      },
      asio::detached);
  io.poll();  // the receiver waits
  std::uint64_t v = 0;
  for (auto _ : state) {
    tx->send(++v);
    io.poll();
    if (received != v) state.SkipWithError("the receiver did not resume");
  }
  tx.reset();
  io.run();
}
BENCHMARK(BM_WatchSendAndResume);

void BM_WatchSendIdle(benchmark::State& state) {
  WatchSender<IndexProgressSnapshot> tx(initial_snapshot("ws", "run"));
  auto rx = tx.subscribe();
  IndexProgressSnapshot s = initial_snapshot("ws", "run");
  for (auto _ : state) {
    ++s.sequence;
    benchmark::DoNotOptimize(tx.send_if(s, is_newer_snapshot));
  }
}
BENCHMARK(BM_WatchSendIdle);

struct Rule {
  std::string base;
  std::string pattern;
  bool negated;
};

void BM_PolicyFingerprint(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<Rule> rules;
  for (int i = 0; i < 2048; ++i) {
    std::string pattern = "src/" + std::to_string(i) + "/*.log";
    pattern.resize(length, 'x');
    rules.push_back({"", pattern, false});
  }
  const IndexPolicyLimits limits;
  for (auto _ : state) benchmark::DoNotOptimize(policy_fingerprint("policy-1", limits, rules));
  state.SetBytesProcessed(state.iterations() * 2048 * static_cast<std::int64_t>(length + 1));
}
BENCHMARK(BM_PolicyFingerprint)->Arg(16)->Arg(64)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace
