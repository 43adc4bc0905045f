#include "server_core/concurrency_limiter.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/logging.hpp"
#include "server_core/traffic_controller.hpp"

namespace concurrency_limiter {

namespace {

std::atomic<std::uint64_t> g_active_generations{0};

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
// The process-wide limiter

ConcurrencyLimiter& instance() {
  static ConcurrencyLimiter limiter;
  return limiter;
}

void init(std::size_t max_concurrent) { instance().init(max_concurrent); }

bool reconfigure(std::size_t max_concurrent, std::string_view reason) {
  return instance().reconfigure(max_concurrent, reason);
}

std::optional<LimiterSnapshot> snapshot() { return instance().snapshot(); }

asio::awaitable<PermitResult> acquire_permit(Clock::time_point deadline) {
  return instance().acquire_permit(deadline);
}

std::uint64_t active_generations() { return g_active_generations.load(); }

bool generation_in_flight() { return generation_in_flight(instance()); }

bool generation_in_flight(const ConcurrencyLimiter& limiter) {
  if (g_active_generations.load() != 0) return true;
  if (traffic_controller::engine_semaphore()->available_permits() == 0) return true;
  const auto current = limiter.snapshot();
  return current && permits_out(*current);
}

// ---------------------------------------------------------------------------------------------
// Generation slots

GenerationSlot::GenerationSlot(Counted, OwnedPermit limiter_permit) noexcept
    : counted_(true), limiter_permit_(std::move(limiter_permit)) {
  g_active_generations.fetch_add(1);
}

GenerationSlot::GenerationSlot(GenerationSlot&& other) noexcept
    : counted_(std::exchange(other.counted_, false)),
      engine_permit_(std::move(other.engine_permit_)),
      limiter_permit_(std::move(other.limiter_permit_)) {}

GenerationSlot& GenerationSlot::operator=(GenerationSlot&& other) noexcept {
  if (this != &other) {
    release();
    counted_ = std::exchange(other.counted_, false);
    engine_permit_ = std::move(other.engine_permit_);
    limiter_permit_ = std::move(other.limiter_permit_);
  }
  return *this;
}

void GenerationSlot::release() noexcept {
  if (counted_) {
    counted_ = false;
    g_active_generations.fetch_sub(1);
  }
  engine_permit_.release();
  limiter_permit_.release();
}

std::uint64_t queue_wait_budget_ms(std::optional<std::uint64_t> requested_ms) {
  return requested_ms.value_or(0) == 0 ? kDefaultQueueWaitBudgetMs : *requested_ms;
}

asio::awaitable<SlotResult> take_generation_slot(std::optional<LimiterSnapshot> limiter,
                                                 Clock::time_point deadline) {
  OwnedPermit limiter_permit;
  if (limiter && limiter->semaphore) {
    auto permit = co_await limiter->semaphore->acquire_until(deadline);
    if (!permit) co_return corvanti::err(SlotTimedOut{SlotWait::limiter});
    limiter_permit = std::move(permit).value();
  }
  // From here the slot owns the count and the limiter permit: a time-out below, or the exception of
  // a cancelled wait, drops it, which subtracts the count and then returns the limiter permit.
  GenerationSlot slot(GenerationSlot::Counted{}, std::move(limiter_permit));
  auto engine_permit = co_await traffic_controller::acquire_engine_permit_until(deadline);
  if (!engine_permit) co_return corvanti::err(SlotTimedOut{SlotWait::engine});
  slot.engine_permit_ = std::move(engine_permit).value();
  co_return std::move(slot);
}

}  // namespace concurrency_limiter
