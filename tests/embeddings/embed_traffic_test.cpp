// The embed traffic gate: admission by class and by the counters, the refusals and their precedence,
// the 10 attempts of an interactive request during a generation, the engine permit, cancellation by the
// signal and abandonment by the caller at every wait (nothing leaks), the refusal body, the preemption
// test; and the service's classification of engine failure answers.

#include "embeddings/embed_traffic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_core/concurrency_limiter.hpp"
#include "support/async_test.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using embed_traffic::AcquireResult;
using embed_traffic::EmbedTrafficClass;
using embed_traffic::EmbedTrafficCounters;
using embed_traffic::EmbedTrafficRejection;
using test_support::run_until;
using test_support::spawn_task;
using AcquireTask = std::shared_ptr<test_support::SpawnedTask<AcquireResult>>;
using SlotTask = std::shared_ptr<test_support::SpawnedTask<concurrency_limiter::SlotResult>>;

constexpr auto kInteractive = EmbedTrafficClass::InteractiveQuery;
constexpr auto kBackground = EmbedTrafficClass::BackgroundIndex;

EmbedTrafficCounters counters(std::uint64_t interactive, std::uint64_t background, std::uint64_t waiting) {
  return {interactive, background, waiting};
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override { ExpectIdle(); }
  // After every case the counters are back at 0 and the engine permit is free.
  void TearDown() override { ExpectIdle(); }
  void ExpectIdle() const {
    EXPECT_EQ(gate.counters(), counters(0, 0, 0));
    EXPECT_EQ(free_engine_permits(), 1u);
    EXPECT_EQ(engine()->waiter_count(), 0u);
    EXPECT_EQ(scheduling.active_generations(), 0u);
  }
  // ENGINE_SEMAPHORE of the test's scheduling.
  const std::shared_ptr<async_semaphore::Semaphore>& engine() const { return scheduling.engine_semaphore(); }
  std::size_t free_engine_permits() const { return engine()->available_permits(); }

  AcquireTask acquire(EmbedTrafficClass c, const embed_traffic::CancelSignal& signal, asio::cancellation_slot slot = {}) {
    return spawn_task(io.get_executor(), gate.acquire(c, signal), slot);
  }
  // A generation in flight: counted, and holding the engine permit once it is free.
  SlotTask generation() {
    auto slot = spawn_task(io.get_executor(),
                           scheduling.take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max()));
    test_support::poll(io);
    return slot;
  }
  bool settle(const AcquireTask& t) {
    return run_until(io, [&] { return t->done.load(); });
  }
  static EmbedTrafficRejection rejection(const AcquireTask& t) { return t->value->error(); }

  asio::io_context io;
  embed_traffic::NeverCancelled never;
  // The scheduling of the generations below, and the gate over it: the generations are counted there
  // and take its ENGINE_SEMAPHORE, which the gate hands out.
  concurrency_limiter::EngineScheduling scheduling;
  embed_traffic::EmbedTrafficGate gate{scheduling};
};

TEST(TrafficClass, ParsedFromThePurpose) {
  struct Case {
    std::optional<std::string> purpose;
    EmbedTrafficClass fallback;
    EmbedTrafficClass expected;
  };
  const Case cases[] = {
      {std::nullopt, kInteractive, kInteractive},
      {std::nullopt, kBackground, kBackground},
      {"", kBackground, kBackground},
      {"   \t", kInteractive, kInteractive},
      {"\u3000", kBackground, kBackground},  // Unicode white space only
      {"query", kBackground, kInteractive},
      {" Interactive ", kBackground, kInteractive},
      {"INTERACTIVE_QUERY", kBackground, kInteractive},
      {"index", kInteractive, kBackground},
      {"background", kInteractive, kBackground},
      {"  Background_Index\n", kInteractive, kBackground},
      {"search", kBackground, kBackground},
      {"search", kInteractive, kInteractive},
      {"background index", kInteractive, kInteractive},
      {"\u0130ndex", kInteractive, kInteractive},  // no Unicode case folding
      // Not UTF-8: only ASCII white space is trimmed, so a broken sequence stays and names nothing.
      {"\xc0\xa0" "query", kBackground, kBackground},
      {"index\xc0\xa0", kInteractive, kInteractive},
      {" \xff ", kBackground, kBackground},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed_traffic::parse_traffic_class(c.purpose, c.fallback), c.expected) << c.purpose.value_or("<none>");
  }
  EXPECT_EQ(embed_traffic::display_name(kInteractive), "InteractiveQuery");
  EXPECT_EQ(embed_traffic::display_name(kBackground), "BackgroundIndex");
}

