/*
 * Hands out engine permits from one process-wide semaphore, created with a single permit and
 * shared by both acquire functions.
 */
#include "traffic_controller.hpp"

namespace traffic_controller {

const std::shared_ptr<async_semaphore::Semaphore>& engine_semaphore() {
  static const std::shared_ptr<async_semaphore::Semaphore> semaphore = async_semaphore::Semaphore::create(1);
  return semaphore;
}

asio::awaitable<OwnedPermit> acquire_engine_permit() { return engine_semaphore()->acquire(); }

// Ends with TimedOut if the deadline passes before a permit is free.
asio::awaitable<corvanti::Result<OwnedPermit, TimedOut>> acquire_engine_permit_until(
    Clock::time_point deadline) {
  return engine_semaphore()->acquire_until(deadline);
}

}  // namespace traffic_controller
