#pragma once
// Races of coroutines: two operations run at once on the caller's executor, the first to end wins,
// the other is cancelled (terminal cancellation) and waited for before the race returns, so whatever
// it held (a timer, a semaphore wait, an engine transfer) is given back first. A value the
// loser produced anyway (a permit granted while it was being cancelled) is destroyed, which returns it.
//
// The winner's exception, if it ended with one, is rethrown. A cancellation of the awaiting
// coroutine reaches both operations; they then end with operation_aborted, which is rethrown.
//
// Callers that must look at one side first when both are ready at once (a cancellation signal
// before a permit) check that side again after the race.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace async_race {

namespace asio = boost::asio;

// The value a side of a race ends with: its own, or std::monostate for an operation without one.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The operation with its value in an optional: what co_spawn hands over must be default-constructible.
template <class T>
asio::awaitable<std::optional<Value<T>>> boxed(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

// The value of whichever of `a` and `b` ends first: index 0 for `a`, 1 for `b`.
template <class A, class B>
asio::awaitable<std::variant<Value<A>, Value<B>>> first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto outcome = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, detail::boxed(std::move(a)), asio::deferred),
                     asio::co_spawn(ex, detail::boxed(std::move(b)), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto& [order, a_error, a_value, b_error, b_value] = outcome;
  if (order[0] == 0) {
    if (a_error) std::rethrow_exception(a_error);
    co_return std::variant<Value<A>, Value<B>>(std::in_place_index<0>, std::move(*a_value));
  }
  if (b_error) std::rethrow_exception(b_error);
  co_return std::variant<Value<A>, Value<B>>(std::in_place_index<1>, std::move(*b_value));
}

// Runs `a` and `b` at once on the caller's executor and returns `a`'s value once both have ended.
// `a` starts first and runs until it first waits, so `b` can do work of its own while `a` waits. An
// exception of either is rethrown (`a`'s first).
template <class A>
asio::awaitable<A> alongside(asio::awaitable<A> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto outcome = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, detail::boxed(std::move(a)), asio::deferred),
                     asio::co_spawn(ex, detail::boxed(std::move(b)), asio::deferred))
                     .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  auto& [order, a_error, a_value, b_error, b_value] = outcome;
  if (a_error) std::rethrow_exception(a_error);
  if (b_error) std::rethrow_exception(b_error);
  co_return std::move(*a_value);
}

// Completes after `duration` (at once for zero or less).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The operation's value, or nothing when `limit` passes first (the operation is then abandoned).
template <class T>
asio::awaitable<std::optional<Value<T>>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto raced = co_await first_of(std::move(op), sleep_for(limit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace async_race
