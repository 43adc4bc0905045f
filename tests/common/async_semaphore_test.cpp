/*
 * Exercises the coroutine semaphore: the saturating deadline helper, the permits that give
 * themselves back, and waiting through acquire, acquire_for and acquire_until on single- and
 * multi-threaded io_contexts. The single-threaded tests queue waiters with spawn_task, run the
 * ready handlers with poll, and read waiter_count and available_permits between steps, so each
 * state of the queue is checked. A release hands the permit straight to the oldest waiter.
 * Timeouts and cancellations must remove their waiter without losing or duplicating a permit. A
 * randomized stress test on strands checks that these counts still hold when releases, timers and
 * cancellations race.
 */
#include "common/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/async_test.hpp"

namespace {

namespace asio = boost::asio;
using async_semaphore::AcquireResult;
using async_semaphore::Clock;
using async_semaphore::OwnedPermit;
using async_semaphore::Semaphore;
using test_support::spawn_task;
using namespace std::chrono_literals;

using test_support::poll;
using test_support::run_until;
using test_support::wait_for;

// Awaits an untimed acquire. The permit it returns ends up in the task's value, so a test gives it
// back by resetting that optional.
asio::awaitable<OwnedPermit> take(std::shared_ptr<Semaphore> sem) { co_return co_await sem->acquire(); }

// deadline_after clamps its result. A zero or negative wait gives now itself, and a wait that
// would pass Clock::time_point::max gives max instead of wrapping, whether the duration is signed,
// unsigned 64-bit milliseconds or hours. 'room' is exactly the distance left to max, so room minus
// 1ns must land 1ns before it.
TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const Clock::time_point now = Clock::now();
  const Clock::duration room = Clock::time_point::max() - now;
  using U64Ms = std::chrono::duration<std::uint64_t, std::milli>;
  struct Case {
    const char* name;
    Clock::time_point got;
    Clock::time_point want;
  };
  const Case cases[] = {
      {"zero", async_semaphore::deadline_after(0ms, now), now},
      {"negative", async_semaphore::deadline_after(-5s, now), now},
      {"small", async_semaphore::deadline_after(250ms, now), now + 250ms},
      {"unsigned small", async_semaphore::deadline_after(U64Ms(30000), now), now + 30s},
      {"just below the end", async_semaphore::deadline_after(room - 1ns, now), Clock::time_point::max() - 1ns},
      {"exactly the end", async_semaphore::deadline_after(room, now), Clock::time_point::max()},
      {"max nanoseconds", async_semaphore::deadline_after(std::chrono::nanoseconds::max(), now),
       Clock::time_point::max()},
      {"max milliseconds", async_semaphore::deadline_after(std::chrono::milliseconds::max(), now),
       Clock::time_point::max()},
      {"u64 max milliseconds",
       async_semaphore::deadline_after(U64Ms(std::numeric_limits<std::uint64_t>::max()), now),
       Clock::time_point::max()},
      {"max hours", async_semaphore::deadline_after(std::chrono::hours::max(), now), Clock::time_point::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// try_acquire returns an empty permit when none is free. Releasing a moved-from permit does
// nothing, and neither does a second release of the same permit. Assigning over a permit gives
// back the one it held. Here two are taken, one is released twice and the other is replaced, which
// leaves 2 available.
TEST(AsyncSemaphore, TryAcquireCountsPermitsAndOwnedPermitsReturnOnce) {
  auto sem = Semaphore::create(2);
  OwnedPermit a = sem->try_acquire();
  OwnedPermit b = sem->try_acquire();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(sem->try_acquire());
  EXPECT_EQ(sem->available_permits(), 0u);
  EXPECT_EQ(a.semaphore(), sem);

  OwnedPermit moved = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from permit is empty
  a.release();      // and gives nothing back
  EXPECT_EQ(sem->available_permits(), 0u);

  moved.release();
  moved.release();
  EXPECT_EQ(sem->available_permits(), 1u);
  b = OwnedPermit();  // assignment gives back the permit it replaces
  EXPECT_EQ(sem->available_permits(), 2u);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrderWhateverTheirKindOfWait) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  std::vector<int> order;
  std::vector<std::shared_ptr<test_support::SpawnedTask<int>>> tasks;
  // Eight waiters queue behind the held permit, alternating between acquire and acquire_for(1h).
  // After the single release, each coroutine that ends drops p, and that passes the one permit on
  // to the next waiter in the chain.
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn_task(io.get_executor(), [](std::shared_ptr<Semaphore> s, int me, std::vector<int>& log)
                                                      -> asio::awaitable<int> {
      // Alternate waits without and with a (distant) deadline: both share one queue.
      OwnedPermit p;
      if (me % 2 == 0) {
        p = co_await s->acquire();
      } else {
        auto r = co_await s->acquire_for(1h);
        p = std::move(r).value();
      }
      log.push_back(me);
      co_return me;  // p goes back here and passes to the next waiter
    }(sem, i, order)));
    poll(io);
    // Each waiter must be queued before the next one is spawned, and this is what fixes the
    // arrival order at 0..7.
    ASSERT_EQ(sem->waiter_count(), static_cast<std::size_t>(i + 1));
  }
  held.release();
  // Once the last waiter is done, all eight have run, because the permit reaches them one at a
  // time and in order.
  ASSERT_TRUE(run_until(io, [&] { return tasks.back()->done.load(); }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sem->available_permits(), 1u);
  EXPECT_EQ(sem->waiter_count(), 0u);
}

TEST(AsyncSemaphore, AReleaseHandsThePermitToTheFirstWaiterSoNobodyBarges) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  auto waiter = spawn_task(io.get_executor(), take(sem));
  poll(io);
  ASSERT_EQ(sem->waiter_count(), 1u);

