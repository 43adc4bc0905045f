#pragma once
// The process's asynchronous runtime: the blocking thread pool and detached tasks.
//
// Blocking work (SQLite, file walking, child processes, name lookups) never runs on the I/O threads:
// `co_await runtime::run_blocking(f)` runs `f` on the blocking pool and resumes the caller on its own
// executor with f's result (an exception thrown by f is rethrown in the caller).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace runtime {

namespace asio = boost::asio;

// The pool for blocking work, created on first use and alive for the whole process.
asio::thread_pool& blocking_pool();

// Waits until no work given to run_blocking is queued or running (or `limit` has passed; false then).
// For a shutdown that is about to destroy what such work refers to: the event loops that would resume
// its callers are stopped first, so that no new work arrives.
bool wait_blocking_idle(std::chrono::milliseconds limit);

namespace detail {
// The work given to run_blocking that has not ended yet: counted from the post to the hand-back of
// its outcome to the caller's executor.
void blocking_work_started() noexcept;
void blocking_work_ended() noexcept;

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Outcome = detail::BlockingOutcome<R>;
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        detail::blocking_work_started();
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          {
            // What the work holds (the function and the caller's executor, which refers to the caller's
            // event loop) is gone before the work counts as ended: from then on shutdown may tear that
            // loop down.
            F work = std::move(fn);
            auto caller = std::move(ex);
            Outcome o;
            try {
              if constexpr (std::is_void_v<R>) {
                work();
              } else {
                o.value.emplace(work());
              }
            } catch (...) {
              o.error = std::current_exception();
            }
            asio::dispatch(caller, [handler = std::move(handler), o = std::move(o)]() mutable {
              std::move(handler)(std::move(o));
            });
          }
          detail::blocking_work_ended();
        });
      },
      asio::use_awaitable, std::move(f));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Logs an exception that ended a detached task (co_spawn with `detached` would swallow it).
void log_detached_failure(const std::string& label, std::exception_ptr e);

// Starts `task` as a detached coroutine on `ex`; an exception that ends it is logged with `label`.
template <class Executor, class Awaitable>
void spawn_detached(Executor ex, Awaitable task, std::string label) {
  asio::co_spawn(ex, std::move(task), [label = std::move(label)](std::exception_ptr e) {
    if (e) log_detached_failure(label, e);
  });
}

}  // namespace runtime