TEST(TrafficRejection, CodesMessagesAndBodies) {
  struct Case {
    EmbedTrafficRejection rejection;
    std::string_view name;
    std::string_view body;
  };
  const Case cases[] = {
      {EmbedTrafficRejection::GenerationInProgress, "GenerationInProgress",
       R"({"error":"GENERATION_IN_PROGRESS","code":"GENERATION_IN_PROGRESS","retryable":true,"message":"generation in progress; retry after chat completes","waitQueueDepth":0,"interactiveActive":0,"backgroundActive":0})"},
      {EmbedTrafficRejection::InteractivePreempt, "InteractivePreempt",
       R"({"error":"INTERACTIVE_PREEMPT","code":"INTERACTIVE_PREEMPT","retryable":true,"message":"interactive query embed preempted background indexing; retry shortly","waitQueueDepth":0,"interactiveActive":0,"backgroundActive":0})"},
      {EmbedTrafficRejection::QueueFull, "QueueFull",
       R"({"error":"EMBED_QUEUE_FULL","code":"EMBED_QUEUE_FULL","retryable":true,"message":"embed wait queue full; retry shortly","waitQueueDepth":0,"interactiveActive":0,"backgroundActive":0})"},
      {EmbedTrafficRejection::Cancelled, "Cancelled",
       R"({"error":"EMBED_CANCELLED","code":"EMBED_CANCELLED","retryable":false,"message":"embed wait cancelled","waitQueueDepth":0,"interactiveActive":0,"backgroundActive":0})"},
  };
  const concurrency_limiter::EngineScheduling scheduling;
  const embed_traffic::EmbedTrafficGate gate(scheduling);
  for (const auto& c : cases) {
    EXPECT_EQ(embed_traffic::display_name(c.rejection), c.name);
    EXPECT_EQ(wire_types::to_compact(gate.rejection_body(c.rejection)).value(), c.body);
  }
}

TEST_F(GateTest, NinthInteractiveRequestFindsTheQueueFull) {
  // The engine is busy, so eight admitted requests stay in the gate waiting for the permit.
  auto held = engine()->try_acquire();
  ASSERT_TRUE(held);
  std::vector<AcquireTask> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(acquire(kInteractive, never));
  ASSERT_TRUE(run_until(io, [&] { return gate.counters() == counters(8, 0, 8); }));

  // Refused at once, before its own (already fired) signal is looked at.
  embed_traffic::OneShotSignal fired;
  fired.fire();
  for (const embed_traffic::CancelSignal* signal : {static_cast<const embed_traffic::CancelSignal*>(&never),
                                                    static_cast<const embed_traffic::CancelSignal*>(&fired)}) {
    auto ninth = acquire(kInteractive, *signal);
    test_support::poll(io);
    ASSERT_TRUE(ninth->done);
    EXPECT_EQ(rejection(ninth), EmbedTrafficRejection::QueueFull);
  }
  EXPECT_EQ(wire_types::to_compact(gate.rejection_body(EmbedTrafficRejection::QueueFull)).value(),
            R"({"error":"EMBED_QUEUE_FULL","code":"EMBED_QUEUE_FULL","retryable":true,"message":"embed wait queue full; retry shortly","waitQueueDepth":8,"interactiveActive":8,"backgroundActive":0})");

  // The first waiter takes the permit and leaves the gate: a newcomer is let in at once.
  held.release();
  ASSERT_TRUE(settle(waiting[0]));
  ASSERT_TRUE(waiting[0]->value->ok());
  EXPECT_EQ(gate.counters(), counters(8, 0, 7));
  auto newcomer = acquire(kInteractive, never);
  test_support::poll(io);
  EXPECT_EQ(gate.counters(), counters(9, 0, 8));
  waiting.push_back(newcomer);

  // Each guard handed back passes the engine to the next request, in arrival order.
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(settle(waiting[i])) << i;
    ASSERT_TRUE(waiting[i]->value->ok()) << i;
    for (std::size_t j = i + 1; j < waiting.size(); ++j) EXPECT_FALSE(waiting[j]->done) << j;
    waiting[i]->value->value().release();
  }
}