  held.release();
  // The permit already belongs to the waiter, although it has not run yet.
  EXPECT_EQ(sem->available_permits(), 0u);
  EXPECT_EQ(sem->waiter_count(), 0u);
  // A newcomer cannot barge past a waiter that has been granted the permit but has not resumed
  // yet.
  EXPECT_FALSE(sem->try_acquire());

  poll(io);
  ASSERT_TRUE(waiter->done);
  ASSERT_TRUE(waiter->value.has_value());
  EXPECT_TRUE(*waiter->value);
  // Destroying the permit held in the task's result gives it back to the pool.
  waiter->value.reset();
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, ATimedWaitTimesOutAndLeavesNoTrace) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  auto timed = spawn_task(io.get_executor(), sem->acquire_for(300ms));
  auto patient = spawn_task(io.get_executor(), take(sem));
  poll(io);
  ASSERT_EQ(sem->waiter_count(), 2u);

  // run_until drives the 300ms timer. The timed waiter yields an empty result and leaves the
  // queue, while the permit stays held.
  ASSERT_TRUE(run_until(io, [&] { return timed->done.load(); }));
  ASSERT_TRUE(timed->value.has_value());
  EXPECT_FALSE(*timed->value);
  EXPECT_EQ(sem->waiter_count(), 1u);
  EXPECT_EQ(sem->available_permits(), 0u);

  // The permit passes over the timed-out waiter to the next one.
  held.release();
  poll(io);
  ASSERT_TRUE(patient->done);
  EXPECT_TRUE(*patient->value);
  patient->value.reset();
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, DeadlinesAtTheEdges) {
  asio::io_context io;
  auto sem = Semaphore::create(1);

  // A free permit is taken even when the deadline has passed.
  auto past_free = spawn_task(io.get_executor(), sem->acquire_until(Clock::now() - 1s));
  poll(io);
  ASSERT_TRUE(past_free->done);
  ASSERT_TRUE(*past_free->value);

  // No free permit and a passed deadline: timed out at once, never queued.
  auto past_busy = spawn_task(io.get_executor(), sem->acquire_until(Clock::now() - 1s));
  poll(io);
  ASSERT_TRUE(past_busy->done);
  EXPECT_FALSE(*past_busy->value);
  EXPECT_EQ(sem->waiter_count(), 0u);

  // A limit too large to add to now waits (rather than timing out at once) and then gets the permit.
  auto endless = spawn_task(io.get_executor(), sem->acquire_for(std::chrono::milliseconds::max()));
  poll(io);
  EXPECT_FALSE(endless->done);
  EXPECT_EQ(sem->waiter_count(), 1u);
  // The permit handed back here goes straight to the queued endless waiter.
  past_free->value.reset();  // gives the permit back
  poll(io);
  ASSERT_TRUE(endless->done);
  EXPECT_TRUE(*endless->value);
  endless->value.reset();
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, AGrantedOrCancelledTimedWaitStopsItsTimer) {
  // If the timers of resolved waits stayed armed, run() would not return for an hour.
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  asio::cancellation_signal cancel;
  auto granted = spawn_task(io.get_executor(), sem->acquire_for(1h));
  // The second timed wait is bound to a cancellation slot. Terminal cancellation must drop it from
  // the queue and also stop its one-hour timer.
  auto cancelled = spawn_task(io.get_executor(), sem->acquire_for(1h), cancel.slot());
  poll(io);
  ASSERT_EQ(sem->waiter_count(), 2u);
  held.release();
  cancel.emit(asio::cancellation_type::terminal);
  // restart clears any stopped state left by the earlier polls. run then returns only when no
  // timer or handler is left, and that return is the actual check.
  io.restart();
  io.run();
  ASSERT_TRUE(granted->done);
  EXPECT_TRUE(*granted->value);
  ASSERT_TRUE(cancelled->done);
  EXPECT_TRUE(cancelled->aborted());
  granted->value.reset();
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueAsIfItHadNeverCome) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  asio::cancellation_signal cancel_middle;
  std::vector<int> order;
  auto waiter = [&order](std::shared_ptr<Semaphore> s, int me) -> asio::awaitable<int> {
    OwnedPermit p = co_await s->acquire();
    order.push_back(me);
    co_return me;
  };
  auto first = spawn_task(io.get_executor(), waiter(sem, 0));
  // With three waiters queued, cancelling the middle one removes only that one. The release then
  // serves 0 and 2 in their order, and no permit stays with the cancelled waiter.
  auto middle = spawn_task(io.get_executor(), waiter(sem, 1), cancel_middle.slot());
  auto last = spawn_task(io.get_executor(), waiter(sem, 2));
  poll(io);
  ASSERT_EQ(sem->waiter_count(), 3u);

  cancel_middle.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(middle->done);
  EXPECT_TRUE(middle->aborted());
  EXPECT_EQ(sem->waiter_count(), 2u);
  EXPECT_EQ(sem->available_permits(), 0u);

  held.release();
  poll(io);
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(last->done);
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(sem->available_permits(), 1u);
  EXPECT_EQ(sem->waiter_count(), 0u);
}

