// The start of a job (checks, registration, first persist, the job task) and the snapshot reads and
// cancel requests of the index routes, over a real rag.db and workspace registry.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "rag/rag_store_fixture.hpp"
#include "rag_indexer/index_job_ops.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_run.hpp"
#include "support/async_test.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rag_indexer;
using test_support::run_async;

class JobOps : public rag_test::RagStoreTest {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() / "root");
    root = fs::canonical(folder.path() / "root").string();
    const std::vector<std::string> roots{root};
    ws = workspaces.register_workspace(roots).value().workspace_id;
  }
  IndexJobServices services(rag_store::RagPool* pool = nullptr) {
    auto& p = pool ? *pool : db();
    auto runs = std::make_shared<IndexRunServices>(
        IndexRunServices{p, workspaces, {}, [] { return false; },
                         []() -> asio::awaitable<std::string> { co_return std::string("http://127.0.0.1:1"); }, {}});
    return IndexJobServices{registry, workspaces, std::make_shared<IndexSnapshotStore>(p), runs};
  }
  wire_types::IndexStartRequest request() const {
    wire_types::IndexStartRequest r;
    r.workspace_id = "  " + ws + " ";
    r.excludes = std::vector<std::string>{};
    r.policy_version = "v1";
    return r;
  }
  corvanti::Result<StartedJob, RefusalCode> start(const IndexJobServices& s, wire_types::IndexStartRequest r) {
    return run_async(start_index_job(s, std::move(r)));
  }
  bool ended() {
    auto job = registry.find(ws);
    return job && is_terminal(job->latest().state);
  }

  test_support::TempDir folder;
  workspace_registry::WorkspaceRegistry workspaces;
  IndexJobRegistry registry;
  std::string root, ws;
};

TEST_F(JobOps, StartRegistersPersistsAndRunsTheJob) {
  auto s = services();
  auto started = start(s, request());
  ASSERT_TRUE(started.ok()) << started.error();
  const IndexProgressSnapshot& first = started->snapshot;
  EXPECT_EQ(first.run_id, started->run_id);
  EXPECT_EQ(first.workspace_id, ws);
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(first.state, IndexJobState::Queued);
  EXPECT_EQ(first.phase, IndexPhase::Queued);
  ASSERT_NE(registry.find(ws), nullptr);
  EXPECT_EQ(registry.find(ws)->run_id(), first.run_id);
  // The empty workspace's run goes to its end on its own.
  ASSERT_TRUE(test_support::eventually([&] { return ended(); }));
  EXPECT_EQ(registry.find(ws)->latest().state, IndexJobState::Completed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_jobs WHERE run_id = ?1", first.run_id), 1);

  // A start after the end replaces the ended job.
  auto again = start(s, request());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->run_id, first.run_id);
  EXPECT_EQ(registry.find(ws)->run_id(), again->run_id);
  ASSERT_TRUE(test_support::eventually([&] { return ended(); }));
}

TEST_F(JobOps, ARequestThatLeavesAfterTheRegistrationLeavesTheJobToRunToItsEnd) {
  auto s = services();
  // A loop of the test's own, never destroyed (the blocking pool posts its completions into it).
  static asio::io_context& io = *new asio::io_context(1);
  io.restart();
  asio::cancellation_signal leave;
  auto request_task = test_support::spawn_task(io.get_executor(), start_index_job(s, request()), leave.slot());
  // The request is cancelled at the first turn of the loop after its job became visible, while it
  // waits for the first persist.
  bool left = false;
  auto leaver = [&]() -> asio::awaitable<void> {
    while (!registry.find(ws) && !request_task->done.load()) co_await asio::post(io, asio::use_awaitable);
    if (!request_task->done.load()) {
      leave.emit(asio::cancellation_type::terminal);
      left = true;
    }
  };
  asio::co_spawn(io, leaver, asio::detached);
  ASSERT_TRUE(test_support::run_until(io, [&] { return request_task->done.load() && ended(); }));
  EXPECT_TRUE(left);
  auto job = registry.find(ws);
  ASSERT_NE(job, nullptr);
  const IndexProgressSnapshot end = job->latest();
  EXPECT_EQ(end.state, IndexJobState::Completed);
  ASSERT_TRUE(test_support::eventually([&] {
    return count("SELECT COUNT(*) FROM rag_index_jobs WHERE run_id = ?1 AND state = 'completed'", end.run_id) == 1;
  }));
}

