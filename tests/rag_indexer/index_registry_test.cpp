// The index job registry: jobs by trimmed workspace id, one unfinished job per workspace, replacement
// of an ended job, removal only of the job a start registered, and cancel flags.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rag/rag_store_fixture.hpp"
#include "rag_indexer/index_registry.hpp"
#include "support/async_run.hpp"

namespace {

using namespace rag_indexer;

class Registry : public rag_test::RagStoreTest {
 protected:
  std::shared_ptr<IndexJob> job(std::string_view workspace, std::string_view run) {
    return IndexJob::create(initial_snapshot(workspace, std::string(run)), std::make_shared<IndexSnapshotStore>(db()));
  }
  void end(IndexJob& j, IndexJobState state) {
    test_support::run_async([&]() -> boost::asio::awaitable<int> {
      co_await j.publish([state](IndexProgressSnapshot& s) {
        s.state = state;
        s.phase = IndexPhase::Terminal;
      });
      co_return 0;
    }());
  }
  IndexJobRegistry registry;
};

TEST_F(Registry, OneUnfinishedJobPerTrimmedWorkspace) {
  auto first = job(" ws\t", "a");
  ASSERT_TRUE(registry.register_job(first));
  EXPECT_EQ(registry.find("ws"), first);
  EXPECT_EQ(registry.find("\u3000ws "), first);
  EXPECT_EQ(registry.find("w"), nullptr);

  // Every unfinished state refuses a second start; the old job stays.
  for (IndexJobState s : {IndexJobState::Running, IndexJobState::Embedding, IndexJobState::Writing,
                          IndexJobState::Paused, IndexJobState::Cancelling}) {
    test_support::run_async([&]() -> boost::asio::awaitable<int> {
      co_await first->publish([s](IndexProgressSnapshot& snap) { snap.state = s; });
      co_return 0;
    }());
    EXPECT_FALSE(registry.register_job(job("ws", "b")));
    EXPECT_EQ(registry.find("ws"), first);
  }
  EXPECT_FALSE(registry.register_job(job("ws", "b")));  // Queued too

  // Ended in any way: the next start replaces it.
  std::shared_ptr<IndexJob> current = first;
  for (IndexJobState s : {IndexJobState::Completed, IndexJobState::Failed, IndexJobState::Cancelled}) {
    end(*current, s);
    auto next = job("ws ", "c");
    ASSERT_TRUE(registry.register_job(next));
    EXPECT_EQ(registry.find("ws"), next);
    current = next;
  }
  EXPECT_EQ(registry.size(), 1u);

  // Other workspaces are independent.
  EXPECT_TRUE(registry.register_job(job("other", "d")));
  EXPECT_EQ(registry.size(), 2u);
}

TEST_F(Registry, AnOldJobWhoseSnapshotLockIsHeldCountsAsUnfinished) {
  auto old = job("ws", "a");
  ASSERT_TRUE(registry.register_job(old));
  // A start tried while the old job's own publish holds its lock, after that publish has already
  // made the snapshot terminal: refused all the same, and nothing waits.
  auto next = job("ws", "b");
  bool accepted_while_held = true;
  test_support::run_async([&]() -> boost::asio::awaitable<int> {
    co_await old->publish([&](IndexProgressSnapshot& s) {
      s.state = IndexJobState::Completed;
      s.phase = IndexPhase::Terminal;
      accepted_while_held = registry.register_job(next);
    });
    co_return 0;
  }());
  EXPECT_FALSE(accepted_while_held);
  EXPECT_EQ(registry.find("ws"), old);
  // Once the lock is free, the ended job is replaced.
  EXPECT_TRUE(registry.register_job(next));
  EXPECT_EQ(registry.find("ws"), next);
}

TEST_F(Registry, RemoveTakesOnlyTheJobItIsGiven) {
  auto old = job("ws", "a");
  ASSERT_TRUE(registry.register_job(old));
  end(*old, IndexJobState::Completed);
  auto replacing = job("ws", "b");
  ASSERT_TRUE(registry.register_job(replacing));
  registry.remove(old);  // no longer the entry: nothing happens
  EXPECT_EQ(registry.find("ws"), replacing);
  registry.remove(replacing);
  EXPECT_EQ(registry.find("ws"), nullptr);
  // The old job is not put back, and an immediate new start is accepted.
  EXPECT_TRUE(registry.register_job(job("ws", "c")));
}

TEST_F(Registry, CancelRaisesOnlyTheFlagOfTheCurrentJob) {
  EXPECT_FALSE(registry.cancel("ws"));
  auto first = job("ws", "a");
  ASSERT_TRUE(registry.register_job(first));
  const auto before = test_support::run_async(first->copy());
  EXPECT_TRUE(registry.cancel("  ws  "));
  EXPECT_TRUE(first->cancel_requested());
  // The snapshot is not touched.
  EXPECT_EQ(test_support::run_async(first->copy()), before);

  end(*first, IndexJobState::Cancelled);
  auto second = job("ws", "b");
  ASSERT_TRUE(registry.register_job(second));
  EXPECT_FALSE(second->cancel_requested());
  EXPECT_TRUE(registry.cancel("ws"));
  EXPECT_TRUE(second->cancel_requested());
}

}  // namespace