TEST(AsyncSemaphore, CancellingTheOnlyWaiterKeepsAReleasedPermitInThePool) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  asio::cancellation_signal cancel;
  auto waiter = spawn_task(io.get_executor(), take(sem), cancel.slot());
  poll(io);
  cancel.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(waiter->aborted());
  // The queue is already empty when this release happens, so the permit goes back to the pool
  // instead of to the cancelled waiter.
  held.release();
  EXPECT_EQ(sem->available_permits(), 1u);
  EXPECT_EQ(sem->waiter_count(), 0u);
}

TEST(AsyncSemaphore, CancellationAfterTheHandOverKeepsThePermitWithTheWaiterUntilItUnwinds) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  asio::cancellation_signal cancel;
  std::atomic<bool> got_permit{false};
  auto waiter = spawn_task(io.get_executor(), [](std::shared_ptr<Semaphore> s, std::atomic<bool>& got)
                                                  -> asio::awaitable<int> {
    OwnedPermit p = co_await s->acquire();
    // Records that acquire returned a real permit, even though a cancellation was pending when it
    // was granted.
    got = static_cast<bool>(p);
    // The next wait sees the cancellation and unwinds, giving the permit back.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 1;
  }(sem, got_permit), cancel.slot());
  poll(io);
  // On the io thread, so that the cancellation reaches the waiter after the hand-over and before the
  // waiter has resumed (emitted from elsewhere it would be queued behind the resumption).
  asio::post(io, [&] {
    held.release();
    cancel.emit(asio::cancellation_type::terminal);
  });
  poll(io);
  ASSERT_TRUE(waiter->done);
  EXPECT_TRUE(got_permit);
  EXPECT_TRUE(waiter->aborted());
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncSemaphore, FifoAcrossStrandsOfAMultiThreadedContext) {
  asio::io_context io(4);
  auto sem = Semaphore::create(1);
  OwnedPermit held = sem->try_acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  // The work guard keeps run() on the four threads from returning while no handler is pending.
  // Resetting it lets them finish so that join returns.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });

  constexpr int kWaiters = 16;
  std::vector<std::shared_ptr<test_support::SpawnedTask<int>>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    // Sixteen waiters each run on their own strand of a four-thread context.
    tasks.push_back(spawn_task(asio::make_strand(io), [](std::shared_ptr<Semaphore> s, int me, std::mutex& m,
                                                          std::vector<int>& log) -> asio::awaitable<int> {
      OwnedPermit p = co_await s->acquire();
      {
        // Waiters append from different threads, so the shared log is locked.
        std::lock_guard lock(m);
        log.push_back(me);
      }
      co_return me;
    }(sem, i, order_mutex, order)));
    // wait_for polls waiter_count, so each waiter is queued before the next is spawned, and the
    // expected arrival order is 0..15 even with four threads running them.
    ASSERT_TRUE(wait_for([&] { return sem->waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  held.release();
  EXPECT_TRUE(wait_for([&] { return tasks.back()->done.load(); }));
  guard.reset();
  for (auto& t : threads) t.join();

  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sem->available_permits(), 1u);
}

// Many workers on the strands of a multi-threaded io_context take permits with timed waits (some with
// a limit of zero), endless waits and waits cancelled at a random moment, hold them for a random while
// and give them back. A permit lost would leave an endless wait hanging or fewer permits at the end;
// a permit duplicated would let more holders in at once than there are permits, or leave more at the
// end.
struct StressStats {
  // held counts the current holders and max_held records the peak. over_limit counts each entry
  // into hold that found more holders than there are permits.
  std::atomic<int> held{0};
  std::atomic<int> max_held{0};
  std::atomic<int> over_limit{0};
  // Each attempt ends in exactly one of acquired, timed_out or aborted, and the test checks that
  // they add up to attempts.
  std::atomic<std::uint64_t> acquired{0};
  std::atomic<std::uint64_t> timed_out{0};
  std::atomic<std::uint64_t> aborted{0};
  std::atomic<std::uint64_t> attempts{0};
};

// Three permits for 48 workers keep the queue long, so releases, timeouts and cancellations race
// often.
constexpr int kStressPermits = 3;

// Holds `permit` for a random while (no wait, a few hops through the executor, or a short timer).
asio::awaitable<void> hold(OwnedPermit permit, std::uint32_t seed, StressStats& st) {
  // Moving the permit into a local ties its return to this frame, so it goes back when the
  // coroutine ends or when cancellation unwinds it.
  OwnedPermit mine = std::move(permit);
  const int now_held = ++st.held;
  struct Leave {
    StressStats& st;
    ~Leave() { --st.held; }  // runs before `mine` gives the permit back
  } leave{st};
  if (now_held > kStressPermits) ++st.over_limit;
  int seen = st.max_held.load();
  // compare_exchange_weak reloads seen when it fails, so the loop stops once seen is at least
  // now_held, and concurrent holders can only raise the maximum.
  while (now_held > seen && !st.max_held.compare_exchange_weak(seen, now_held)) {
  }
  auto ex = co_await asio::this_coro::executor;
  // seed % 3 picks how the permit is held: 0 returns at once, 1 hops through the executor seed % 4
  // times, and 2 sleeps seed % 50 microseconds. For example, seed 7 gives case 1 with 3 hops.
  switch (seed % 3) {
    case 0:
      break;
    case 1:
      for (std::uint32_t i = 0; i < seed % 4; ++i) co_await asio::post(ex, asio::use_awaitable);
      break;
    default: {
      asio::steady_timer timer(ex, std::chrono::microseconds(seed % 50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> stress_worker(std::shared_ptr<Semaphore> sem, std::uint32_t seed, int rounds,
                                    StressStats& st) {
  // Each worker's generator is seeded from the test's fixed sequence, so its choices repeat from
  // run to run even though the thread interleaving does not.
  std::mt19937 rng(seed);
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    ++st.attempts;
    // kind 0 or 1, about half the rounds, is a timed wait of 0 to 199 microseconds. kind 2 is a
    // wait that a signal cancels after a random delay, and kind 3 is an untimed acquire.
    const std::uint32_t kind = rng() % 4;
    const std::uint32_t hold_seed = rng();
    if (kind <= 1) {
      auto r = co_await sem->acquire_for(std::chrono::microseconds(rng() % 200));
      if (r) {
        ++st.acquired;
        co_await hold(std::move(r).value(), hold_seed, st);
      } else {
        ++st.timed_out;
      }
    } else if (kind == 2) {
      auto signal = std::make_shared<asio::cancellation_signal>();
      // The signal can arrive while the attempt is waiting, while it is holding, or after it has
      // finished.
      test_support::emit_after(ex, signal, rng() % 12);
      const bool timed = rng() % 2 == 0;
      const auto limit = std::chrono::microseconds(rng() % 400);
      // The attempt runs as a coroutine of its own, so the cancellation slot applies to it alone,
      // and a cancelled attempt ends in the catch without stopping the worker.
      auto attempt = [sem, timed, limit, hold_seed, &st]() -> asio::awaitable<void> {
        bool got = false;
        try {
          OwnedPermit p;
          if (timed) {
            auto r = co_await sem->acquire_for(limit);
            if (!r) {
              ++st.timed_out;
              co_return;
            }
            p = std::move(r).value();
          } else {
            p = co_await sem->acquire();
          }
          got = true;
          ++st.acquired;
          co_await hold(std::move(p), hold_seed, st);
        } catch (const boost::system::system_error& e) {
          // Any error other than cancellation is rethrown out of the worker.
          if (e.code() != asio::error::operation_aborted) throw;
          // Cancelled while holding: counted as acquired, and the permit went back while unwinding.
          if (!got) ++st.aborted;
        }
      };
      // The worker awaits the spawned attempt, so no two rounds of one worker ever overlap.
      co_await asio::co_spawn(ex, std::move(attempt),
                              asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } else {
      OwnedPermit p = co_await sem->acquire();
      ++st.acquired;
      co_await hold(std::move(p), hold_seed, st);
    }
  }
}

TEST(AsyncSemaphoreStress, TimedAndCancelledWaitsRacingReleasesNeitherLoseNorDuplicatePermits) {
  constexpr int kWorkers = 48;
  constexpr int kRounds = 150;
  constexpr int kThreads = 4;
  StressStats st;
  auto sem = Semaphore::create(kStressPermits);
  std::mt19937 seeds(20240611);
  // 48 workers run on strands of a four-thread context, and the result reports whether all of them
  // ended and how many failed.
  const auto run = test_support::run_on_strands(kWorkers, kThreads, [&](int) {
    return stress_worker(sem, seeds(), kRounds, st);
  });
  ASSERT_TRUE(run.all_ended) << "a waiter was never resolved (a permit was lost)";
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(st.over_limit.load(), 0);
  EXPECT_LE(st.max_held.load(), kStressPermits);
  EXPECT_EQ(st.held.load(), 0);
  // All three permits back and no waiter left, after 48 times 150 = 7200 attempts, means no permit
  // was lost or duplicated.
  EXPECT_EQ(sem->available_permits(), static_cast<std::size_t>(kStressPermits));
  EXPECT_EQ(sem->waiter_count(), 0u);
  // Every attempt ended exactly one way.
  EXPECT_EQ(st.attempts.load(), static_cast<std::uint64_t>(kWorkers) * kRounds);
  EXPECT_EQ(st.acquired + st.timed_out + st.aborted, st.attempts.load());
  RecordProperty("acquired", std::to_string(st.acquired.load()));
  RecordProperty("timed_out", std::to_string(st.timed_out.load()));
  RecordProperty("aborted", std::to_string(st.aborted.load()));
}

}  // namespace
