// The job handle: the publish step (sequence, freeze once terminal, send and persist), persist
// failures, the cancel request, the stop check, and publishers and subscribers racing on many threads.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "rag/rag_store_fixture.hpp"
#include "rag_indexer/index_job.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_run.hpp"
#include "support/async_test.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using namespace rag_indexer;
using test_support::run_async;

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr const char* kPersistWarning = "failed to persist index snapshot";

void running(IndexProgressSnapshot& s) {
  s.state = IndexJobState::Running;
  s.phase = IndexPhase::Indexing;
  s.processed_files += 1;
}

void completed(IndexProgressSnapshot& s) {
  s.state = IndexJobState::Completed;
  s.phase = IndexPhase::Terminal;
  s.pause_reason.reset();
}

template <class Change>
asio::awaitable<bool> publish_task(IndexJob& job, Change change) {
  co_await job.publish(std::move(change));
  co_return true;
}

class Job : public rag_test::RagStoreTest {
 protected:
  std::shared_ptr<IndexJob> make(IndexProgressSnapshot first, rag_store::RagPool* pool = nullptr) {
    return IndexJob::create(std::move(first), std::make_shared<IndexSnapshotStore>(pool ? *pool : db()));
  }
  std::shared_ptr<IndexJob> make(std::string_view run = "run") { return make(initial_snapshot("ws", std::string(run))); }
  template <class Change>
  void publish(IndexJob& job, Change change) {
    run_async(publish_task(job, change));
  }
  IndexProgressSnapshot copy(const IndexJob& job) { return run_async(job.copy()); }
  std::string row(std::string_view run) {
    auto t = texts("SELECT sequence || '|' || state FROM rag_index_jobs WHERE run_id = ?1", run);
    return t.empty() ? "<none>" : t.front();
  }
  // A pool whose database cannot be opened (its folder is a file): every persist fails.
  rag_store::RagPool& broken() {
    if (!broken_) {
      std::ofstream(home_.path() / "not-a-folder") << "x";
      rag_store::RagOptions options;
      options.path = home_.path() / "not-a-folder" / "rag.db";
      options.pool.connection_timeout = std::chrono::milliseconds(50);
      broken_ = std::make_unique<rag_store::RagPool>(options);
    }
    return *broken_;
  }

  std::unique_ptr<rag_store::RagPool> broken_;
};

TEST_F(Job, PublishCountsChangesAndFreezesOnceTerminal) {
  auto job = make();
  auto rx = job->subscribe();
  EXPECT_EQ(rx.current(), initial_snapshot("ws", "run"));
  publish(*job, running);
  IndexProgressSnapshot s = copy(*job);
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(s.state, IndexJobState::Running);
  EXPECT_EQ(s.processed_files, 1u);
  EXPECT_EQ(job->latest(), s);
  EXPECT_EQ(rx.borrow_and_update(), s);
  EXPECT_EQ(row("run"), "1|running");

  publish(*job, [](IndexProgressSnapshot& p) {
    p.sequence = 100;  // a change cannot set the sequence or the ids
    p.run_id = "other";
    p.state = IndexJobState::Paused;
    p.pause_reason = "system_busy";
  });
  EXPECT_EQ(copy(*job).sequence, 2u);
  EXPECT_EQ(copy(*job).run_id, "run");
  publish(*job, completed);
  const IndexProgressSnapshot terminal = copy(*job);
  EXPECT_EQ(terminal.sequence, 3u);
  EXPECT_EQ(row("run"), "3|completed");

  // Late publishes change nothing, not even the sequence.
  publish(*job, running);
  publish(*job, [](IndexProgressSnapshot& p) { p.error_code = "late"; });
  EXPECT_EQ(copy(*job), terminal);
  EXPECT_EQ(job->latest(), terminal);
  EXPECT_EQ(row("run"), "3|completed");
  EXPECT_EQ(rx.borrow_and_update(), terminal);
  EXPECT_FALSE(rx.has_changed());

  // A receiver made after the end holds the terminal copy at once.
  auto late = job->subscribe();
  EXPECT_EQ(late.current(), terminal);
  EXPECT_FALSE(late.has_changed());
}

