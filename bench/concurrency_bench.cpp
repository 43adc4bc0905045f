// Costs of the engine-concurrency primitives: taking and giving back a free permit, handing a permit
// over to a queued waiter (one thread, and across the threads of a multi-threaded io_context), and
// taking a whole generation slot.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/async_semaphore.hpp"
#include "server_core/concurrency_limiter.hpp"

namespace {

namespace asio = boost::asio;
using async_semaphore::Clock;
using async_semaphore::OwnedPermit;
using async_semaphore::Semaphore;

void BM_TryAcquireRelease(benchmark::State& state) {
  auto sem = Semaphore::create(1);
  for (auto _ : state) {
    OwnedPermit p = sem->try_acquire();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_TryAcquireRelease);

// Runs `body(state)` as one coroutine on a single-threaded io_context.
template <class Body>
void run_in_coroutine(benchmark::State& state, Body body) {
  asio::io_context io(1);
  asio::co_spawn(io, body(state), asio::detached);
  io.run();
}

void BM_AcquireReleaseUncontended(benchmark::State& state) {
  auto sem = Semaphore::create(1);
  run_in_coroutine(state, [sem](benchmark::State& s) -> asio::awaitable<void> {
    for (auto _ : s) {
      OwnedPermit p = co_await sem->acquire();
      benchmark::DoNotOptimize(p);
    }
  });
}
BENCHMARK(BM_AcquireReleaseUncontended);

void BM_TimedAcquireReleaseUncontended(benchmark::State& state) {
  auto sem = Semaphore::create(1);
  run_in_coroutine(state, [sem](benchmark::State& s) -> asio::awaitable<void> {
    for (auto _ : s) {
      auto p = co_await sem->acquire_for(std::chrono::seconds(30));
      benchmark::DoNotOptimize(p);
    }
  });
}
BENCHMARK(BM_TimedAcquireReleaseUncontended);

void BM_GenerationSlotUncontended(benchmark::State& state) {
  auto scheduling = std::make_shared<concurrency_limiter::EngineScheduling>();
  scheduling->limiter().init(3);
  run_in_coroutine(state, [scheduling](benchmark::State& s) -> asio::awaitable<void> {
    for (auto _ : s) {
      auto slot = co_await scheduling->take_generation_slot(scheduling->limiter().snapshot(),
                                                            Clock::now() + std::chrono::seconds(30));
      benchmark::DoNotOptimize(slot);
    }
  });
}
BENCHMARK(BM_GenerationSlotUncontended);

// `waiters` coroutines share one permit, each taking it `rounds` times. They all queue before the
// first release, and a coroutine that gives the permit back queues again behind the others, so every
// acquisition is a hand-over: release -> post to the waiter's executor -> resume.
struct HandOverRun {
  int waiters;
  int rounds;
  bool timed;  // waits with a deadline: a timer armed and cancelled per hand-over
};

asio::awaitable<void> hand_over_loop(std::shared_ptr<Semaphore> sem, HandOverRun run,
                                     std::atomic<std::uint64_t>& taken) {
  for (int i = 0; i < run.rounds; ++i) {
    if (run.timed) {
      auto p = co_await sem->acquire_for(std::chrono::hours(1));
      benchmark::DoNotOptimize(p);
    } else {
      OwnedPermit p = co_await sem->acquire();
      benchmark::DoNotOptimize(p);
    }
    taken.fetch_add(1, std::memory_order_relaxed);
  }
}

template <class MakeExecutor>
void hand_over(benchmark::State& state, asio::io_context& io, int threads, MakeExecutor make_executor,
               bool timed) {
  const int waiters = static_cast<int>(state.range(0));
  const HandOverRun run{waiters, 20000 / waiters, timed};
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto sem = Semaphore::create(1);
    std::atomic<std::uint64_t> taken{0};
    OwnedPermit held = sem->try_acquire();
    for (int w = 0; w < waiters; ++w) asio::co_spawn(make_executor(), hand_over_loop(sem, run, taken), asio::detached);
    io.restart();
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
    while (sem->waiter_count() < static_cast<std::size_t>(waiters)) io.poll_one();
    held.release();
    io.run();
    for (auto& t : pool) t.join();
    total += taken.load();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

void BM_HandOverOneThread(benchmark::State& state) {
  asio::io_context io(1);
  hand_over(state, io, 1, [&io] { return io.get_executor(); }, false);
}
BENCHMARK(BM_HandOverOneThread)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_TimedHandOverOneThread(benchmark::State& state) {
  asio::io_context io(1);
  hand_over(state, io, 1, [&io] { return io.get_executor(); }, true);
}
BENCHMARK(BM_TimedHandOverOneThread)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_HandOverFourThreads(benchmark::State& state) {
  asio::io_context io(4);
  hand_over(state, io, 4, [&io] { return asio::make_strand(io); }, false);
}
BENCHMARK(BM_HandOverFourThreads)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
