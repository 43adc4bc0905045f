/*
 * Exercises the concurrency limiter and the engine scheduling built on it. A ConcurrencyLimiter
 * keeps a record, read through snapshot, of a size and a semaphore that init sets once and
 * reconfigure may replace. EngineScheduling pairs such a limiter with a one-permit engine
 * semaphore and a count of active generations. take_generation_slot waits first on the semaphore
 * of the snapshot it is given, counts the generation once past it, and then waits for the engine,
 * yielding a GenerationSlot that gives everything back on release or destruction, or an error
 * naming the wait that ran out. Coroutines run on an io_context driven by poll and run_until, and
 * the fixture checks the engine is idle before and after each test.
 */
#include "server_core/concurrency_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "support/async_test.hpp"
#include "server_core/engine_permit.hpp"

namespace {

namespace asio = boost::asio;
using concurrency_limiter::Clock;
using concurrency_limiter::ConcurrencyLimiter;
using concurrency_limiter::EngineScheduling;
using concurrency_limiter::OwnedPermit;
using concurrency_limiter::SlotResult;
using concurrency_limiter::SlotWait;
using test_support::spawn_task;
using namespace std::chrono_literals;

// The largest time point, a deadline that never passes, so only a release or a cancellation can
// end such a wait.
constexpr auto kNoLimit = Clock::time_point::max();

using test_support::poll;
using test_support::run_until;

// Reads whatever record the limiter holds now, and goes through value(), so call it only once the
// limiter has been initialised.
std::size_t free_permits(const ConcurrencyLimiter& limiter) {
  return limiter.snapshot().value().semaphore->available_permits();
}

// Every test has a scheduling of its own, and must end with its engine permit free and nothing counted.
class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { ExpectIdleEngine(); }
  void TearDown() override { ExpectIdleEngine(); }
  // Checks that the single engine permit is free, nobody is queued for it and no generation is
  // counted; run after a test, it catches a slot or permit that was never given back.
  void ExpectIdleEngine() const {
    EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 1u);
    EXPECT_EQ(scheduling.engine_semaphore()->waiter_count(), 0u);
    EXPECT_EQ(scheduling.active_generations(), 0u);
  }

  // A slot of `scheduling`, passing `limiter`'s record.
  std::shared_ptr<test_support::SpawnedTask<SlotResult>> take_slot(ConcurrencyLimiter& limiter,
                                                                   Clock::time_point deadline,
                                                                   asio::cancellation_slot cancel = {}) {
    // The snapshot is read when take_slot is called, not when the coroutine first runs, so a later
    // reconfigure does not change which semaphore this slot waits on.
    return spawn_task(io.get_executor(), scheduling.take_generation_slot(limiter.snapshot(), deadline), cancel);
  }

  // Declared before io, so io is destroyed first and any coroutine still pending on it goes while
  // the scheduling still exists.
  EngineScheduling scheduling;
  asio::io_context io;
};

// Collects the limiter's events as "LEVEL target: message" lines (the level as an enum value, so
// the test does not depend on how the facility spells level names).
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns what was collected and empties the buffer, under the sink's mutex so it cannot
  // interleave with a line being written.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Indexed by spdlog's level enum, whose values run from trace at 0 to off at 6 in this order.
    static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
    text_ += kNames[msg.level];
    text_ += ' ';
    text_.append(msg.logger_name.data(), msg.logger_name.size());
    text_ += ": ";
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