TEST_F(Job, TheSequenceStopsAtItsTop) {
  IndexProgressSnapshot first = initial_snapshot("ws", "top");
  first.sequence = kMax;
  auto job = make(first);
  auto rx = job->subscribe();
  publish(*job, running);
  EXPECT_EQ(copy(*job).sequence, kMax);
  EXPECT_EQ(copy(*job).processed_files, 1u);
  // The changed copy still reaches the channel.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update().processed_files, 1u);
  publish(*job, completed);
  EXPECT_EQ(rx.borrow_and_update().state, IndexJobState::Completed);
}

TEST_F(Job, PersistFailuresAreOnlyWarnings) {
  logging::Capture capture;
  auto job = make(initial_snapshot("ws", "r"), &broken());
  publish(*job, running);
  publish(*job, running);
  publish(*job, completed);
  publish(*job, running);  // after the end: still persisted (and failing) again
  EXPECT_EQ(capture.count(kPersistWarning, logging::Level::Warn), 4u);
  for (const auto& e : capture.events()) {
    if (e.message.find(kPersistWarning) == std::string::npos) continue;
    EXPECT_EQ(e.target, "rag_indexer");
    EXPECT_NE(e.message.find("error=RAG DB unavailable: "), std::string::npos) << e.message;
  }
  const IndexProgressSnapshot s = copy(*job);
  EXPECT_EQ(s.sequence, 3u);
  EXPECT_EQ(s.processed_files, 2u);
  EXPECT_EQ(s.state, IndexJobState::Completed);
  EXPECT_EQ(job->latest(), s);
}

TEST_F(Job, CancelRequest) {
  logging::Capture capture;
  auto job = make();
  publish(*job, [](IndexProgressSnapshot& p) {
    p.state = IndexJobState::Paused;
    p.pause_reason = "interactive";
    p.error_code = "GENERATION_IN_PROGRESS";
  });
  auto rx = job->subscribe();
  const IndexProgressSnapshot after = run_async(job->request_cancel());
  EXPECT_TRUE(job->cancel_requested());
  EXPECT_EQ(after.state, IndexJobState::Cancelling);
  EXPECT_EQ(after.sequence, 2u);
  EXPECT_EQ(after.pause_reason, std::nullopt);
  EXPECT_EQ(after.error_code, "GENERATION_IN_PROGRESS");
  EXPECT_EQ(rx.borrow_and_update(), after);
  EXPECT_EQ(row("run"), "2|cancelling");

  // The run's next publish overwrites the state; the flag stays set.
  publish(*job, [](IndexProgressSnapshot& p) { p.state = IndexJobState::Embedding; });
  EXPECT_EQ(copy(*job).state, IndexJobState::Embedding);
  EXPECT_TRUE(job->cancel_requested());
  workspace_registry::WorkspaceRegistry nobody;
  EXPECT_EQ(job->stop_check(nobody), IndexRunOutcome::cancelled("cancelled"));

  // A job that finished after the route found it running: the flag is raised (nobody reads it), the
  // terminal snapshot stays as it is and is published once more (one persist, which fails here).
  auto done = make(initial_snapshot("ws", "done"), &broken());
  publish(*done, completed);
  capture.clear();
  const IndexProgressSnapshot finished = copy(*done);
  EXPECT_EQ(run_async(done->request_cancel()), finished);
  EXPECT_TRUE(done->cancel_requested());
  EXPECT_EQ(copy(*done), finished);
  EXPECT_EQ(capture.count(kPersistWarning), 1u);
}

TEST_F(Job, StopCheck) {
  test_support::TempDir folder;
  workspace_registry::WorkspaceRegistry workspaces;
  const std::vector<std::string> roots = {folder.path().string()};
  const std::string ws = workspaces.register_workspace(roots).value().workspace_id;
  struct Case {
    const char* name;
    bool registered;
    bool flag;
    std::optional<IndexRunOutcome> expected;
  };
  const Case cases[] = {
      {"registered, flag clear", true, false, std::nullopt},
      {"registered, flag set", true, true, IndexRunOutcome::cancelled("cancelled")},
      {"unregistered, flag clear", false, false, IndexRunOutcome::cancelled("workspace_invalidated")},
      {"unregistered, flag set", false, true, IndexRunOutcome::cancelled("cancelled")},
  };
  workspace_registry::WorkspaceRegistry empty;
  for (const Case& c : cases) {
    auto job = make(initial_snapshot(ws, "r"));
    if (c.flag) job->raise_cancel();
    EXPECT_EQ(job->stop_check(c.registered ? workspaces : empty), c.expected) << c.name;
    EXPECT_EQ(job->cancel_requested(), c.flag || !c.registered) << c.name;
    // The flag on its own gives the same answers.
    auto flag = std::make_shared<std::atomic<bool>>(c.flag);
    EXPECT_EQ(stop_check(flag, ws, c.registered ? workspaces : empty), c.expected) << c.name;
  }
  EXPECT_EQ(IndexRunOutcome::failed("discovery_failed").kind, IndexRunOutcome::Kind::Failed);
  EXPECT_EQ(IndexRunOutcome::completed().code, "");
}

