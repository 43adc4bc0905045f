// The embedding stage: batches of 32, the product's timings, the failure table (retries with their
// back-off, interactive waits, busy pauses, final failures), which pauses move the watchdog deadline,
// the watchdog and its heartbeats, cancellation and invalidation at every wait, the call's priority
// over the watcher, and the snapshots and WARN lines of each case.

#include "rag_indexer/chunk_embedding.hpp"
#include "hardware/hardware_profiler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "index_run_fixture.hpp"

namespace {

using namespace rag_indexer;
using namespace rag_indexer_test;
using embed_traffic::EmbedServiceError;
using Kind = FakeEmbedding::Kind;

std::vector<TextChunk> make_chunks(std::size_t n) {
  std::vector<TextChunk> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(TextChunk{"chunk " + std::to_string(i), i + 1, i + 1});
  return out;
}

bool paused_with(const IndexProgressSnapshot& s, std::string_view reason, std::string_view code) {
  return s.state == IndexJobState::Paused && s.phase == IndexPhase::Embedding && s.pause_reason == std::string(reason) &&
         s.error_code == std::string(code);
}

bool embedding_clear(const IndexProgressSnapshot& s) {
  return s.state == IndexJobState::Embedding && s.phase == IndexPhase::Embedding && !s.pause_reason && !s.error_code;
}

class ChunkEmbedding : public IndexRunTest {
 protected:
  EmbedStageResult embed(const std::vector<TextChunk>& chunks, std::shared_ptr<IndexJob> job = nullptr) {
    if (!job) job = job_ ? job_ : (job_ = new_job());
    return run(embed_chunks(services(), chunks, "m", job, "/w/a.rs"));
  }
  std::shared_ptr<IndexJob> job() { return job_ ? job_ : (job_ = new_job()); }
  std::vector<Clock::duration> gaps() {
    std::vector<Clock::duration> out;
    for (std::size_t i = 1; i < fake.calls().size(); ++i) out.push_back(fake.calls()[i].at - fake.calls()[i - 1].at);
    return out;
  }

  std::shared_ptr<IndexJob> job_;
};

TEST(ChunkEmbeddingTimings, TheProductsValues) {
  const IndexTimings product;
  EXPECT_EQ(product.embed_watchdog, std::chrono::seconds(120));
  EXPECT_EQ(product.heartbeat_period, std::chrono::seconds(5));
  EXPECT_EQ(product.cancel_poll, std::chrono::milliseconds(25));
  EXPECT_EQ(product.busy_recheck, std::chrono::milliseconds(500));
  using ms = std::chrono::milliseconds;
  const std::vector<ms> backoff = {retry_backoff(product, 1), retry_backoff(product, 2), retry_backoff(product, 3),
                                   retry_backoff(product, 4), retry_backoff(product, 5)};
  EXPECT_EQ(backoff, (std::vector<ms>{ms(250), ms(500), ms(1000), ms(2000), ms(2000)}));
  const std::vector<ms> interactive = {interactive_wait(product, 1), interactive_wait(product, 2),
                                       interactive_wait(product, 3), interactive_wait(product, 4),
                                       interactive_wait(product, 1000)};
  EXPECT_EQ(interactive, (std::vector<ms>{ms(250), ms(500), ms(1000), ms(1000), ms(1000)}));
  EXPECT_EQ(kEmbedBatchChunks, 32u);
  EXPECT_EQ(kMaxEmbedRetries, 4u);
}

TEST_F(ChunkEmbedding, TheProcessServicesCarryTheProductsTimings) {
  const auto cpu_load = std::make_shared<hardware_profiler::BusyReadings>();
  EXPECT_EQ(process_run_services(db(), registry, embed_batches, cpu_load).timings, IndexTimings{});
}

TEST_F(ChunkEmbedding, FileWithoutChunksPublishesOnceAndCallsNothing) {
  auto r = embed({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fake.calls().empty());
  log.finish();
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].state, IndexJobState::Embedding);
  EXPECT_EQ(log.seen[0].phase, IndexPhase::Embedding);
  EXPECT_EQ(log.seen[0].current_path, "/w/a.rs");
}

