/*
 * Thin wrappers over the async semaphore: a fresh one-permit engine semaphore, and waits for its
 * permit either unbounded or until a deadline, each handing back the semaphore's own awaitable.
 */
#include "server_core/engine_permit.hpp"

namespace traffic_controller {

std::shared_ptr<async_semaphore::Semaphore> make_engine_semaphore() { return async_semaphore::Semaphore::create(1); }

asio::awaitable<OwnedPermit> acquire_engine_permit(async_semaphore::Semaphore& engine) { return engine.acquire(); }

asio::awaitable<corvanti::Result<OwnedPermit, TimedOut>> acquire_engine_permit_until(async_semaphore::Semaphore& engine,
                                                                                     Clock::time_point deadline) {
  return engine.acquire_until(deadline);
}

}  // namespace traffic_controller