class LimiterLog {
 public:
  // Adds the recording sink to the named logger and lowers its level to trace so the DEBUG
  // deferral lines are recorded; lines are written with the logger's full name, which the tests
  // expect as extension_backend::concurrency_limiter.
  LimiterLog() : logger_(logging::get("concurrency_limiter")), old_level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LimiterLog() {
    // Removes only this sink and restores the level, so a later test sees the logger as it was.
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  std::string take() { return sink_->take(); }

 private:
  // Must stay declared before old_level_, which the constructor reads through it; members are
  // initialised in declaration order.
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST(ConcurrencyLimiterInit, ZeroMeansOneAndTheFirstInitialisationWins) {
  ConcurrencyLimiter limiter;
  EXPECT_FALSE(limiter.snapshot().has_value());
  LimiterLog log;
  // Zero is taken as one permit.
  limiter.init(0);
  auto first = limiter.snapshot();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->max_concurrent, 1u);
  EXPECT_EQ(first->semaphore->available_permits(), 1u);

  // A second init is ignored: the size stays 1 and the semaphore object is the same one.
  limiter.init(3);
  auto second = limiter.snapshot();
  EXPECT_EQ(second->max_concurrent, 1u);
  EXPECT_EQ(second->semaphore, first->semaphore);
  // The log is attached after the first snapshot, so both init calls are recorded here, and
  // neither writes anything.
  EXPECT_EQ(log.take(), "");  // start-up logs the outcome, not init
}

TEST(ConcurrencyLimiterInit, ASchedulingStartsWithAnUninitialisedLimiterThatKeepsItsFirstSize) {
  EngineScheduling scheduling;
  // A scheduling's own limiter starts without a record, while its engine semaphore already has its
  // one permit.
  EXPECT_FALSE(scheduling.limiter().snapshot().has_value());
  scheduling.limiter().init(2);
  scheduling.limiter().init(5);
  ASSERT_TRUE(scheduling.limiter().snapshot().has_value());
  EXPECT_EQ(scheduling.limiter().snapshot().value().max_concurrent, 2u);
  EXPECT_FALSE(scheduling.generation_in_flight());
  EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 1u);
  EXPECT_EQ(scheduling.active_generations(), 0u);
}

TEST(GenerationSlotLifetime, ASlotMayOutliveItsSchedulingAndGivesBackOnce) {
  asio::io_context io;
  std::optional<concurrency_limiter::GenerationSlot> held;
  std::shared_ptr<async_semaphore::Semaphore> engine;
  std::shared_ptr<async_semaphore::Semaphore> limiter_semaphore;
  {
    EngineScheduling scheduling;
    scheduling.limiter().init(1);
    engine = scheduling.engine_semaphore();
    limiter_semaphore = scheduling.limiter().snapshot().value().semaphore;
    auto slot = spawn_task(io.get_executor(), scheduling.take_generation_slot(scheduling.limiter().snapshot(), kNoLimit));
    poll(io);
    ASSERT_TRUE(slot->done);
    ASSERT_TRUE(*slot->value);
    // Moved out of the task so the slot lives past the scheduling's scope.
    held.emplace(std::move(slot->value->value()));
    EXPECT_EQ(scheduling.active_generations(), 1u);
  }
  EXPECT_TRUE(held->held());
  EXPECT_EQ(engine->available_permits(), 0u);
  held->release();
  // The second release does nothing: the engine comes back to 1, not 2, and the limiter to its
  // size of 1.
  held->release();
  EXPECT_FALSE(held->held());
  EXPECT_EQ(engine->available_permits(), 1u);
  EXPECT_EQ(limiter_semaphore->available_permits(), 1u);
}

