#pragma once
// A fair (first come, first served) counting semaphore for Asio C++20 coroutines.
//
// - Thread-safe: waiters may run on different executors and strands of a multi-threaded io_context;
//   a waiter is always resumed by a post to its own executor, never inside the releasing call.
// - A release hands its permit straight to the longest-waiting waiter; a free permit exists only while
//   nobody waits, so a newcomer can never overtake a waiter.
// - Waits with a deadline end with `TimedOut`; a wait whose coroutine is cancelled through its
//   cancellation slot ends with the exception of `operation_aborted`. A waiter that leaves leaves the
//   semaphore exactly as if it had never come; a time-out or cancellation racing a hand-over resolves
//   the waiter once (either it receives the permit or the permit goes to the next waiter / the pool).
// - Permits are owned: an `OwnedPermit` holds a shared reference to the semaphore it came from and
//   gives its permit back there exactly once, when it is destroyed (or `release()` is called).
//
// The semaphore is never closed. Resolve (or let time out) every waiter before destroying the
// io_context its coroutines run on.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <ratio>
#include <type_traits>

#include "common/result.hpp"

namespace async_semaphore {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The outcome of a wait whose deadline passed before a permit came.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) { return true; }
};

// now + limit, saturated: a limit of zero or less gives `now`, and a limit too large to add to `now`
// gives Clock::time_point::max(), which the semaphore treats as "no deadline".
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> limit,
                                 Clock::time_point now = Clock::now()) {
  static_assert(std::ratio_greater_equal_v<Period, Clock::period>,
                "deadline_after takes limits no finer than the clock's tick");
  using Limit = std::chrono::duration<Rep, Period>;
  if (limit <= Limit::zero()) return now;
  // The room left before the clock's end, in the limit's own (coarser) unit: the conversion divides,
  // so it cannot overflow, and any limit below it converts to ticks without overflowing either.
  const auto room = std::chrono::duration_cast<Limit>(Clock::time_point::max() - now);
  if (limit >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

class Semaphore;

// One permit of a semaphore, given back to that semaphore when the object is destroyed. Move-only;
// a default-constructed or moved-from permit is empty and gives nothing back.
class OwnedPermit {
 public:
  OwnedPermit() noexcept = default;
  OwnedPermit(OwnedPermit&& other) noexcept = default;
  OwnedPermit& operator=(OwnedPermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  OwnedPermit(const OwnedPermit&) = delete;
  OwnedPermit& operator=(const OwnedPermit&) = delete;
  ~OwnedPermit() { release(); }

  // Gives the permit back now (to the first waiter, or to the pool); the permit is empty afterwards.
  void release() noexcept;

  explicit operator bool() const noexcept { return semaphore_ != nullptr; }
  // The semaphore this permit came from and returns to (null when empty).
  const std::shared_ptr<Semaphore>& semaphore() const noexcept { return semaphore_; }

 private:
  friend class Semaphore;
  explicit OwnedPermit(std::shared_ptr<Semaphore> from) noexcept : semaphore_(std::move(from)) {}

  std::shared_ptr<Semaphore> semaphore_;
};

using AcquireResult = corvanti::Result<OwnedPermit, TimedOut>;

class Semaphore : public std::enable_shared_from_this<Semaphore> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Semaphores are always shared (owned permits refer to them): create them with `create`.
  static std::shared_ptr<Semaphore> create(std::size_t permits);
  Semaphore(Key, std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Free permits at this moment (0 whenever somebody waits).
  std::size_t available_permits() const;
  // Waiters queued at this moment.
  std::size_t waiter_count() const;

  // A free permit, or an empty one when none is free (never overtakes a waiter).
  OwnedPermit try_acquire();

  // Waits without a limit. Throws boost::system::system_error(operation_aborted) when the awaiting
  // coroutine is cancelled while it waits.
  asio::awaitable<OwnedPermit> acquire();

  // Waits until `deadline`; Clock::time_point::max() waits without a limit. A permit that is free at
  // once is taken even when the deadline has passed. Cancellation as for `acquire`.
  asio::awaitable<AcquireResult> acquire_until(Clock::time_point deadline);

  // acquire_until(deadline_after(limit)); the deadline is fixed when this is called.
  template <class Rep, class Period>
  asio::awaitable<AcquireResult> acquire_for(std::chrono::duration<Rep, Period> limit) {
    return acquire_until(deadline_after(limit));
  }

 private:
  friend class OwnedPermit;
  struct Waiter;
  struct StartWait;
  enum class Outcome { timed_out, aborted };

  // Takes a free permit when there is one (there is none while somebody waits).
  bool take_free_permit();
  static asio::awaitable<OwnedPermit> wait(std::shared_ptr<Semaphore> self);
  static asio::awaitable<AcquireResult> wait_until(std::shared_ptr<Semaphore> self,
                                                   Clock::time_point deadline);
  // Gives one permit back: to the first waiter (moving `from` into its permit) or to the pool.
  static void release(std::shared_ptr<Semaphore> from) noexcept;
  // Ends a queued wait with a time-out or a cancellation; nothing when the waiter is already resolved.
  void leave(const std::shared_ptr<Waiter>& waiter, Outcome outcome);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

inline void OwnedPermit::release() noexcept {
  if (semaphore_) Semaphore::release(std::move(semaphore_));
}

}  // namespace async_semaphore
