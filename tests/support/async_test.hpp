#pragma once
// Helpers for tests of coroutine code: a detached task that keeps what it ended with, and ways to
// drive an io_context step by step or wait (with a deadline) for a condition.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// True when `error` holds the exception of operation_aborted (a cancelled wait).
inline bool is_aborted(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class T>
struct SpawnedTask {
  std::atomic<bool> done{false};
  std::optional<T> value;      // set when the coroutine returned
  std::exception_ptr error;    // set when it ended with an exception

  // True when the coroutine ended with the exception of operation_aborted.
  bool aborted() const { return is_aborted(error); }
};

// Starts `task` on `ex`; `slot` (optional) cancels it.
template <class T, class Executor>
std::shared_ptr<SpawnedTask<T>> spawn_task(Executor ex, boost::asio::awaitable<T> task,
                                           boost::asio::cancellation_slot slot = {}) {
  auto state = std::make_shared<SpawnedTask<T>>();
  boost::asio::co_spawn(
      ex,
      [state, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          state->value.emplace(co_await std::move(task));
        } catch (...) {
          state->error = std::current_exception();
        }
        state->done = true;
      },
      boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
  return state;
}

// Runs every handler that is ready, without waiting for timers.
inline void poll(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs handlers, waiting for timers, until `done()` holds or nothing is left to run; returns done().
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done) {
  io.restart();
  while (!done() && io.run_one() > 0) {
  }
  return done();
}

// Waits (yielding the thread, no sleeps) until `done()` holds, for at most `limit`; returns done().
template <class Pred>
bool wait_for(Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::yield();
  }
  return true;
}

// Emits a terminal cancellation on `signal` after `hops` passes through `ex`: at a random point of
// whatever runs on `ex` meanwhile.
template <class Executor>
void emit_after(Executor ex, std::shared_ptr<boost::asio::cancellation_signal> signal, unsigned hops) {
  boost::asio::post(ex, [ex, signal, hops] {
    if (hops == 0) {
      signal->emit(boost::asio::cancellation_type::terminal);
    } else {
      emit_after(ex, signal, hops - 1);
    }
  });
}

// Outcome of `run_on_strands`.
struct StrandRun {
  bool all_ended = false;  // false: some coroutine was still running when the time limit passed
  int failed = 0;          // coroutines that ended with an exception
};

// Runs `count` coroutines, `make(i)` each on its own strand, on a fresh io_context served by
// `threads` threads, until all have ended or `limit` has passed (then the context is stopped).
template <class Make>
StrandRun run_on_strands(int count, int threads, Make make,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  boost::asio::io_context io(threads);
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(io), make(i), [&](std::exception_ptr e) {
      if (e) ++failed;
      ++ended;
    });
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  StrandRun run;
  run.all_ended = wait_for([&] { return ended.load() == count; }, limit);
  if (!run.all_ended) io.stop();
  for (auto& t : pool) t.join();
  run.failed = failed.load();
  return run;
}

}  // namespace test_support