TEST(ConcurrencyLimiterReconfigure, Cases) {
  struct Case {
    const char* name;
    std::size_t installed;  // 0: not initialised
    bool permit_out;
    std::size_t requested;
    const char* reason;
    bool installs;
    std::size_t max_after;  // 0: still not initialised
    std::string log;
  };
  const std::string target = "extension_backend::concurrency_limiter";
  // What the rows show: an uninitialised limiter is always installed and logged at INFO; while
  // idle, the same size after zero becomes one is a no-op without a log and another size gets a
  // new semaphore; with any permit out nothing changes, even for the same size, and a DEBUG line
  // reports the requested size after that mapping.
  const Case cases[] = {
      {"initialises a limiter start-up has not initialised", 0, false, 3, "inference_hardware", true, 3,
       "INFO " + target + ": concurrency limiter reconfigured max_concurrent=3 reason=inference_hardware\n"},
      {"the current size while idle", 2, false, 2, "inference_hardware", false, 2, ""},
      {"zero is one, the current size while idle", 1, false, 0, "remote_handshake", false, 1, ""},
      {"another size while idle", 2, false, 1, "remote_opaque", true, 1,
       "INFO " + target + ": concurrency limiter reconfigured max_concurrent=1 reason=remote_opaque\n"},
      {"zero is one while idle", 3, false, 0, "remote_handshake", true, 1,
       "INFO " + target + ": concurrency limiter reconfigured max_concurrent=1 reason=remote_handshake\n"},
      {"another size while a permit is out", 2, true, 3, "remote_handshake", false, 2,
       "DEBUG " + target +
           ": concurrency limiter reconfiguration deferred while requests are active current=2 requested=3 "
           "reason=remote_handshake\n"},
      {"the same size while a permit is out", 2, true, 2, "inference_hardware", false, 2,
       "DEBUG " + target +
           ": concurrency limiter reconfiguration deferred while requests are active current=2 requested=2 "
           "reason=inference_hardware\n"},
      {"zero while a permit is out", 3, true, 0, "remote_opaque", false, 3,
       "DEBUG " + target +
           ": concurrency limiter reconfiguration deferred while requests are active current=3 requested=1 "
           "reason=remote_opaque\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrencyLimiter limiter;
    if (c.installed != 0) limiter.init(c.installed);
    const auto before = limiter.snapshot();
    OwnedPermit out;
    // One permit taken from the current semaphore is enough to make the limiter not idle.
    if (c.permit_out) out = before->semaphore->try_acquire();
    // Attached after init, so only what reconfigure logs is compared.
    LimiterLog log;

    EXPECT_EQ(limiter.reconfigure(c.requested, c.reason), c.installs);
    EXPECT_EQ(log.take(), c.log);
    const auto after = limiter.snapshot();
    if (c.max_after == 0) {
      EXPECT_FALSE(after.has_value());
      continue;
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->max_concurrent, c.max_after);
    // A new semaphore starts full; a kept one still lacks the permit in out. Installed 2 with a
    // permit out and 3 requested: nothing installed, 2 − 1 = 1 free.
    EXPECT_EQ(after->semaphore->available_permits(), c.installs ? c.max_after : c.max_after - (c.permit_out ? 1 : 0));
    if (before) {
      // Installing replaces the semaphore object; otherwise the very same object stays.
      EXPECT_EQ(after->semaphore == before->semaphore, !c.installs);
    }
  }
}

TEST_F(ConcurrencyTest, APermitTakenBeforeAReplacementGoesBackToTheOldSemaphore) {
  ConcurrencyLimiter limiter;
  limiter.init(2);
  // A request reads the record ...
  auto old = limiter.snapshot();
  // ... the limiter is resized while idle ...
  ASSERT_TRUE(limiter.reconfigure(3, "inference_hardware"));
  // ... and the request then waits on the semaphore it read.
  auto taken = take_slot(limiter, kNoLimit);  // (this one reads the new record)
  // Waits on the replaced semaphore: it takes one of the old permits, leaving 1 there, and then
  // queues for the engine that taken already holds.
  auto late = spawn_task(io.get_executor(), scheduling.take_generation_slot(old, kNoLimit));
  poll(io);
  ASSERT_TRUE(taken->done);
  ASSERT_TRUE(*taken->value);
  EXPECT_EQ(old->semaphore->available_permits(), 1u);  // the late request holds an old permit
  EXPECT_EQ(free_permits(limiter), 2u);                 // the new semaphore sees only its own

  taken->value.reset();
  poll(io);
  ASSERT_TRUE(late->done);
  ASSERT_TRUE(*late->value);
  // taken's permit went back to the new semaphore, and late's permit never came from it, so all 3
  // are free.
  EXPECT_EQ(free_permits(limiter), 3u);
  // The old permit does not block resizing the new semaphore.
  EXPECT_TRUE(limiter.reconfigure(1, "remote_opaque"));
  late->value.reset();
  // The released permit goes back to the semaphore it came from: the old one is back to 2 and the
  // current one is untouched at 1.
  EXPECT_EQ(old->semaphore->available_permits(), 2u);
  EXPECT_EQ(free_permits(limiter), 1u);
}

TEST_F(ConcurrencyTest, AcquirePermitOutcomes) {
  ConcurrencyLimiter uninitialised;
  auto none = spawn_task(io.get_executor(), uninitialised.acquire_permit(Clock::now() + 1h));
  ConcurrencyLimiter limiter;
  limiter.init(1);
  // The deadline has already passed, but a free permit is taken without waiting.
  auto first = spawn_task(io.get_executor(), limiter.acquire_permit(Clock::now() - 1s));  // free: taken
  poll(io);
  ASSERT_TRUE(none->done);
  ASSERT_TRUE(*none->value);
  EXPECT_FALSE(none->value->value().has_value());  // no limiter: go on without a permit
  ASSERT_TRUE(first->done);
  ASSERT_TRUE(*first->value);
  ASSERT_TRUE(first->value->value().has_value());

  // This overload takes a relative limit; with the only permit held by first it fails after 1 ms,
  // and the waiter count of 0 shows the timed-out wait left no queue entry behind.
  auto late = spawn_task(io.get_executor(), limiter.acquire_permit(1ms));
  ASSERT_TRUE(run_until(io, [&] { return late->done.load(); }));
  EXPECT_FALSE(*late->value);  // timed out
  EXPECT_EQ(limiter.snapshot().value().semaphore->waiter_count(), 0u);
  first->value.reset();
  // Dropping the result gives its permit back at once, without polling.
  EXPECT_EQ(free_permits(limiter), 1u);
}

TEST_F(ConcurrencyTest, ALimiterOfThreeAdmitsTwoMoreWaitersForTheEngineAndQueuesTheFourth) {
  ConcurrencyLimiter& limiter = scheduling.limiter();
  limiter.init(3);
  const auto& engine = scheduling.engine_semaphore();

  auto running = take_slot(limiter, kNoLimit);
  poll(io);
  ASSERT_TRUE(running->done);
  ASSERT_TRUE(*running->value);
  EXPECT_TRUE(running->value->value().has_engine_permit());
  EXPECT_TRUE(running->value->value().has_limiter_permit());
  EXPECT_EQ(scheduling.active_generations(), 1u);

  auto second = take_slot(limiter, kNoLimit);
  // Both pass the limiter, which then has no permit left, are counted, and queue for the engine
  // that running holds.
  auto third = take_slot(limiter, kNoLimit);
  poll(io);
  EXPECT_EQ(scheduling.active_generations(), 3u);
  EXPECT_EQ(engine->waiter_count(), 2u);
  EXPECT_EQ(free_permits(limiter), 0u);

  auto fourth = take_slot(limiter, kNoLimit);
  poll(io);
  EXPECT_FALSE(fourth->done);
  EXPECT_EQ(scheduling.active_generations(), 3u);  // not counted while it waits on the limiter
  EXPECT_EQ(limiter.snapshot().value().semaphore->waiter_count(), 1u);
  EXPECT_EQ(engine->waiter_count(), 2u);

  // The first generation ends: the second gets the engine, the fourth passes the limiter.
  running->value.reset();
  // running returns its limiter permit and the engine: the engine goes to second, while fourth
  // takes the freed limiter permit and queues behind third, so the engine still has 2 waiters and
  // the count stays 3.
  poll(io);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(third->done);
  EXPECT_FALSE(fourth->done);
  EXPECT_EQ(scheduling.active_generations(), 3u);
  EXPECT_EQ(limiter.snapshot().value().semaphore->waiter_count(), 0u);
  EXPECT_EQ(engine->waiter_count(), 2u);

  second->value.reset();
  poll(io);
  ASSERT_TRUE(third->done);
  third->value.reset();
  poll(io);
  ASSERT_TRUE(fourth->done);
  EXPECT_EQ(scheduling.active_generations(), 1u);
  EXPECT_TRUE(scheduling.generation_in_flight());
  fourth->value.reset();
  // Nothing is polled after this reset: giving a slot back happens immediately.
  EXPECT_EQ(free_permits(limiter), 3u);
  EXPECT_FALSE(scheduling.generation_in_flight());
}

TEST_F(ConcurrencyTest, WithoutALimiterASlotHoldsOnlyTheEnginePermitAndTheCount) {
  ConcurrencyLimiter uninitialised;
  auto slot = take_slot(uninitialised, kNoLimit);
  poll(io);
  ASSERT_TRUE(slot->done);
  ASSERT_TRUE(*slot->value);
  concurrency_limiter::GenerationSlot held = std::move(slot->value->value());
  EXPECT_TRUE(held.held());
  EXPECT_TRUE(held.has_engine_permit());
  EXPECT_FALSE(held.has_limiter_permit());
  EXPECT_EQ(scheduling.active_generations(), 1u);

  // Moving hands the slot on; the moved-from slot gives nothing back.
  concurrency_limiter::GenerationSlot moved = std::move(held);
  EXPECT_FALSE(held.held());  // NOLINT(bugprone-use-after-move)
  // Releasing a moved-from slot changes nothing: the count and the engine stay taken through
  // moved.
  held.release();
  EXPECT_EQ(scheduling.active_generations(), 1u);
  EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 0u);
  moved.release();
  // The second release does nothing; the count falls to 0 only once.
  moved.release();
  EXPECT_EQ(scheduling.active_generations(), 0u);
}