TEST_F(GateTest, InteractiveRequestGivesUpAfterTenAttemptsDuringAGeneration) {
  auto gen = generation();
  ASSERT_TRUE(gen->done && gen->value->ok());
  const auto attempts = gate.interactive_attempts();
  const auto started = std::chrono::steady_clock::now();
  auto t = acquire(kInteractive, never);
  test_support::poll(io);
  EXPECT_EQ(gate.counters(), counters(0, 0, 1));
  ASSERT_TRUE(settle(t));
  EXPECT_EQ(rejection(t), EmbedTrafficRejection::GenerationInProgress);
  EXPECT_EQ(gate.interactive_attempts() - attempts, 10u);
  // Nine pauses of 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  gen->value->value().release();
}

TEST_F(GateTest, AttemptAfterTheBlockerLeavesAdmits) {
  struct Case {
    const char* name;
    bool generation;  // else a background guard blocks
    EmbedTrafficRejection last_reason;
  };
  for (const Case c : {Case{"generation", true, EmbedTrafficRejection::GenerationInProgress},
                       Case{"background", false, EmbedTrafficRejection::InteractivePreempt}}) {
    SCOPED_TRACE(c.name);
    SlotTask gen;
    AcquireTask background;
    if (c.generation) {
      gen = generation();
    } else {
      background = acquire(kBackground, never);
      ASSERT_TRUE(settle(background) && background->value->ok());
    }
    // Blocked to the end: the last attempt's reason.
    auto refused = acquire(kInteractive, never);
    ASSERT_TRUE(settle(refused));
    EXPECT_EQ(rejection(refused), c.last_reason);

    // Blocked for three attempts, then the blocker yields: the next attempt admits.
    const auto attempts = gate.interactive_attempts();
    auto t = acquire(kInteractive, never);
    ASSERT_TRUE(run_until(io, [&] { return gate.interactive_attempts() - attempts == 3; }));
    if (c.generation) {
      gen->value->value().release();
    } else {
      background->value->value().release();
    }
    ASSERT_TRUE(settle(t));
    ASSERT_TRUE(t->value->ok());
    EXPECT_EQ(gate.interactive_attempts() - attempts, 4u);
    EXPECT_EQ(gate.counters(), counters(1, 0, 0));
    t->value->value().release();
  }
}

TEST_F(GateTest, BackgroundIsRefusedAtOnceInThePrecedenceOfReasons) {
  // While an interactive request waits: INTERACTIVE_PREEMPT.
  auto held = engine()->try_acquire();
  auto interactive = acquire(kInteractive, never);
  test_support::poll(io);
  ASSERT_EQ(gate.counters(), counters(1, 0, 1));
  auto b1 = acquire(kBackground, never);
  test_support::poll(io);
  ASSERT_TRUE(b1->done);
  EXPECT_EQ(rejection(b1), EmbedTrafficRejection::InteractivePreempt);

  // A generation as well: GENERATION_IN_PROGRESS wins.
  auto gen = generation();
  auto b2 = acquire(kBackground, never);
  test_support::poll(io);
  ASSERT_TRUE(b2->done);
  EXPECT_EQ(rejection(b2), EmbedTrafficRejection::GenerationInProgress);
  EXPECT_EQ(gate.counters(), counters(1, 0, 1));

  // Let the interactive request through and end both.
  held.release();
  ASSERT_TRUE(settle(interactive) && interactive->value->ok());
  interactive->value->value().release();
  ASSERT_TRUE(run_until(io, [&] { return gen->done.load(); }));
  gen->value->value().release();

  // A background guard held: a second background request is refused, the slot stays at 1.
  auto first = acquire(kBackground, never);
  ASSERT_TRUE(settle(first) && first->value->ok());
  EXPECT_EQ(gate.counters(), counters(0, 1, 0));
  auto second = acquire(kBackground, never);
  ASSERT_TRUE(settle(second));
  EXPECT_EQ(rejection(second), EmbedTrafficRejection::InteractivePreempt);
  EXPECT_EQ(gate.counters(), counters(0, 1, 0));
  first->value->value().release();
}

