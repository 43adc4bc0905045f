// The blocking store step of the retrieval routes: two jobs at a time in arrival order, the permit
// owned by the job (given back when its store work returns, not when its request goes away), a request
// that leaves the queue never runs its job, and a job that throws answers the worker's failure text.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rag_indexer/index_registry.hpp"
#include "routes/rag_frame.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_run.hpp"
#include "support/async_test.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using routes::rag::RagRouteState;
using Outcome = corvanti::Result<int, std::string>;

// Store jobs that block until the test lets them go, recording the order they started in.
class Gates {
 public:
  // The job of request `n`: records its start, waits for release(n), returns n.
  auto job(int n) {
    return [this, n]() -> rag_store::Outcome<int> {
      std::unique_lock lock(mutex_);
      started_.push_back(n);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.count(n) > 0; });
      ++finished_;
      return n;
    };
  }
  void release(int n) {
    std::lock_guard lock(mutex_);
    released_.insert(n);
    changed_.notify_all();
  }
  std::vector<int> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  std::set<int> released_;
  int finished_ = 0;
};

class StoreStep : public ::testing::Test {
 protected:
  StoreStep() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~StoreStep() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<test_support::SpawnedTask<Outcome>> start(int n, asio::cancellation_slot slot = {}) {
    return test_support::spawn_task(io_.get_executor(), routes::rag::run_store_job(state_, gates_.job(n)), slot);
  }
  std::size_t free_permits() const { return state_.worker_permits()->available_permits(); }

  RagRouteState state_;
  Gates gates_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(StoreStep, TwoJobsRunAtOnceAndTheThirdStartsWhenTheFirstReturns) {
  auto a = start(1);
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 1; }));
  auto b = start(2);
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 2; }));
  auto c = start(3);
  ASSERT_TRUE(test_support::eventually([&] { return state_.worker_permits()->waiter_count() == 1; }));
  EXPECT_EQ(gates_.started(), (std::vector<int>{1, 2}));

  gates_.release(1);
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 3; }));
  EXPECT_EQ(gates_.started(), (std::vector<int>{1, 2, 3}));
  gates_.release(2);
  gates_.release(3);
  ASSERT_TRUE(test_support::eventually([&] { return a->done && b->done && c->done; }));
  for (auto [task, n] : {std::pair{a, 1}, {b, 2}, {c, 3}}) {
    ASSERT_TRUE(task->value) << n;
    EXPECT_EQ(task->value->value(), n);
  }
  EXPECT_EQ(free_permits(), 2u);
}

TEST_F(StoreStep, ARequestThatLeavesWhileQueuedNeverRunsItsJob) {
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 2; }));
  asio::cancellation_signal leave;
  auto c = start(3, leave.slot());
  ASSERT_TRUE(test_support::eventually([&] { return state_.worker_permits()->waiter_count() == 1; }));
  asio::post(io_, [&] { leave.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(test_support::eventually([&] { return c->done.load(); }));
  EXPECT_TRUE(c->aborted());
  EXPECT_EQ(state_.worker_permits()->waiter_count(), 0u);

  gates_.release(1);
  gates_.release(2);
  ASSERT_TRUE(test_support::eventually([&] { return a->done && b->done; }));
  auto started = gates_.started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
  EXPECT_EQ(free_permits(), 2u);
}

TEST_F(StoreStep, TheJobKeepsItsPermitWhenItsRequestGoesAway) {
  asio::cancellation_signal leave;
  auto a = start(1, leave.slot());
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 1; }));
  asio::post(io_, [&] { leave.emit(asio::cancellation_type::terminal); });
  // The request is gone, the job still runs and still holds its permit.
  auto b = start(2);
  auto c = start(3);
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 2; }));
  ASSERT_TRUE(test_support::eventually([&] { return state_.worker_permits()->waiter_count() == 1; }));
  EXPECT_EQ(gates_.finished(), 0);

  gates_.release(1);
  ASSERT_TRUE(test_support::eventually([&] { return gates_.started().size() == 3; }));
  gates_.release(2);
  gates_.release(3);
  ASSERT_TRUE(test_support::eventually([&] { return a->done && b->done && c->done; }));
  EXPECT_EQ(gates_.finished(), 3);
  EXPECT_EQ(free_permits(), 2u);
}

TEST_F(StoreStep, StoreErrorsAndThrowingJobsComeBackAsTextsAndGiveThePermitBack) {
  auto failing = [] { return rag_store::Outcome<int>(corvanti::err(std::string("RAG DB pool get failed: x"))); };
  auto throwing = []() -> rag_store::Outcome<int> { throw std::runtime_error("boom"); };
  auto f = test_support::spawn_task(io_.get_executor(), routes::rag::run_store_job(state_, failing));
  auto t = test_support::spawn_task(io_.get_executor(), routes::rag::run_store_job(state_, throwing));
  ASSERT_TRUE(test_support::eventually([&] { return f->done && t->done; }));
  ASSERT_TRUE(f->value && t->value);
  EXPECT_EQ(f->value->error(), "RAG DB pool get failed: x");
  EXPECT_EQ(t->value->error(), "RAG SQLite worker failed: boom");
  EXPECT_EQ(free_permits(), 2u);
}