TEST_F(JobOps, RefusalsBeforeRegistration) {
  auto s = services();
  struct Case {
    const char* name;
    std::function<void(wire_types::IndexStartRequest&)> change;
    std::string_view code;
  } cases[] = {
      {"no excludes", [](auto& r) { r.excludes.reset(); }, "excludes_required"},
      {"unregistered", [](auto& r) { r.workspace_id = "nobody"; }, "workspace_not_registered"},
      {"roots empty", [](auto& r) { r.roots = std::vector<std::string>{}; }, "roots_empty"},
      {"changed outside", [](auto& r) { r.changed_paths = std::vector<std::string>{"/etc/hosts"}; },
       "changed_path_outside_roots"},
  };
  for (const Case& c : cases) {
    auto r = request();
    c.change(r);
    auto started = start(s, r);
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), c.code) << c.name;
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(JobOps, ASecondStartWhileTheFirstIsUnfinishedIsRefused) {
  auto s = services();
  // A job registered by hand stays unfinished (no task moves it).
  auto job = IndexJob::create(initial_snapshot(ws, "held"), s.snapshots);
  ASSERT_TRUE(registry.register_job(job));
  auto started = start(s, request());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kJobAlreadyActive);
  EXPECT_EQ(registry.find(ws), job);
}

TEST_F(JobOps, AFailedFirstPersistRemovesTheJob) {
  // A pool whose database cannot be opened (its folder is a file): every persist fails.
  std::ofstream(folder.path() / "not-a-folder") << "x";
  rag_store::RagOptions options;
  options.path = folder.path() / "not-a-folder" / "rag.db";
  options.pool.connection_timeout = std::chrono::milliseconds(50);
  rag_store::RagPool broken(options);
  auto s = services(&broken);
  auto started = start(s, request());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kJobPersistFailed);
  EXPECT_EQ(registry.find(ws), nullptr);
  // Not refused as active afterwards (it fails the same way, for the same reason).
  auto again = start(s, request());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kJobPersistFailed);
}

TEST_F(JobOps, SnapshotReadsAndCancelRequests) {
  auto s = services();
  // No job and nothing stored.
  auto none = run_async(current_snapshot(s, ws, std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto cancelled_nothing = run_async(cancel_index_job(s, ws, std::nullopt));
  ASSERT_TRUE(cancelled_nothing.ok());
  EXPECT_FALSE(cancelled_nothing->has_value());

  auto job = IndexJob::create(initial_snapshot(ws, "run-a"), s.snapshots);
  ASSERT_TRUE(registry.register_job(job));
  auto live = run_async(current_snapshot(s, " " + ws, std::string("  ")));
  ASSERT_TRUE(live.ok() && live->has_value());
  EXPECT_EQ((*live)->run_id, "run-a");
  auto other = run_async(current_snapshot(s, ws, std::string("run-b")));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto wrong = run_async(cancel_index_job(s, ws, std::string("run-b")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), kJobNotFound);
  EXPECT_FALSE(job->cancel_requested());

  // Cancelling an unfinished job: flag, "cancelling", sequence + 1, each time.
  for (std::uint64_t k = 1; k <= 2; ++k) {
    auto c = run_async(cancel_index_job(s, ws, std::string(" run-a ")));
    ASSERT_TRUE(c.ok() && c->has_value());
    EXPECT_EQ((*c)->state, IndexJobState::Cancelling);
    EXPECT_EQ((*c)->sequence, k);
    EXPECT_TRUE(job->cancel_requested());
  }
}

}  // namespace