TEST_F(ConcurrencyTest, GivingUpLeavesTheCountAndTheLimiterAsBefore) {
  // Each case blocks one wait, then gives up during it; afterwards everything is as before it came.
  enum class GiveUp { time_out, cancel };
  struct Case {
    const char* name;
    bool block_limiter;  // else block the engine
    GiveUp how;
  };
  const Case cases[] = {
      {"time-out waiting for the limiter", true, GiveUp::time_out},
      {"time-out waiting for the engine", false, GiveUp::time_out},
      {"client gone while waiting for the limiter", true, GiveUp::cancel},
      {"client gone while waiting for the engine", false, GiveUp::cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrencyLimiter limiter;
    limiter.init(2);
    // Limiter case: both permits are taken, so the waiter stays at the limiter, not counted.
    // Engine case: only the engine is held, so the waiter passes the limiter, is counted and waits
    // there.
    OwnedPermit blocker_a, blocker_b;
    if (c.block_limiter) {
      blocker_a = limiter.snapshot().value().semaphore->try_acquire();
      blocker_b = limiter.snapshot().value().semaphore->try_acquire();
    } else {
      blocker_a = scheduling.engine_semaphore()->try_acquire();  // an embedding call
    }
    // Read after blocking: 0 in the limiter cases, 2 in the engine cases, where the limiter permit
    // the waiter took before its engine wait must come back when it gives up.
    const auto free_before = free_permits(limiter);
    asio::cancellation_signal cancel;
    // 300 ms keeps the deadline ahead of the first poll, so the wait has truly started when it
    // runs out; a cancel case has no deadline, so only the signal can end it.
    auto deadline = c.how == GiveUp::time_out ? Clock::now() + 300ms : kNoLimit;
    auto waiting = take_slot(limiter, deadline, cancel.slot());
    poll(io);
    ASSERT_FALSE(waiting->done);
    EXPECT_EQ(scheduling.active_generations(), c.block_limiter ? 0u : 1u);
    if (c.how == GiveUp::cancel) cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return waiting->done.load(); }));

    if (c.how == GiveUp::cancel) {
      EXPECT_TRUE(waiting->aborted());
    } else {
      ASSERT_TRUE(waiting->value.has_value());
      ASSERT_FALSE(*waiting->value);
      // The error names the wait that ran out, so a caller can tell the limiter queue from the
      // engine.
      EXPECT_EQ(waiting->value->error().wait, c.block_limiter ? SlotWait::limiter : SlotWait::engine);
    }
    EXPECT_EQ(scheduling.active_generations(), 0u);
    EXPECT_EQ(free_permits(limiter), free_before);
    EXPECT_EQ(limiter.snapshot().value().semaphore->waiter_count(), 0u);
    EXPECT_EQ(scheduling.engine_semaphore()->waiter_count(), 0u);
  }
}