TEST_F(ChunkEmbedding, BatchesOfThirtyTwoInChunkOrder) {
  const auto chunks = make_chunks(65);
  auto r = embed(chunks);
  ASSERT_TRUE(r.ok()) << r.error().code;
  ASSERT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(fake.calls()[0].texts, 32u);
  EXPECT_EQ(fake.calls()[1].texts, 32u);
  EXPECT_EQ(fake.calls()[2].texts, 1u);
  ASSERT_EQ(r->size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ((*r)[i], fake_vector(chunks[i].text, fake.dims)) << i;
}

TEST_F(ChunkEmbedding, RetryableFailuresBackOffThenExhaustTheBudget) {
  logging::Capture capture;
  timings.retry_backoff_base = 20ms;
  fake.fail(EmbedServiceError::transient("embed_http_failed"), 10);
  auto r = embed(make_chunks(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IndexRunOutcome::failed("embed_http_failed"));
  ASSERT_EQ(fake.calls().size(), 5u);
  const auto g = gaps();
  const Clock::duration want[] = {20ms, 40ms, 80ms, 160ms};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(g[i], want[i]) << "retry " << i + 1;
  EXPECT_EQ(capture.count("direct embedding retry budget exhausted code=embed_http_failed retries=5", logging::Level::Warn),
            1u);
  EXPECT_EQ(capture.count("direct embedding failed"), 0u);
  // Each retry: Paused "ollama_pressure" with the code, then Embedding again (seen by the next call).
  log.finish();
  EXPECT_EQ(log.count([](const auto& s) { return paused_with(s, "ollama_pressure", "embed_http_failed"); }), 4u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(embedding_clear(*fake.calls()[i].snapshot)) << i;
  }
}

TEST_F(ChunkEmbedding, ARetryThatSucceedsGoesOnAndTheCountersStartAgainPerBatch) {
  // Four failures in each of two batches never reach the budget.
  fake.fail(EmbedServiceError::transient("embed_runner_dead"), 4);
  fake.then({});
  fake.fail(EmbedServiceError::transient("embed_request_failed"), 4);
  auto r = embed(make_chunks(33));
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r->size(), 33u);
  EXPECT_EQ(fake.calls().size(), 10u);
}

TEST_F(ChunkEmbedding, InteractiveWaitsHaveNoLimit) {
  timings.interactive_wait_base = 10ms;
  fake.fail(EmbedServiceError::transient("INTERACTIVE_PREEMPT"), 3);
  fake.fail(EmbedServiceError::transient("GENERATION_IN_PROGRESS"), 3);
  auto r = embed(make_chunks(2));
  ASSERT_TRUE(r.ok()) << r.error().code;
  ASSERT_EQ(fake.calls().size(), 7u);
  const auto g = gaps();
  const Clock::duration want[] = {10ms, 20ms, 40ms, 40ms, 40ms, 40ms};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_GE(g[i], want[i]) << "wait " << i + 1;
  log.finish();
  EXPECT_EQ(log.count([](const auto& s) { return paused_with(s, "interactive", "INTERACTIVE_PREEMPT"); }), 3u);
  EXPECT_EQ(log.count([](const auto& s) { return paused_with(s, "interactive", "GENERATION_IN_PROGRESS"); }), 3u);
}

TEST_F(ChunkEmbedding, SystemBusyOfAnyKindPausesUntilTheMachineCalmsDown) {
  for (auto error : {EmbedServiceError::transient("system_busy"), EmbedServiceError::permanent("system_busy"),
                     EmbedServiceError::invalid_input("system_busy")}) {
    fake.calls().clear();
    job_ = new_job();
    int probes = 0;
    std::optional<IndexProgressSnapshot> during;
    busy = [&] {
      during = job_->latest();
      return ++probes < 4;
    };
    fake.fail(error);
    auto r = embed(make_chunks(1));
    ASSERT_TRUE(r.ok()) << r.error().code;
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(fake.calls().size(), 2u);
    ASSERT_TRUE(during);
    EXPECT_TRUE(paused_with(*during, "system_busy", "system_busy"));
    EXPECT_TRUE(embedding_clear(*fake.calls()[1].snapshot));
  }
}

TEST_F(ChunkEmbedding, FinalFailuresEndTheFileWithTheirCode) {
  struct Case {
    EmbedServiceError error;
    IndexRunOutcome want;
    std::size_t warnings;
  };
  const Case cases[] = {
      {EmbedServiceError::permanent("embed_http_failed"), IndexRunOutcome::failed("embed_http_failed"), 1},
      {EmbedServiceError::permanent("embed_dimension_invalid"), IndexRunOutcome::failed("embed_dimension_invalid"), 1},
      {EmbedServiceError::invalid_input("embed_item_too_large"), IndexRunOutcome::failed("embed_item_too_large"), 1},
      {EmbedServiceError::cancelled(), IndexRunOutcome::cancelled("cancelled"), 0},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    fake.calls().clear();
    fake.fail(c.error);
    auto r = embed(make_chunks(40));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(capture.count("direct embedding failed code=" + std::string(c.error.code), logging::Level::Warn),
              c.warnings);
  }
}

TEST_F(ChunkEmbedding, TooFewVectorsInAllIsACountMismatch) {
  fake.then(FakeEmbedding::Step{Kind::FewerVectors, {}, {}});
  auto r = embed(make_chunks(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IndexRunOutcome::failed("embed_count_mismatch"));
}

TEST_F(ChunkEmbedding, AHangingCallStallsAtTheWatchdogWithHeartbeatsMeanwhile) {
  logging::Capture capture;
  timings.embed_watchdog = 500ms;
  timings.heartbeat_period = 40ms;
  fake.hang();
  auto r = embed(make_chunks(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IndexRunOutcome::failed("embed_stalled"));
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_TRUE(fake.calls()[0].abandoned);
  EXPECT_EQ(capture.count("embedding watchdog deadline exceeded path=/w/a.rs", logging::Level::Warn), 1u);
  for (const auto& e : capture.events()) {
    if (e.message.find("embedding watchdog") != std::string::npos) {
      EXPECT_EQ(e.target, "rag_indexer");
    }
  }
  log.finish();
  // The start, a heartbeat at once and more while the call hung; then the stall.
  EXPECT_GE(log.count(embedding_clear), 3u);
  ASSERT_FALSE(log.seen.empty());
  EXPECT_TRUE(paused_with(log.seen.back(), "ollama_pressure", "embed_stalled"));
  EXPECT_EQ(log.seen.back().current_path, "/w/a.rs");
}

TEST_F(ChunkEmbedding, BackOffCountsAgainstTheWatchdog) {
  logging::Capture capture;
  timings.embed_watchdog = 1s;
  timings.retry_backoff_base = 1500ms;
  fake.fail(EmbedServiceError::transient("embed_http_failed"), 10);
  auto r = embed(make_chunks(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IndexRunOutcome::failed("embed_stalled"));
  // 1.5 s of back-off: the deadline has passed when the second attempt is due.
  EXPECT_EQ(fake.calls().size(), 1u);
  // A deadline found passed between attempts stalls without the watchdog's line.
  EXPECT_EQ(capture.count("embedding watchdog deadline exceeded"), 0u);
  log.finish();
  EXPECT_TRUE(paused_with(log.seen.back(), "ollama_pressure", "embed_stalled"));
}

TEST_F(ChunkEmbedding, BusyAndInteractivePausesMoveTheDeadline) {
  // Pauses several times the watchdog's length; the stage's own work stays well inside it.
  timings.embed_watchdog = 1s;
  timings.interactive_wait_base = 600ms;
  // Interactive waits of 600 and 1200 ms: beyond the watchdog, yet no stall.
  fake.fail(EmbedServiceError::transient("INTERACTIVE_PREEMPT"), 2);
  // Then a busy pause of at least 1.2 s.
  fake.fail(EmbedServiceError::transient("system_busy"));
  Clock::time_point busy_since{};
  busy = [&] {
    if (busy_since == Clock::time_point{}) busy_since = Clock::now();
    return Clock::now() - busy_since < 1200ms;
  };
  auto r = embed(make_chunks(1));
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(fake.calls().size(), 4u);
}

TEST_F(ChunkEmbedding, CancelDuringEveryKindOfWaitEndsTheStage) {
  struct Case {
    const char* name;
    std::function<void(FakeEmbedding&, IndexTimings&)> setup;
  };
  const Case cases[] = {
      {"back-off",
       [](FakeEmbedding& f, IndexTimings& t) {
         t.retry_backoff_base = std::chrono::hours(1);
         f.fail(EmbedServiceError::transient("embed_http_failed"));
       }},
      {"interactive wait",
       [](FakeEmbedding& f, IndexTimings& t) {
         t.interactive_wait_base = std::chrono::hours(1);
         f.fail(EmbedServiceError::transient("GENERATION_IN_PROGRESS"));
       }},
      {"busy pause",  // the flag is looked at with the machine, at each recheck
       [](FakeEmbedding& f, IndexTimings& t) {
         t.busy_recheck = 50ms;
         f.fail(EmbedServiceError::transient("system_busy"));
       }},
      {"call in flight", [](FakeEmbedding& f, IndexTimings&) { f.hang(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.calls().clear();
    timings = short_timings();
    timings.embed_watchdog = std::chrono::hours(1);
    timings.heartbeat_period = std::chrono::hours(1);
    busy = [] { return true; };
    c.setup(fake, timings);
    auto job = new_job();
    // Cancel once the stage is waiting: the fake's first call has been made and the job shows the
    // pause (or the heartbeat of the call in flight).
    const auto chunks = make_chunks(1);
    auto task = test_support::spawn_task(test_io().get_executor(), embed_chunks(services(), chunks, "m", job, "p"));
    const bool in_flight = std::string_view(c.name) == "call in flight";
    ASSERT_TRUE(test_support::run_until(test_io(), [&] {
      return task->done.load() ||
             (!fake.calls().empty() && (in_flight || job->latest().state == IndexJobState::Paused));
    }));
    ASSERT_FALSE(task->done.load());
    job->raise_cancel();
    ASSERT_TRUE(test_support::run_until(test_io(), [&] { return task->done.load(); }));
    ASSERT_TRUE(task->value);
    EXPECT_EQ(task->value->error(), IndexRunOutcome::cancelled("cancelled"));
    if (in_flight) {
      EXPECT_TRUE(fake.calls()[0].abandoned);
    }
  }
}

TEST_F(ChunkEmbedding, AWorkspaceGoneIsFoundAtTheNextTick) {
  // Unregistered before the first batch: no call at all.
  ASSERT_TRUE(registry.unregister(workspace_id).ok());
  auto r = embed(make_chunks(1));
  EXPECT_EQ(r.error(), IndexRunOutcome::cancelled("workspace_invalidated"));
  EXPECT_TRUE(job()->cancel_requested());
  EXPECT_TRUE(fake.calls().empty());

  // Unregistered while a call hangs, the cancel flag clear: the next tick sets the flag and stops.
  ASSERT_TRUE(registry.register_workspace(std::vector<std::string>{tree.root()}).ok());
  timings.heartbeat_period = 30ms;
  fake.then(FakeEmbedding::Step{Kind::Hang, {}, [&] { (void)registry.unregister(workspace_id); }});
  auto job2 = new_job("run2");
  auto r2 = embed(make_chunks(1), job2);
  EXPECT_EQ(r2.error(), IndexRunOutcome::cancelled("workspace_invalidated"));
  EXPECT_TRUE(job2->cancel_requested());
  EXPECT_TRUE(fake.calls().back().abandoned);
}

TEST_F(ChunkEmbedding, AWorkspaceGoneDuringABusyPauseIsFoundWhenThePauseEnds) {
  fake.fail(EmbedServiceError::transient("system_busy"));
  int probes = 0;
  busy = [&] {
    if (++probes == 1) (void)registry.unregister(workspace_id);
    return probes < 3;
  };
  auto r = embed(make_chunks(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IndexRunOutcome::cancelled("workspace_invalidated"));
  EXPECT_TRUE(job()->cancel_requested());
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(fake.calls().size(), 1u);
  // No resumption was published: the last copy is the pause.
  log.finish();
  ASSERT_FALSE(log.seen.empty());
  EXPECT_TRUE(paused_with(log.seen.back(), "system_busy", "system_busy"));
}

TEST_F(ChunkEmbedding, ACallThatHasEndedWinsOverTheCancelFlag) {
  // The call raises the flag and answers in the same step: its vectors count.
  fake.then(FakeEmbedding::Step{Kind::Vectors, {}, [&] { job()->raise_cancel(); }});
  auto r = embed(make_chunks(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  // The next batch is not started.
  fake.calls().clear();
  auto r2 = embed(make_chunks(1));
  EXPECT_EQ(r2.error(), IndexRunOutcome::cancelled("cancelled"));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ChunkEmbedding, TheHeartbeatComesAtOnceOnlyForACallThatWaits) {
  // Answered on their first step: the stage's first snapshot and nothing else.
  const auto chunks = make_chunks(65);
  ASSERT_TRUE(embed(chunks).ok());
  ASSERT_EQ(fake.calls().size(), 3u);
  log.finish();
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].state, IndexJobState::Embedding);

  // Calls that wait before they answer: a heartbeat at once in each attempt, well before the period.
  fake.calls().clear();
  fake.set_default(FakeEmbedding::Step{Kind::VectorsAfterAWait, {}, {}});
  timings.heartbeat_period = std::chrono::hours(1);
  auto job2 = new_job("run2");
  ASSERT_TRUE(embed(chunks, job2).ok());
  ASSERT_EQ(fake.calls().size(), 3u);
  log.finish();
  ASSERT_EQ(log.seen.size(), 4u);
  for (const auto& s : log.seen) {
    EXPECT_TRUE(embedding_clear(s));
    EXPECT_EQ(s.current_path, "/w/a.rs");
  }
}

TEST_F(ChunkEmbedding, AStallOnATerminalJobChangesNothing) {
  auto job = new_job();
  run([](std::shared_ptr<IndexJob> j) -> asio::awaitable<bool> {
    co_await j->publish([](IndexProgressSnapshot& s) {
      s.state = IndexJobState::Failed;
      s.phase = IndexPhase::Terminal;
      s.error_code = "x";
    });
    co_await mark_embed_stalled(*j, "p");
    co_return true;
  }(job));
  const IndexProgressSnapshot s = job->latest();
  EXPECT_EQ(s.state, IndexJobState::Failed);
  EXPECT_EQ(s.error_code, "x");
  EXPECT_EQ(s.sequence, 1u);
  log.finish();
  EXPECT_EQ(log.seen.back(), s);  // the unchanged copy is still announced
}

}  // namespace