// The path check: the workspace's roots first (their refusal as 400 "validation_failed"), then each
// path in order, trimmed of Unicode white space, blank ones skipped; the first outside the roots is
// refused, trimmed, and the rest are not looked at.
class PathCheck : public ::testing::Test {
 protected:
  // rag.db in the test's folder; the path check never opens it.
  static rag_store::RagOptions never_opened(const std::filesystem::path& dir) {
    rag_store::RagOptions o;
    o.path = dir / "rag.db";
    return o;
  }

  PathCheck() {
    std::filesystem::create_directories(dir_.path() / "ws" / "src");
    std::filesystem::create_directories(dir_.path() / "outside");
    root_ = std::filesystem::canonical(dir_.path() / "ws").string();
    outside_ = std::filesystem::canonical(dir_.path() / "outside").string();
    const std::vector<std::string> roots{root_};
    auto registered = workspaces_.register_workspace(roots);
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
    if (registered) id_ = registered->workspace_id;
  }

  // The check's refusal as (status, code, message); (0, "", "") when it passes.
  std::tuple<int, std::string, std::string> check(const std::string& workspace, std::vector<std::string> paths) {
    auto outcome = test_support::run_async(routes::rag::path_inside_roots(services_, workspace, std::move(paths)));
    if (outcome) return {0, "", ""};
    const api_error::ApiError& e = outcome.error();
    EXPECT_FALSE(e.retryable);
    return {e.status, e.code, e.message};
  }

  test_support::TempDir dir_;
  std::string root_, outside_, id_;
  workspace_registry::WorkspaceRegistry workspaces_;
  rag_indexer::IndexJobRegistry jobs_;
  rag_store::RagPool db_{never_opened(dir_.path())};
  RagRouteState state_;
  // The engine side, which the path check never reaches.
  concurrency_limiter::EngineScheduling scheduling_;
  embed_traffic::EmbedTrafficGate embed_gate_{scheduling_};
  ::ollama::client::Endpoints endpoints_;
  routes::rag::RagServices services_{db_, workspaces_, {jobs_, workspaces_, nullptr, nullptr}, state_, embed_gate_, endpoints_};
};

TEST_F(PathCheck, RootsFirstThenEachPathInOrderTrimmedBlankOnesSkipped) {
  using Refusal = std::tuple<int, std::string, std::string>;
  const Refusal passes{0, "", ""};
  const auto outside = [](const std::string& path) {
    return Refusal{400, "path_outside_roots", "path is outside registered workspace roots: " + path};
  };
  const std::string other(64, 'e');
  struct Case {
    std::string workspace;
    std::vector<std::string> paths;
    Refusal expected;
  } cases[] = {
      {id_, {}, passes},
      {id_, {"", "  ", "\t\n"}, passes},
      {id_, {root_ + "/src/a.rs", "\xC2\xA0" + root_ + "/new.rs\xE3\x80\x80"}, passes},
      {" " + id_ + " ", {root_}, passes},
      // The second entry is refused, trimmed; the third is not looked at.
      {id_, {root_ + "/src/a.rs", "  " + outside_ + "/x.rs\t", "relative.rs"}, outside(outside_ + "/x.rs")},
      {id_, {"", "relative.rs"}, outside("relative.rs")},
      {id_, {root_ + "/../outside/x.rs"}, outside(root_ + "/../outside/x.rs")},
      // The roots are read first, even when no path needs them.
      {other, {}, {400, "validation_failed",
                   "workspace '" + other + "' is not registered; call POST /workspaces/register first"}},
      {other, {"", " "}, {400, "validation_failed",
                          "workspace '" + other + "' is not registered; call POST /workspaces/register first"}},
      {"  ", {root_}, {400, "validation_failed", "workspace_id must not be empty"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.workspace, c.paths), c.expected) << c.workspace << " " << c.paths.size();
  }

  // A workspace invalidated after its request was checked: the path check answers for it.
  ASSERT_TRUE(workspaces_.unregister(id_));
  EXPECT_EQ(check(id_, {root_ + "/src/a.rs"}),
            (Refusal{400, "validation_failed",
                     "workspace '" + id_ + "' is not registered; call POST /workspaces/register first"}));
  EXPECT_EQ(state_.worker_permits()->available_permits(), 2u);
}

}  // namespace
