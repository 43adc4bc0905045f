#pragma once
// Shared pieces of the tests of the embedding stage and the per-file pipeline: a scripted stand-in
// for the batch embedding service, a log of every snapshot a job announces, and a fixture with a
// temporary rag.db, a registered workspace over a fresh folder tree, a job and the run's services
// (shortened timings by default).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_tree.hpp"
#include "rag/rag_store_fixture.hpp"
#include "app/services.hpp"
#include "embeddings/embed_service.hpp"
#include "embeddings/embed_traffic.hpp"
#include "rag_indexer/index_job.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/index_run_services.hpp"
#include "rag_indexer/index_snapshot_store.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_test.hpp"

namespace rag_indexer_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using embed_traffic::EmbedServiceError;

// The fake's vector of a text: its first value tells the text apart, so tests can check the order.
inline std::vector<float> fake_vector(std::string_view text, std::size_t dims) {
  std::vector<float> v(dims, 0.25f);
  if (dims) v[0] = static_cast<float>(std::hash<std::string_view>{}(text) % 100000);
  return v;
}

// A scripted batch embedding service. Each call takes the next step of the script (the default step
// once it is used up): vectors, a failure, one vector too few, or a call that never ends by itself
// (it ends only when it is abandoned), or vectors after the call has waited once. Every call is
// recorded with the job's latest snapshot.
class FakeEmbedding {
 public:
  enum class Kind { Vectors, Fail, Hang, FewerVectors, VectorsAfterAWait };
  struct Step {
    Kind kind = Kind::Vectors;
    EmbedServiceError error{};
    std::function<void()> during;  // runs inside the call, before it answers
  };
  struct Call {
    std::size_t texts = 0;
    Clock::time_point at;
    std::optional<rag_indexer::IndexProgressSnapshot> snapshot;
    bool abandoned = false;
  };

  void then(Step step, int times = 1) {
    for (int i = 0; i < times; ++i) script_.push_back(step);
  }
  void fail(EmbedServiceError error, int times = 1) { then(Step{Kind::Fail, error, {}}, times); }
  void hang() { then(Step{Kind::Hang, {}, {}}); }
  void set_default(Step step) { default_ = std::move(step); }
  void watch(std::shared_ptr<rag_indexer::IndexJob> job) { job_ = std::move(job); }

  std::vector<Call>& calls() { return calls_; }
  std::size_t dims = 4;

  rag_indexer::EmbedBatchCall call() {
    return [this](const std::vector<std::string>& texts, std::string,
                  index_signals::IndexCancelFlag) -> asio::awaitable<rag_indexer::EmbedBatchResult> {
      Step step = default_;
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
      const std::size_t index = calls_.size();
      calls_.push_back(Call{texts.size(), Clock::now(),
                            job_ ? std::optional(job_->latest()) : std::nullopt, false});
      if (step.during) step.during();
      switch (step.kind) {
        case Kind::Fail:
          co_return corvanti::err(step.error);
        case Kind::Hang: {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
          try {
            co_await timer.async_wait(asio::use_awaitable);
          } catch (...) {
            calls_[index].abandoned = true;
            throw;
          }
          co_return corvanti::err(EmbedServiceError::transient("embed_timeout"));
        }
        case Kind::VectorsAfterAWait: {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
          try {
            co_await timer.async_wait(asio::use_awaitable);
          } catch (...) {
            calls_[index].abandoned = true;
            throw;
          }
          break;
        }
        case Kind::Vectors:
        case Kind::FewerVectors:
          break;
      }
      rag_indexer::EmbedVectors out;
      for (const auto& t : texts) out.push_back(fake_vector(t, dims));
      if (step.kind == Kind::FewerVectors && !out.empty()) out.pop_back();
      co_return out;
    };
  }

 private:
  std::deque<Step> script_;
  Step default_;
  std::vector<Call> calls_;
  std::shared_ptr<rag_indexer::IndexJob> job_;
};

// The test thread's context, never destroyed (the blocking pool and the engine client post into it).
inline asio::io_context& test_io() {
  static asio::io_context* io = new asio::io_context(1);
  return *io;
}

// Every copy a job persists, in order: triggers on rag_index_jobs copy each write into a table of the
// test's own, read back by `finish`. (A job's publishes persist one after another, and each caller
// waits for its persist, so the table holds every change in the order it was made.)
class SnapshotLog {
 public:
  using Loader = std::function<std::vector<std::string>(const std::string& run_id)>;