TEST_F(ConcurrencyTest, FreePermitsAreTakenEvenWhenTheDeadlineHasPassed) {
  ConcurrencyLimiter limiter;
  limiter.init(1);
  // A deadline 1 s gone still gets the free permit and the free engine; the deadline only limits
  // waiting.
  auto slot = take_slot(limiter, Clock::now() - 1s);
  poll(io);
  ASSERT_TRUE(slot->done);
  ASSERT_TRUE(*slot->value);
  EXPECT_TRUE(slot->value->value().has_limiter_permit());
  slot->value.reset();
}

TEST_F(ConcurrencyTest, GenerationInFlight) {
  const auto& engine = scheduling.engine_semaphore();
  ConcurrencyLimiter& limiter = scheduling.limiter();
  {
    // The limiter not initialised yet.
    EXPECT_FALSE(scheduling.generation_in_flight());
    OwnedPermit embedding = engine->try_acquire();  // an embedding call holds the engine
    // Without a limiter, an engine permit held by anyone is enough.
    EXPECT_TRUE(scheduling.generation_in_flight());
  }
  limiter.init(2);
  EXPECT_FALSE(scheduling.generation_in_flight());
  {
    OwnedPermit embedding = engine->try_acquire();
    EXPECT_TRUE(scheduling.generation_in_flight());
  }
  {
    OwnedPermit admitted = limiter.snapshot().value().semaphore->try_acquire();
    // A limiter permit out counts as in flight even with the engine free.
    EXPECT_TRUE(scheduling.generation_in_flight());
  }
  {
    // Counted while it waits for the engine, even with the engine's holder gone meanwhile.
    OwnedPermit embedding = engine->try_acquire();
    auto waiting = take_slot(limiter, kNoLimit);
    poll(io);
    EXPECT_EQ(scheduling.active_generations(), 1u);
    embedding.release();
    // The engine is free but waiting has not resumed yet; it is still counted, so a generation is
    // in flight.
    EXPECT_TRUE(scheduling.generation_in_flight());
    poll(io);
    ASSERT_TRUE(waiting->done);
    // It now holds the engine itself.
    EXPECT_TRUE(scheduling.generation_in_flight());
    waiting->value.reset();
  }
  EXPECT_FALSE(scheduling.generation_in_flight());
}