TEST_F(GateTest, AdmittedInteractiveRequestsQueueOnTheEnginePermit) {
  auto a = acquire(kInteractive, never);
  auto b = acquire(kInteractive, never);
  ASSERT_TRUE(settle(a) && a->value->ok());
  test_support::poll(io);
  EXPECT_FALSE(b->done);
  EXPECT_EQ(gate.counters(), counters(2, 0, 1));
  a->value->value().release();
  ASSERT_TRUE(settle(b) && b->value->ok());
  EXPECT_EQ(gate.counters(), counters(1, 0, 0));
  b->value->value().release();
}

TEST_F(GateTest, SignalEndsEveryWaitAndGivesBackWhatWasTaken) {
  for (EmbedTrafficClass c : {kInteractive, kBackground}) {
    SCOPED_TRACE(embed_traffic::display_name(c));
    // While waiting for the engine permit.
    auto held = engine()->try_acquire();
    embed_traffic::OneShotSignal signal;
    auto t = acquire(c, signal);
    test_support::poll(io);
    EXPECT_EQ(engine()->waiter_count(), 1u);
    signal.fire();
    ASSERT_TRUE(settle(t));
    EXPECT_EQ(rejection(t), EmbedTrafficRejection::Cancelled);
    EXPECT_EQ(gate.counters(), counters(0, 0, 0));
    EXPECT_EQ(engine()->waiter_count(), 0u);
    held.release();

    // Fired before the request came (the queue has room): refused at once.
    auto late = acquire(c, signal);
    test_support::poll(io);
    ASSERT_TRUE(late->done);
    EXPECT_EQ(rejection(late), EmbedTrafficRejection::Cancelled);
  }
  // During the pauses of an interactive request.
  auto gen = generation();
  embed_traffic::OneShotSignal signal;
  const auto attempts = gate.interactive_attempts();
  auto t = acquire(kInteractive, signal);
  ASSERT_TRUE(run_until(io, [&] { return gate.interactive_attempts() - attempts == 2; }));
  signal.fire();
  ASSERT_TRUE(settle(t));
  EXPECT_EQ(rejection(t), EmbedTrafficRejection::Cancelled);
  EXPECT_EQ(gate.interactive_attempts() - attempts, 2u);
  gen->value->value().release();
}

TEST_F(GateTest, AbandonedAcquisitionGivesBackWhatItHolds) {
  enum class Stage { Pause, Permit };
  for (EmbedTrafficClass c : {kInteractive, kBackground}) {
    for (Stage stage : {Stage::Pause, Stage::Permit}) {
      if (c == kBackground && stage == Stage::Pause) continue;  // background requests never pause
      SlotTask gen;
      async_semaphore::OwnedPermit held;
      if (stage == Stage::Pause) {
        gen = generation();
      } else {
        held = engine()->try_acquire();
      }
      asio::cancellation_signal cancel;
      auto t = acquire(c, never, cancel.slot());
      test_support::poll(io);
      EXPECT_NE(gate.counters(), counters(0, 0, 0));
      cancel.emit(asio::cancellation_type::terminal);
      ASSERT_TRUE(settle(t));
      EXPECT_TRUE(t->aborted());
      EXPECT_EQ(gate.counters(), counters(0, 0, 0));
      EXPECT_EQ(engine()->waiter_count(), 0u);
      if (gen) gen->value->value().release();
      held.release();
    }
  }
}

TEST_F(GateTest, CancellationRacingThePermitNeverLeaks) {
  // The permit comes free and the caller gives up at the same moment, in every order.
  for (unsigned hops = 0; hops < 40; ++hops) {
    for (bool by_signal : {false, true}) {
      auto held = engine()->try_acquire();
      auto cancel = std::make_shared<asio::cancellation_signal>();
      embed_traffic::OneShotSignal signal;
      auto t = acquire(hops % 2 ? kInteractive : kBackground, signal, cancel->slot());
      test_support::poll(io);
      held.release();
      if (by_signal) {
        asio::post(io, [&signal] { signal.fire(); });
      } else {
        test_support::emit_after(io.get_executor(), cancel, hops / 2);
      }
      ASSERT_TRUE(settle(t));
      if (t->value && t->value->ok()) t->value->value().release();
      test_support::poll(io);
      ASSERT_EQ(gate.counters(), counters(0, 0, 0)) << hops;
      ASSERT_EQ(free_engine_permits(), 1u) << hops;
    }
  }
}