  void start(const rag_indexer::IndexJob& job, Loader load) {
    run_id_ = job.run_id();
    load_ = std::move(load);
  }
  // Reads what has been persisted so far into `seen`.
  void finish() {
    if (!load_) return;
    seen.clear();
    for (const auto& text : load_(run_id_)) {
      auto s = rag_indexer::read_snapshot_text(text);
      EXPECT_TRUE(s.ok()) << text;
      if (s) seen.push_back(std::move(s).value());
    }
  }

  template <class Pred>
  std::size_t count(Pred pred) const {
    std::size_t n = 0;
    for (const auto& s : seen) n += pred(s) ? 1 : 0;
    return n;
  }

  std::vector<rag_indexer::IndexProgressSnapshot> seen;

 private:
  std::string run_id_;
  Loader load_;
};

inline constexpr std::string_view kJobLogSql = R"sql(
CREATE TABLE IF NOT EXISTS test_job_log (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT, snapshot_json TEXT);
CREATE TRIGGER IF NOT EXISTS test_job_log_ai AFTER INSERT ON rag_index_jobs BEGIN
  INSERT INTO test_job_log (run_id, snapshot_json) VALUES (new.run_id, new.snapshot_json);
END;
CREATE TRIGGER IF NOT EXISTS test_job_log_au AFTER UPDATE ON rag_index_jobs BEGIN
  INSERT INTO test_job_log (run_id, snapshot_json) VALUES (new.run_id, new.snapshot_json);
END;
)sql";

// Timings short enough for tests; each test changes what it needs.
inline rag_indexer::IndexTimings short_timings() {
  rag_indexer::IndexTimings t;
  t.embed_watchdog = 30s;
  t.heartbeat_period = 10s;
  t.cancel_poll = 5ms;
  t.busy_recheck = 5ms;
  t.retry_backoff_base = 5ms;
  t.interactive_wait_base = 5ms;
  return t;
}

class IndexRunTest : public rag_test::RagStoreTest {
 protected:
  void SetUp() override {
    auto r = registry.register_workspace(std::vector<std::string>{tree.root()});
    ASSERT_TRUE(r.ok()) << (r ? "" : r.error());
    workspace_id = r->workspace_id;
    roots = r->roots;
  }
  void TearDown() override { fake.watch(nullptr); }

  // A job of the workspace, its snapshots logged, the fake told of it.
  std::shared_ptr<rag_indexer::IndexJob> new_job(std::string run_id = "run") {
    auto job = rag_indexer::IndexJob::create(rag_indexer::initial_snapshot(workspace_id, std::move(run_id)),
                                             std::make_shared<rag_indexer::IndexSnapshotStore>(db()));
    exec(kJobLogSql);
    log.seen.clear();
    log.start(*job, [this](const std::string& run) {
      return texts("SELECT snapshot_json FROM test_job_log WHERE run_id = ?1 ORDER BY id", run);
    });
    fake.watch(job);
    return job;
  }

  // The services over the fixture's store, registry, fake and the timings of the moment (made anew at
  // each call: call it only while no task holds the previous ones).
  const rag_indexer::IndexRunServices& services() {
    services_.reset();
    services_.emplace(rag_indexer::IndexRunServices{
        db(), registry, fake.call(), [this] { return busy ? busy() : false; },
        [this]() -> asio::awaitable<std::string> { co_return endpoint; }, timings});
    return *services_;
  }

  // Runs a task on the test context until it ends (rethrowing what it threw).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto t = test_support::spawn_task(test_io().get_executor(), std::move(task));
    EXPECT_TRUE(test_support::run_until(test_io(), [&] { return t->done.load(); }));
    if (t->error) std::rethrow_exception(t->error);
    return std::move(*t->value);
  }

  // Public, so that tables of cases can change them through a reference to the fixture.
 public:
  FileTree tree;
  workspace_registry::WorkspaceRegistry registry;
  std::string workspace_id;
  std::vector<std::string> roots;
  FakeEmbedding fake;
  std::function<bool()> busy;
  std::string endpoint = "http://127.0.0.1:11434";
  rag_indexer::IndexTimings timings = short_timings();
  SnapshotLog log;
  // The batch embedding service of the product's services (process_run_services) as start-up makes
  // it, over a gate of its own on a scheduling of its own (its ENGINE_SEMAPHORE).
  concurrency_limiter::EngineScheduling scheduling;
  embed_traffic::EmbedTrafficGate embed_gate{scheduling};
  // The engine and embedding endpoints the service calls.
  ollama::client::Endpoints endpoints;
  embed_service::EmbedBatchService embed_batches{
      embed_gate, endpoints,
      app::with_load_reading(app::product_embed_options(), std::make_shared<hardware_profiler::BusyReadings>())};

 private:
  std::optional<rag_indexer::IndexRunServices> services_;
};

}  // namespace rag_indexer_test
