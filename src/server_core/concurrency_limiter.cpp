#include "server_core/concurrency_limiter.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/logging.hpp"
#include "server_core/engine_permit.hpp"

namespace concurrency_limiter {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = logging::get("concurrency_limiter");
  return log;
}

bool permits_out(const LimiterSnapshot& limiter) {
  return limiter.semaphore->available_permits() < limiter.max_concurrent;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The limiter record

void ConcurrencyLimiter::init(std::size_t max_concurrent) {
  std::unique_lock lock(mutex_);
  if (semaphore_) return;  // the first initialisation wins
  const std::size_t n = max_concurrent == 0 ? 1 : max_concurrent;
  semaphore_ = Semaphore::create(n);
  max_concurrent_ = n;
}

bool ConcurrencyLimiter::reconfigure(std::size_t max_concurrent, std::string_view reason) {
  std::unique_lock lock(mutex_);
  const std::size_t n = max_concurrent == 0 ? 1 : max_concurrent;
  if (semaphore_) {
    if (semaphore_->available_permits() != max_concurrent_) {
      logger()->debug(
          "concurrency limiter reconfiguration deferred while requests are active current={} "
          "requested={} reason={}",
          max_concurrent_, n, reason);
      return false;
    }
    if (n == max_concurrent_) return false;
  }
  // Permits taken from the old semaphore by a wait that read the record just before this point
  // keep it alive and go back to it.
  semaphore_ = Semaphore::create(n);
  max_concurrent_ = n;
  logger()->info("concurrency limiter reconfigured max_concurrent={} reason={}", n, reason);
  return true;
}

std::optional<LimiterSnapshot> ConcurrencyLimiter::snapshot() const {
  std::shared_lock lock(mutex_);
  if (!semaphore_) return std::nullopt;
  return LimiterSnapshot{semaphore_, max_concurrent_};
}

asio::awaitable<PermitResult> ConcurrencyLimiter::acquire_permit(Clock::time_point deadline) const {
  // Read before the first suspension: the wait does not depend on this object afterwards.
  std::optional<LimiterSnapshot> current = snapshot();
  if (!current) co_return std::optional<OwnedPermit>();
  auto permit = co_await current->semaphore->acquire_until(deadline);
  if (!permit) co_return corvanti::err(TimedOut{});
  co_return std::optional<OwnedPermit>(std::move(permit).value());
}

// ---------------------------------------------------------------------------------------------
// Generation slots

GenerationSlot::GenerationSlot(std::shared_ptr<Count> count, OwnedPermit limiter_permit) noexcept
    : count_(std::move(count)), limiter_permit_(std::move(limiter_permit)) {
  count_->fetch_add(1);
}

GenerationSlot::GenerationSlot(GenerationSlot&& other) noexcept
    : count_(std::move(other.count_)),
      engine_permit_(std::move(other.engine_permit_)),
      limiter_permit_(std::move(other.limiter_permit_)) {}

GenerationSlot& GenerationSlot::operator=(GenerationSlot&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
    engine_permit_ = std::move(other.engine_permit_);
    limiter_permit_ = std::move(other.limiter_permit_);
  }
  return *this;
}

void GenerationSlot::release() noexcept {
  if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
  engine_permit_.release();
  limiter_permit_.release();
}

std::uint64_t queue_wait_budget_ms(std::optional<std::uint64_t> requested_ms) {
  return requested_ms.value_or(0) == 0 ? kDefaultQueueWaitBudgetMs : *requested_ms;
}

// ---------------------------------------------------------------------------------------------
// Engine scheduling

EngineScheduling::EngineScheduling() : EngineScheduling(traffic_controller::make_engine_semaphore()) {}

EngineScheduling::EngineScheduling(std::shared_ptr<Semaphore> engine_semaphore)
    : engine_semaphore_(std::move(engine_semaphore)), active_(std::make_shared<GenerationSlot::Count>(0)) {}

bool EngineScheduling::generation_in_flight() const {
  if (active_generations() != 0) return true;
  if (engine_semaphore_->available_permits() == 0) return true;
  const auto current = limiter_.snapshot();
  return current && permits_out(*current);
}

asio::awaitable<SlotResult> EngineScheduling::take_generation_slot(std::optional<LimiterSnapshot> limiter,
                                                                   Clock::time_point deadline) const {
  // Read before the first suspension: the waits do not depend on this object afterwards.
  std::shared_ptr<GenerationSlot::Count> count = active_;
  std::shared_ptr<Semaphore> engine = engine_semaphore_;
  OwnedPermit limiter_permit;
  if (limiter && limiter->semaphore) {
    auto permit = co_await limiter->semaphore->acquire_until(deadline);
    if (!permit) co_return corvanti::err(SlotTimedOut{SlotWait::limiter});
    limiter_permit = std::move(permit).value();
  }
  // From here the slot owns the count and the limiter permit: a time-out below, or the exception of
  // a cancelled wait, drops it, which subtracts the count and then returns the limiter permit.
  GenerationSlot slot(std::move(count), std::move(limiter_permit));
  auto engine_permit = co_await traffic_controller::acquire_engine_permit_until(*engine, deadline);
  if (!engine_permit) co_return corvanti::err(SlotTimedOut{SlotWait::engine});
  slot.engine_permit_ = std::move(engine_permit).value();
  co_return std::move(slot);
}

}  // namespace concurrency_limiter