TEST_F(GateTest, ReleasesStopAtZero) {
  gate.release_class_slot(kInteractive);
  gate.release_class_slot(kBackground);
  EXPECT_EQ(gate.counters(), counters(0, 0, 0));
  auto t = acquire(kInteractive, never);
  ASSERT_TRUE(settle(t) && t->value->ok());
  embed_traffic::EmbedTrafficGuard guard = std::move(t->value->value());
  EXPECT_TRUE(guard.holds_slot() && guard.holds_permit());
  guard.release();
  guard.release();
  embed_traffic::EmbedTrafficGuard moved = std::move(guard);
  EXPECT_FALSE(moved.holds_slot() || moved.holds_permit());
}

TEST_F(GateTest, AGateSeesOnlyTheGenerationsAndEnginePermitOfItsOwnScheduling) {
  concurrency_limiter::EngineScheduling other_scheduling;
  embed_traffic::EmbedTrafficGate other{other_scheduling};
  // A generation of the other scheduling, holding its engine permit: only the other gate sees it.
  auto gen = spawn_task(io.get_executor(),
                        other_scheduling.take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max()));
  test_support::poll(io);
  ASSERT_TRUE(gen->done && gen->value->ok());
  EXPECT_EQ(other.preemption_reason(), EmbedTrafficRejection::GenerationInProgress);
  EXPECT_EQ(gate.preemption_reason(), std::nullopt);
  auto refused = spawn_task(io.get_executor(), other.acquire(kBackground, never));
  ASSERT_TRUE(settle(refused));
  EXPECT_EQ(rejection(refused), EmbedTrafficRejection::GenerationInProgress);
  // This gate admits and hands out the permit of its own ENGINE_SEMAPHORE.
  auto admitted = acquire(kBackground, never);
  ASSERT_TRUE(settle(admitted) && admitted->value->ok());
  EXPECT_TRUE(admitted->value->value().holds_permit());
  EXPECT_EQ(free_engine_permits(), 0u);
  EXPECT_EQ(other_scheduling.engine_semaphore()->available_permits(), 0u);
  admitted->value->value().release();
  gen->value->value().release();
  EXPECT_EQ(other_scheduling.engine_semaphore()->available_permits(), 1u);
  EXPECT_EQ(other.counters(), counters(0, 0, 0));
}

TEST_F(GateTest, PreemptionReasonLooksAtGenerationsThenInteractiveWork) {
  EXPECT_EQ(gate.preemption_reason(), std::nullopt);
  // The background holder's own slot does not count.
  auto background = acquire(kBackground, never);
  ASSERT_TRUE(settle(background) && background->value->ok());
  EXPECT_EQ(gate.preemption_reason(), std::nullopt);
  auto interactive = acquire(kInteractive, never);
  test_support::poll(io);
  EXPECT_EQ(gate.preemption_reason(), EmbedTrafficRejection::InteractivePreempt);
  // A generation waiting for the engine is counted: it comes first.
  auto gen = generation();
  EXPECT_EQ(gate.preemption_reason(), EmbedTrafficRejection::GenerationInProgress);
  background->value->value().release();
  ASSERT_TRUE(run_until(io, [&] { return gen->done.load(); }));
  gen->value->value().release();
  ASSERT_TRUE(settle(interactive) && interactive->value->ok());
  EXPECT_EQ(gate.preemption_reason(), EmbedTrafficRejection::InteractivePreempt);
  interactive->value->value().release();
  EXPECT_EQ(gate.preemption_reason(), std::nullopt);
}

TEST(ServiceFailures, CodeOrKindAndKindNames) {
  using embed_traffic::EmbedServiceError;
  EXPECT_EQ(EmbedServiceError::cancelled().code_or_kind(), "cancelled");
  EXPECT_EQ(embed_traffic::kind_name(embed_traffic::EmbedServiceErrorKind::InvalidInput), "invalid_input");
}

}  // namespace