TEST(QueueWaitBudget, NoneOrZeroMeansThirtySeconds) {
  // No value or zero gives the default 30000 ms; any other value, even 1, is used as given.
  EXPECT_EQ(concurrency_limiter::queue_wait_budget_ms(std::nullopt), 30000u);
  EXPECT_EQ(concurrency_limiter::queue_wait_budget_ms(0), 30000u);
  EXPECT_EQ(concurrency_limiter::queue_wait_budget_ms(1), 1u);
  EXPECT_EQ(concurrency_limiter::queue_wait_budget_ms(45000), 45000u);
}

TEST_F(ConcurrencyTest, EnginePermitWaits) {
  auto& engine = *scheduling.engine_semaphore();
  auto holder = spawn_task(io.get_executor(), traffic_controller::acquire_engine_permit(engine));
  auto timed = spawn_task(io.get_executor(), traffic_controller::acquire_engine_permit_within(engine, 1ms));
  auto endless = spawn_task(io.get_executor(),
                            traffic_controller::acquire_engine_permit_within(engine, std::chrono::milliseconds::max()));
  // Runs until the 1 ms wait gives up; holder still has the engine, so endless must still be
  // queued.
  ASSERT_TRUE(run_until(io, [&] { return timed->done.load(); }));
  ASSERT_TRUE(holder->done);
  EXPECT_TRUE(*holder->value);
  EXPECT_FALSE(*timed->value);
  EXPECT_FALSE(endless->done);  // a limit too large to add to now does not time out at once
  holder->value.reset();
  poll(io);
  ASSERT_TRUE(endless->done);
  EXPECT_TRUE(*endless->value);
  endless->value.reset();
}

// Generations taken concurrently on the strands of a multi-threaded io_context, with budgets that run
// out in either wait and clients that go away at random moments: the engine is never used by two at
// once, the count never exceeds the limiter's size, and afterwards everything is given back.
struct SlotStressStats {
  // Generations between admission and leaving; above 1 means two held the engine at once, which
  // counts as a violation.
  std::atomic<int> on_engine{0};
  std::atomic<int> violations{0};
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::uint64_t> limiter_time_outs{0};
  std::atomic<std::uint64_t> engine_time_outs{0};
  std::atomic<std::uint64_t> abandoned{0};
};

// Both the limiter's size and the most generations allowed to be counted at once.
constexpr std::size_t kStressLimit = 3;

