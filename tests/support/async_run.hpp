#pragma once
// Runs a coroutine to its end on a fresh io_context, from a plain test body.
//
//   auto r = test_support::run_async(client.send(request));          // the coroutine's value
//   auto o = test_support::run_cancelled(task, [&] { engine.wait_for_requests(1); });
//   EXPECT_TRUE(o.aborted());                                          // operation_aborted thrown
//
// `run_cancelled` runs `before_cancel` on the blocking pool (it may block, e.g. on a stand-in wait)
// and then emits a terminal cancellation into the task's cancellation slot.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "common/runtime.hpp"
#include "support/async_test.hpp"

namespace test_support {

template <class T>
struct TaskOutcome {
  std::optional<T> value;
  std::exception_ptr error;

  bool aborted() const { return is_aborted(error); }
};

template <class T>
TaskOutcome<T> run_task(boost::asio::awaitable<T> task, std::function<void()> before_cancel = {}) {
  namespace asio = boost::asio;
  // One io_context for every run, never destroyed: other threads (the engine client's I/O thread, the
  // blocking pool) post completions into it, and a context destroyed right after run() returned could
  // still be signalled by a post that has not quite returned.
  static asio::io_context& ctx = *new asio::io_context(1);
  ctx.restart();
  asio::cancellation_signal signal;
  TaskOutcome<T> out;
  // The value is stored by a wrapper: co_spawn's own value passing needs a default-constructible T.
  asio::co_spawn(
      ctx,
      [&out, t = std::move(task)]() mutable -> asio::awaitable<void> { out.value.emplace(co_await std::move(t)); },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        if (e) out.error = e;
      }));
  if (before_cancel) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto wait = [&] { before_cancel(); };
          co_await runtime::run_blocking(std::move(wait));
          signal.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
  }
  ctx.run();
  return out;
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  auto out = run_task(std::move(task));
  if (out.error) std::rethrow_exception(out.error);
  return std::move(*out.value);
}

template <class T>
TaskOutcome<T> run_cancelled(boost::asio::awaitable<T> task, std::function<void()> before_cancel) {
  return run_task(std::move(task), std::move(before_cancel));
}

}  // namespace test_support