TEST_F(Job, TryCopyFailsWhileAPublishHoldsTheLock) {
  auto job = make();
  EXPECT_TRUE(job->try_copy().has_value());
  bool busy = false;
  publish(*job, [&](IndexProgressSnapshot&) { busy = !job->try_copy().has_value(); });
  EXPECT_TRUE(busy);
  EXPECT_EQ(job->try_copy()->sequence, 1u);
}

TEST_F(Job, ManyPublishersAndSubscribers) {
  constexpr int kPublishers = 8;
  constexpr int kPerPublisher = 1250;  // 10,000 publishes in all
  constexpr int kSubscribers = 4;
  constexpr std::uint64_t kTerminalSequence = kPublishers * kPerPublisher + 1;
  auto job = make(initial_snapshot("ws", "race"));
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);

  struct Seen {
    std::vector<std::uint64_t> sequences;
    bool consistent = true;  // every copy's content matches its sequence
    bool terminal = false;
  };
  std::vector<Seen> seen(kSubscribers);
  std::atomic<int> subscribers_done{0};
  std::atomic<int> publishers_done{0};
  std::atomic<int> failures{0};
  auto count_failure = [&](std::exception_ptr e) {
    if (e) ++failures;
  };
  for (int i = 0; i < kSubscribers; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i, rx = job->subscribe()]() mutable -> asio::awaitable<void> {
          Seen& mine = seen[i];
          while (co_await rx.changed()) {
            const IndexProgressSnapshot s = rx.borrow_and_update();
            mine.sequences.push_back(s.sequence);
            if (s.processed_files != std::min<std::uint64_t>(s.sequence, kTerminalSequence - 1)) mine.consistent = false;
            if (is_terminal(s.state)) {
              mine.terminal = true;
              break;
            }
          }
          ++subscribers_done;
        },
        count_failure);
  }
  for (int p = 0; p < kPublishers; ++p) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (int n = 0; n < kPerPublisher; ++n) co_await job->publish(running);
          // The last publisher to end finishes the job.
          if (++publishers_done == kPublishers) co_await job->publish(completed);
        },
        count_failure);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  EXPECT_TRUE(test_support::wait_for([&] { return subscribers_done.load() == kSubscribers; }, std::chrono::minutes(5)));

  // Late publishes from tasks still finishing change nothing.
  std::atomic<int> late_done{0};
  for (int p = 0; p < kPublishers; ++p) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          co_await job->publish(running);
          ++late_done;
        },
        count_failure);
  }
  EXPECT_TRUE(test_support::wait_for([&] { return late_done.load() == kPublishers; }));
  work.reset();
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kSubscribers; ++i) {
    const Seen& s = seen[i];
    EXPECT_TRUE(s.terminal) << i;
    EXPECT_TRUE(s.consistent) << i;
    ASSERT_FALSE(s.sequences.empty());
    EXPECT_TRUE(std::adjacent_find(s.sequences.begin(), s.sequences.end(), std::greater_equal<>()) == s.sequences.end())
        << "subscriber " << i << " saw a sequence twice or going back";
    EXPECT_EQ(s.sequences.back(), kTerminalSequence);
  }
  const IndexProgressSnapshot end = copy(*job);
  EXPECT_EQ(end.sequence, kTerminalSequence);
  EXPECT_EQ(end.processed_files, kTerminalSequence - 1);
  EXPECT_EQ(end.state, IndexJobState::Completed);
  EXPECT_EQ(job->latest(), end);
  EXPECT_EQ(row("race"), std::to_string(kTerminalSequence) + "|completed");
}

}  // namespace