asio::awaitable<void> generation(const EngineScheduling& scheduling, Clock::time_point deadline, std::uint32_t hold,
                                 SlotStressStats& st) {
  auto r = co_await scheduling.take_generation_slot(scheduling.limiter().snapshot(), deadline);
  if (!r) {
    // A refused slot counts against the wait that ran out and is not admitted.
    ++(r.error().wait == SlotWait::limiter ? st.limiter_time_outs : st.engine_time_outs);
    co_return;
  }
  concurrency_limiter::GenerationSlot slot = std::move(r).value();
  ++st.admitted;
  if (++st.on_engine > 1) ++st.violations;
  if (scheduling.active_generations() > kStressLimit) ++st.violations;
  // Declared after slot, so it is destroyed first on every way out of the coroutine, and on_engine
  // falls before the engine can pass to the next generation.
  struct Leave {
    SlotStressStats& st;
    ~Leave() { --st.on_engine; }  // before the slot gives the engine permit back
  } leave{st};
  auto ex = co_await asio::this_coro::executor;
  // Holds the engine for 0 to 3 posts, giving other strands a chance to run, and to be cancelled,
  // in the meantime.
  for (std::uint32_t i = 0; i < hold % 4; ++i) co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> slot_stress_worker(std::shared_ptr<EngineScheduling> scheduling, std::uint32_t seed,
                                         int rounds, SlotStressStats& st) {
  std::mt19937 rng(seed);
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    // 0: a deadline only; 1: a cancellation only, with no deadline; 2: both, whichever comes
    // first.
    const std::uint32_t kind = rng() % 3;
    const std::uint32_t hold = rng();
    // A budget of 0 to 1499 µs, short enough that both waits often run out.
    const auto budget = std::chrono::microseconds(rng() % 1500);
    if (kind == 0) {
      co_await generation(*scheduling, Clock::now() + budget, hold, st);
      continue;
    }
    // The client goes away at a random moment (possibly while it holds its slot).
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The signal fires after rng() % 16, a value from 0 to 15 passed to emit_after, so it can land
    // before, during or after the slot is held.
    test_support::emit_after(ex, signal, rng() % 16);
    const auto deadline = kind == 1 ? kNoLimit : Clock::now() + budget;
    try {
      co_await asio::co_spawn(ex, generation(*scheduling, deadline, hold, st),
                              asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      // Only cancellation counts as abandonment; any other error leaves the worker through the
      // rethrow.
      if (e.code() != asio::error::operation_aborted) throw;
      ++st.abandoned;
    }
  }
}

TEST(GenerationSlotStress, EverythingTakenIsGivenBackExactlyOnce) {
  constexpr int kWorkers = 32;
  constexpr int kRounds = 120;
  constexpr int kThreads = 4;
  SlotStressStats st;
  auto scheduling = std::make_shared<EngineScheduling>();
  ConcurrencyLimiter& limiter = scheduling->limiter();
  limiter.init(kStressLimit);
  // A fixed seed gives the workers the same random rounds on each run, though the thread
  // interleaving still varies.
  std::mt19937 seeds(7);
  const auto run = test_support::run_on_strands(kWorkers, kThreads, [&](int) {
    return slot_stress_worker(scheduling, seeds(), kRounds, st);
  });
  // all_ended false means some worker never finished, a wait that neither got a slot nor was
  // refused.
  ASSERT_TRUE(run.all_ended) << "a generation never got its slot or its refusal";
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(st.violations.load(), 0);
  EXPECT_EQ(scheduling->active_generations(), 0u);
  EXPECT_EQ(scheduling->engine_semaphore()->available_permits(), 1u);
  EXPECT_EQ(scheduling->engine_semaphore()->waiter_count(), 0u);
  EXPECT_EQ(free_permits(limiter), kStressLimit);
  EXPECT_EQ(limiter.snapshot().value().semaphore->waiter_count(), 0u);
  EXPECT_FALSE(scheduling->generation_in_flight());
  // Recorded for the report rather than asserted, since the counts depend on timing.
  RecordProperty("admitted", std::to_string(st.admitted.load()));
  RecordProperty("limiter_time_outs", std::to_string(st.limiter_time_outs.load()));
  RecordProperty("engine_time_outs", std::to_string(st.engine_time_outs.load()));
  RecordProperty("abandoned", std::to_string(st.abandoned.load()));
}

}  // namespace
