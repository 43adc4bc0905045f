#pragma once
// Who may use the engine, and when: the engine permit. Exactly one generation or admitted embedding
// request uses the engine at a time; other engine calls (listing, inspection, warm-up, pulls,
// tokenizing, probes) do not take it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "common/async_semaphore.hpp"
#include "common/result.hpp"

namespace traffic_controller {

namespace asio = boost::asio;
using async_semaphore::Clock;
using async_semaphore::OwnedPermit;
using async_semaphore::TimedOut;

// ENGINE_SEMAPHORE, the engine permit's semaphore: exactly one permit, never replaced or closed;
// waiters are served first come, first served. The process context owns one (in its engine
// scheduling, concurrency_limiter::EngineScheduling); this makes a fresh one.
std::shared_ptr<async_semaphore::Semaphore> make_engine_semaphore();

// Waits without a limit for the permit of `engine` (suspends the calling coroutine). Cancellation of
// the coroutine ends the wait with the exception of operation_aborted.
asio::awaitable<OwnedPermit> acquire_engine_permit(async_semaphore::Semaphore& engine);

// Waits for the permit of `engine` until `deadline` (Clock::time_point::max(): no limit). A permit
// that is free at once is taken even when the deadline has passed.
asio::awaitable<corvanti::Result<OwnedPermit, TimedOut>> acquire_engine_permit_until(async_semaphore::Semaphore& engine,
                                                                                     Clock::time_point deadline);

// Waits for the permit of `engine` for at most `limit`; a limit too large to add to now waits without
// end.
template <class Rep, class Period>
asio::awaitable<corvanti::Result<OwnedPermit, TimedOut>> acquire_engine_permit_within(
    async_semaphore::Semaphore& engine, std::chrono::duration<Rep, Period> limit) {
  return acquire_engine_permit_until(engine, async_semaphore::deadline_after(limit));
}

}  // namespace traffic_controller
