#pragma once
// How many generations (chat and completion requests) may be admitted at once, the count of
// generations in flight, and the generation slot that a generation holds for its whole length.
//
// A generation takes, in this order and within one deadline: a permit of the limiter (when the limiter
// is initialised), one count of the generations in flight, and the engine permit
// (traffic_controller). The `GenerationSlot` owns all three and gives them back when it is dropped.
// All three live in one `EngineScheduling`, which the process context owns.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "common/async_semaphore.hpp"
#include "common/result.hpp"

namespace concurrency_limiter {

namespace asio = boost::asio;
using async_semaphore::Clock;
using async_semaphore::OwnedPermit;
using async_semaphore::Semaphore;
using async_semaphore::TimedOut;

// The installed semaphore and the number of permits it was created with.
struct LimiterSnapshot {
  std::shared_ptr<Semaphore> semaphore;
  std::size_t max_concurrent = 0;
};

// A limiter permit; or, with no value, "the limiter is not initialised: go on without a permit";
// or the error: the time limit passed first.
using PermitResult = corvanti::Result<std::optional<OwnedPermit>, TimedOut>;

// The limiter record: an optional semaphore and its size, behind a read-write lock. The lock is held
// only to read or replace the record, never across a wait. The process context owns one (in its
// `EngineScheduling`); tests make their own.
class ConcurrencyLimiter {
 public:
  ConcurrencyLimiter() = default;
  ConcurrencyLimiter(const ConcurrencyLimiter&) = delete;
  ConcurrencyLimiter& operator=(const ConcurrencyLimiter&) = delete;

  // concurrency_limiter::init: installs a semaphore of `max_concurrent` permits (0 counts as 1) when
  // none is installed yet; the first initialisation wins. Logs nothing.
  void init(std::size_t max_concurrent);

  // Installs a new semaphore of `max_concurrent` permits (0 counts as 1), unless a permit of the
  // current one is out (deferred: DEBUG log, false) or the size is already the current one while idle
  // (false, no log). Returns true when a new semaphore was installed (INFO log). Also initialises a
  // limiter that is not initialised yet. Permits of a replaced semaphore stay valid and return to it.
  bool reconfigure(std::size_t max_concurrent, std::string_view reason);

  // The current semaphore and size; nothing while the limiter is not initialised.
  std::optional<LimiterSnapshot> snapshot() const;

  // One permit of the current semaphore, waiting until `deadline` at most (time_point::max(): no
  // limit); no permit when the limiter is not initialised. The semaphore is chosen when the wait
  // starts. Cancellation of the awaiting coroutine throws operation_aborted.
  asio::awaitable<PermitResult> acquire_permit(Clock::time_point deadline) const;
  // acquire_permit(now + limit); a limit too large to add to now waits without end.
  template <class Rep, class Period>
  asio::awaitable<PermitResult> acquire_permit(std::chrono::duration<Rep, Period> limit) const {
    return acquire_permit(async_semaphore::deadline_after(limit));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Semaphore> semaphore_;
  std::size_t max_concurrent_ = 0;
};

// Which wait of `take_generation_slot` ran out of time.
enum class SlotWait { limiter, engine };
struct SlotTimedOut {
  SlotWait wait;
};

class EngineScheduling;

// One admitted generation: its engine permit, its limiter permit (absent when the limiter was not
// initialised) and one count of the `active_generations()` of the scheduling it came from. Move-only.
// Dropping it (or `release()`) gives everything back once, in this order: the count, the engine
// permit, the limiter permit. It may outlive the scheduling it came from.
class GenerationSlot {
 public:
  GenerationSlot() noexcept = default;  // empty: holds nothing
  GenerationSlot(GenerationSlot&& other) noexcept;
  GenerationSlot& operator=(GenerationSlot&& other) noexcept;
  GenerationSlot(const GenerationSlot&) = delete;
  GenerationSlot& operator=(const GenerationSlot&) = delete;
  ~GenerationSlot() { release(); }

  void release() noexcept;

  // True until the slot is released or moved from.
  bool held() const noexcept { return static_cast<bool>(count_); }
  bool has_engine_permit() const noexcept { return static_cast<bool>(engine_permit_); }
  bool has_limiter_permit() const noexcept { return static_cast<bool>(limiter_permit_); }

 private:
  friend class EngineScheduling;
  using Count = std::atomic<std::uint64_t>;
  // Counts one generation in flight in `count`; holds the limiter permit, and later the engine permit.
  GenerationSlot(std::shared_ptr<Count> count, OwnedPermit limiter_permit) noexcept;

  std::shared_ptr<Count> count_;  // null: not counted (empty, released or moved from)
  OwnedPermit engine_permit_;
  OwnedPermit limiter_permit_;
};

using SlotResult = corvanti::Result<GenerationSlot, SlotTimedOut>;

// The queue-wait budget of a generation: the requested milliseconds, or 30000 when none is requested
// or the request is 0.
inline constexpr std::uint64_t kDefaultQueueWaitBudgetMs = 30000;
std::uint64_t queue_wait_budget_ms(std::optional<std::uint64_t> requested_ms);

// Engine scheduling: the concurrency limiter, the count of generations in flight
// and the engine permit's semaphore (ENGINE_SEMAPHORE, see traffic_controller).
// The process context owns one for the life of the process; tests make their own.
class EngineScheduling {
 public:
  // A limiter not initialised yet, no generation in flight and a fresh engine semaphore of one permit.
  EngineScheduling();
  // The same over a given engine semaphore.
  explicit EngineScheduling(std::shared_ptr<Semaphore> engine_semaphore);
  EngineScheduling(const EngineScheduling&) = delete;
  EngineScheduling& operator=(const EngineScheduling&) = delete;

  ConcurrencyLimiter& limiter() noexcept { return limiter_; }
  const ConcurrencyLimiter& limiter() const noexcept { return limiter_; }

  // ENGINE_SEMAPHORE: exactly one permit, never replaced or closed; waiters are served first come,
  // first served.
  const std::shared_ptr<Semaphore>& engine_semaphore() const noexcept { return engine_semaphore_; }

  // The generations in flight: those admitted past the limiter and not finished yet, running or
  // waiting for the engine permit. Only generation slots change it; the value may change right after
  // it was read.
  std::uint64_t active_generations() const noexcept { return active_->load(); }

  // True while any generation or engine work is in flight: a generation is counted, the engine permit
  // is taken, or a permit of the limiter is out.
  bool generation_in_flight() const;

  // Takes a generation slot, every wait bounded by the one `deadline`:
  //   1. a permit of `limiter`'s semaphore (skipped when `limiter` is empty: no limiter yet);
  //      timed out: SlotTimedOut{limiter}, nothing taken;
  //   2. one more in `active_generations()`;
  //   3. the engine permit; timed out: one less in `active_generations()`, the limiter permit given
  //      back, SlotTimedOut{engine}.
  // A permit that is free at once is taken even when the deadline has passed. When the awaiting
  // coroutine is cancelled during a wait, what was taken is given back in the same way and the
  // exception of operation_aborted propagates.
  // Pass `limiter().snapshot()` (the caller reads it first to log that it will wait). The waits do not
  // depend on this object once they have started.
  asio::awaitable<SlotResult> take_generation_slot(std::optional<LimiterSnapshot> limiter,
                                                   Clock::time_point deadline) const;

 private:
  ConcurrencyLimiter limiter_;
  std::shared_ptr<Semaphore> engine_semaphore_;
  std::shared_ptr<GenerationSlot::Count> active_;  // shared with the slots it counted
};

}  // namespace concurrency_limiter
