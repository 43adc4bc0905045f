// The task set of the runs: results in the order in which tasks finish, and abandoned tasks that end
// at their next wait, a blocking step already under way finishing on its own without the task going
// on.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "common/runtime.hpp"
#include "rag_indexer/task_set.hpp"
#include "support/async_test.hpp"

namespace {

namespace asio = boost::asio;
using rag_indexer::TaskSet;

// One loop for every test, never destroyed: the blocking pool may still hold (and drop) a copy of an
// executor of the loop just after the loop ran the completion it posted.
asio::io_context& loop() {
  static asio::io_context* io = new asio::io_context(1);
  io->restart();
  return *io;
}

// A gate that tasks wait at until the test opens it (or the waiting task is cancelled).
struct Gate {
  explicit Gate(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    while (!open) {
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void release() {
    open = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool open = false;
};

struct Trace {
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};
  std::atomic<int> went_on{0};  // tasks that went past their wait
};

asio::awaitable<int> gated(std::shared_ptr<Gate> gate, int value, std::shared_ptr<Trace> trace) {
  ++trace->started;
  try {
    co_await gate->wait();
  } catch (const boost::system::system_error&) {
    ++trace->aborted;
    throw;
  }
  ++trace->went_on;
  co_return value;
}

TEST(TaskSet, ResultsComeInTheOrderTasksFinish) {
  asio::io_context& io = loop();
  auto ex = asio::any_io_executor(asio::make_strand(io));
  auto trace = std::make_shared<Trace>();
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < 3; ++i) gates.push_back(std::make_shared<Gate>(ex));
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    TaskSet<int> tasks(ex);
    for (int i = 0; i < 3; ++i) tasks.start(gated(gates[i], i, trace));
    std::vector<int> order;
    for (int i : {2, 0, 1}) {
      gates[i]->release();
      order.push_back(co_await tasks.next());
    }
    EXPECT_EQ(tasks.in_flight(), 0u);
    co_return order;
  };
  auto done = test_support::spawn_task(ex, body());
  ASSERT_TRUE(test_support::run_until(io, [&] { return done->done.load(); }));
  ASSERT_TRUE(done->value) << test_support::is_aborted(done->error);
  EXPECT_EQ(*done->value, (std::vector<int>{2, 0, 1}));
}

TEST(TaskSet, ResultsFinishedBeforeTheyAreAskedForWait) {
  asio::io_context& io = loop();
  auto ex = asio::any_io_executor(asio::make_strand(io));
  auto trace = std::make_shared<Trace>();
  auto a = std::make_shared<Gate>(ex), b = std::make_shared<Gate>(ex);
  auto body = [&]() -> asio::awaitable<int> {
    TaskSet<int> tasks(ex);
    tasks.start(gated(a, 1, trace));
    tasks.start(gated(b, 2, trace));
    b->release();
    a->release();
    // Both finish before the first next(); the order stays the finishing order.
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    while (trace->went_on.load() < 2) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    const int first = co_await tasks.next();
    const int second = co_await tasks.next();
    co_return first * 10 + second;
  };
  auto done = test_support::spawn_task(ex, body());
  ASSERT_TRUE(test_support::run_until(io, [&] { return done->done.load(); }));
  ASSERT_TRUE(done->value);
  EXPECT_EQ(*done->value, 21);
}

TEST(TaskSet, AbandonedTasksEndAtTheirWait) {
  asio::io_context& io = loop();
  auto ex = asio::any_io_executor(asio::make_strand(io));
  auto trace = std::make_shared<Trace>();
  auto gate = std::make_shared<Gate>(ex);
  auto quick = std::make_shared<Gate>(ex);
  quick->release();
  auto body = [&]() -> asio::awaitable<int> {
    TaskSet<int> tasks(ex);
    tasks.start(gated(quick, 7, trace));
    tasks.start(gated(gate, 8, trace));
    tasks.start(gated(gate, 9, trace));
    const int first = co_await tasks.next();
    co_return first;  // the set's destructor abandons the two still waiting
  };
  auto done = test_support::spawn_task(ex, body());
  ASSERT_TRUE(test_support::run_until(io, [&] { return done->done.load() && trace->aborted.load() == 2; }));
  EXPECT_EQ(done->value, 7);
  // Opening the gate later moves nobody.
  gate->release();
  test_support::poll(io);
  EXPECT_EQ(trace->went_on.load(), 1);
}

TEST(TaskSet, AnAbandonedBlockingStepFinishesButTheTaskGoesNoFurther) {
  asio::io_context& io = loop();
  auto ex = asio::any_io_executor(asio::make_strand(io));
  auto step_may_end = std::make_shared<std::atomic<bool>>(false);
  auto step_entered = std::make_shared<std::atomic<bool>>(false);
  auto step_ended = std::make_shared<std::atomic<bool>>(false);
  auto went_on = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = [](auto may_end, auto entered, auto step_done, auto on, auto end) -> asio::awaitable<int> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Mark() { *flag = true; }
    } mark{end};
    // A named local: g++ 12 destroys a capturing lambda temporary inside a co_await expression twice.
    auto step = [may_end, entered, step_done] {
      *entered = true;
      test_support::wait_for([&] { return may_end->load(); });
      *step_done = true;
    };
    co_await runtime::run_blocking(std::move(step));
    // The next wait after an abandonment ends the task.
    co_await runtime::run_blocking([] {});
    *on = true;
    co_return 1;
  };
  auto body = [&]() -> asio::awaitable<int> {
    TaskSet<int> tasks(ex);
    tasks.start(task(step_may_end, step_entered, step_ended, went_on, ended));
    while (!step_entered->load()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    tasks.abandon();
    EXPECT_EQ(tasks.in_flight(), 0u);
    co_return 0;
  };
  auto done = test_support::spawn_task(ex, body());
  ASSERT_TRUE(test_support::run_until(io, [&] { return done->done.load(); }));
  EXPECT_FALSE(ended->load());  // still inside its blocking step
  *step_may_end = true;
  ASSERT_TRUE(test_support::run_until(io, [&] { return ended->load(); }));
  EXPECT_TRUE(step_ended->load());
  EXPECT_FALSE(went_on->load());
}

}  // namespace
