#include "embeddings/embed_traffic.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "common/async_race.hpp"
#include "common/text.hpp"
#include "server_core/api_error.hpp"

namespace embed_traffic {

using async_semaphore::OwnedPermit;
using R = EmbedTrafficRejection;

std::string_view display_name(EmbedTrafficClass traffic_class) {
  return traffic_class == EmbedTrafficClass::InteractiveQuery ? "InteractiveQuery" : "BackgroundIndex";
}

std::string_view display_name(EmbedTrafficRejection rejection) {
  switch (rejection) {
    case R::GenerationInProgress: return "GenerationInProgress";
    case R::InteractivePreempt: return "InteractivePreempt";
    case R::QueueFull: return "QueueFull";
    case R::Cancelled: return "Cancelled";
  }
  return "Cancelled";
}

std::string_view code(EmbedTrafficRejection rejection) {
  switch (rejection) {
    case R::GenerationInProgress: return api_error::code::generation_in_progress;
    case R::InteractivePreempt: return api_error::code::interactive_preempt;
    case R::QueueFull: return api_error::code::embed_queue_full;
    case R::Cancelled: return api_error::code::embed_cancelled;
  }
  return api_error::code::embed_cancelled;
}

std::string_view message(EmbedTrafficRejection rejection) {
  switch (rejection) {
    case R::GenerationInProgress: return "generation in progress; retry after chat completes";
    case R::InteractivePreempt: return "interactive query embed preempted background indexing; retry shortly";
    case R::QueueFull: return "embed wait queue full; retry shortly";
    case R::Cancelled: return "embed wait cancelled";
  }
  return "embed wait cancelled";
}

bool retryable(EmbedTrafficRejection rejection) { return rejection != R::Cancelled; }

EmbedTrafficClass parse_traffic_class(const std::optional<std::string>& purpose, EmbedTrafficClass fallback) {
  if (!purpose) return fallback;
  // JSON texts are valid UTF-8; anything else is trimmed of ASCII white space only.
  const std::string key = text::lower_key(*purpose);
  if (key.empty()) return fallback;
  if (key == "query" || key == "interactive" || key == "interactive_query") return EmbedTrafficClass::InteractiveQuery;
  if (key == "index" || key == "background" || key == "background_index") return EmbedTrafficClass::BackgroundIndex;
  return fallback;
}

// ---- the counters ----

namespace {

void decrement(std::uint64_t& counter) noexcept {
  if (counter > 0) --counter;
}

}  // namespace

EmbedTrafficGate::EmbedTrafficGate(const concurrency_limiter::EngineScheduling& scheduling)
    : scheduling_(scheduling), engine_semaphore_(scheduling.engine_semaphore()) {}

// The wait slot of an interactive request inside the gate, given back when it leaves.
class EmbedTrafficGate::WaitSlot {
 public:
  explicit WaitSlot(EmbedTrafficGate& gate) : gate_(gate) {}
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  ~WaitSlot() {
    std::lock_guard lock(gate_.mutex_);
    decrement(gate_.wait_queue_depth_);
  }

 private:
  EmbedTrafficGate& gate_;
};

// Lets the gate into the queue: false when it is full (nothing changed).
bool EmbedTrafficGate::enter_queue() {
  std::lock_guard lock(mutex_);
  if (wait_queue_depth_ >= kLimits.max_waiters) return false;
  ++wait_queue_depth_;
  return true;
}

std::optional<EmbedTrafficRejection> EmbedTrafficGate::try_admit_interactive() {
  interactive_attempts_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  if (generation_counted()) return R::GenerationInProgress;
  if (background_active_ != 0) return R::InteractivePreempt;
  ++interactive_active_;
  return std::nullopt;
}

std::optional<EmbedTrafficRejection> EmbedTrafficGate::try_acquire_background() {
  std::lock_guard lock(mutex_);
  if (generation_counted()) return R::GenerationInProgress;
  if (interactive_active_ != 0 || wait_queue_depth_ != 0 || background_active_ != 0) {
    return R::InteractivePreempt;
  }
  background_active_ = 1;
  return std::nullopt;
}

// Waits one pause between attempts; true when the signal fired meanwhile (looked at first).
asio::awaitable<bool> EmbedTrafficGate::pause_or_cancel(const CancelSignal& cancel) const {
  if (!cancel.can_fire()) {
    co_await async_race::sleep_for(kLimits.attempt_interval);
    co_return false;
  }
  co_await async_race::first_of(cancel.wait(), async_race::sleep_for(kLimits.attempt_interval));
  co_return cancel.fired();
}

// The engine permit when it is free at once and the signal has not fired (no suspension).
OwnedPermit EmbedTrafficGate::free_permit(const CancelSignal& cancel) {
  if (cancel.fired()) return {};
  return engine_semaphore_->try_acquire();
}

// Waits for the engine permit; none when the signal fires first (looked at first, also when both are
// ready together).
asio::awaitable<std::optional<OwnedPermit>> EmbedTrafficGate::permit_or_cancel(const CancelSignal& cancel) {
  if (cancel.fired()) co_return std::nullopt;
  if (!cancel.can_fire()) co_return co_await engine_semaphore_->acquire();
  auto raced = co_await async_race::first_of(cancel.wait(), engine_semaphore_->acquire());
  // A permit that arrived together with the signal is dropped here, which gives it back.
  if (raced.index() == 0 || cancel.fired()) co_return std::nullopt;
  co_return std::move(std::get<1>(raced));
}

EmbedTrafficCounters EmbedTrafficGate::counters() const {
  std::lock_guard lock(mutex_);
  return {interactive_active_, background_active_, wait_queue_depth_};
}

void EmbedTrafficGate::release_class_slot(EmbedTrafficClass traffic_class) noexcept {
  std::lock_guard lock(mutex_);
  decrement(traffic_class == EmbedTrafficClass::InteractiveQuery ? interactive_active_ : background_active_);
}

std::optional<EmbedTrafficRejection> EmbedTrafficGate::preemption_reason() const {
  if (generation_counted()) return R::GenerationInProgress;
  std::lock_guard lock(mutex_);
  if (wait_queue_depth_ != 0 || interactive_active_ != 0) return R::InteractivePreempt;
  return std::nullopt;
}

wire_types::EmbedTrafficErrorBody EmbedTrafficGate::rejection_body(EmbedTrafficRejection rejection) const {
  const EmbedTrafficCounters now = counters();
  wire_types::EmbedTrafficErrorBody body;
  body.error = std::string(code(rejection));
  body.code = body.error;
  body.retryable = retryable(rejection);
  body.message = std::string(message(rejection));
  body.wait_queue_depth = now.wait_queue_depth;
  body.interactive_active = now.interactive_active;
  body.background_active = now.background_active;
  return body;
}

std::uint64_t EmbedTrafficGate::interactive_attempts() const noexcept { return interactive_attempts_.load(); }

// ---- signals ----

asio::awaitable<void> NeverCancelled::wait() const {
  // Nothing ever fires it: only a cancellation of the awaiting coroutine ends the wait.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// The waiters queue on a one-permit semaphore whose permit the signal holds until it fires; each
// waiter that gets it hands it on at once, so one firing wakes them all.
struct OneShotSignal::Shared {
  std::atomic<bool> fired{false};
  std::shared_ptr<async_semaphore::Semaphore> semaphore = async_semaphore::Semaphore::create(1);
  OwnedPermit held = semaphore->try_acquire();
};

OneShotSignal::OneShotSignal() : shared_(std::make_shared<Shared>()) {}

OneShotSignal::~OneShotSignal() { fire(); }

void OneShotSignal::fire() noexcept {
  if (shared_->fired.exchange(true)) return;
  shared_->held.release();
}

bool OneShotSignal::fired() const noexcept { return shared_->fired.load(); }

asio::awaitable<void> OneShotSignal::wait() const {
  std::shared_ptr<Shared> shared = shared_;
  if (shared->fired.load()) co_return;
  OwnedPermit woken = co_await shared->semaphore->acquire();
  // Handed on to the next waiter when `woken` goes out of scope.
}

// ---- admission ----

struct GuardAccess {
  static EmbedTrafficGuard admitted(EmbedTrafficGate& gate, EmbedTrafficClass traffic_class) {
    return EmbedTrafficGuard(gate, traffic_class);
  }
  static void give_permit(EmbedTrafficGuard& guard, OwnedPermit permit) { guard.permit_ = std::move(permit); }
};

EmbedTrafficGuard::EmbedTrafficGuard(EmbedTrafficGuard&& other) noexcept
    : permit_(std::move(other.permit_)),
      gate_(other.gate_),
      class_(other.class_),
      slot_(std::exchange(other.slot_, false)) {}

EmbedTrafficGuard& EmbedTrafficGuard::operator=(EmbedTrafficGuard&& other) noexcept {
  if (this != &other) {
    release();
    permit_ = std::move(other.permit_);
    gate_ = other.gate_;
    class_ = other.class_;
    slot_ = std::exchange(other.slot_, false);
  }
  return *this;
}

void EmbedTrafficGuard::release() noexcept {
  if (std::exchange(slot_, false)) gate_->release_class_slot(class_);
  permit_.release();
}

// Gives an admitted guard the engine permit when it is free at once (no suspension).
bool EmbedTrafficGate::take_free_permit(EmbedTrafficGuard& guard, const CancelSignal& cancel) {
  OwnedPermit free = free_permit(cancel);
  if (!free) return false;
  GuardAccess::give_permit(guard, std::move(free));
  return true;
}

// Completes an admission with the engine permit once it comes; a guard that the signal cancels first
// gives its class slot back.
asio::awaitable<AcquireResult> EmbedTrafficGate::with_permit(EmbedTrafficGuard guard, const CancelSignal& cancel) {
  std::optional<OwnedPermit> permit = co_await permit_or_cancel(cancel);
  if (!permit) co_return corvanti::err(R::Cancelled);
  GuardAccess::give_permit(guard, std::move(*permit));
  co_return std::move(guard);
}

asio::awaitable<AcquireResult> EmbedTrafficGate::acquire_interactive(const CancelSignal& cancel) {
  if (!enter_queue()) co_return corvanti::err(R::QueueFull);
  // Declared first, so given back last: after the class slot of a request cancelled at the permit.
  WaitSlot wait_slot(*this);
  EmbedTrafficRejection last = R::GenerationInProgress;
  EmbedTrafficGuard guard;
  for (std::uint32_t attempt = 0; attempt < kLimits.max_attempts; ++attempt) {
    if (cancel.fired()) co_return corvanti::err(R::Cancelled);
    const std::optional<EmbedTrafficRejection> refused = try_admit_interactive();
    if (!refused) {
      guard = GuardAccess::admitted(*this, EmbedTrafficClass::InteractiveQuery);
      break;
    }
    last = *refused;
    if (attempt + 1 == kLimits.max_attempts) co_return corvanti::err(last);
    if (co_await pause_or_cancel(cancel)) co_return corvanti::err(R::Cancelled);
  }
  if (take_free_permit(guard, cancel)) co_return std::move(guard);
  co_return co_await with_permit(std::move(guard), cancel);
}

asio::awaitable<AcquireResult> EmbedTrafficGate::acquire_background(const CancelSignal& cancel) {
  if (cancel.fired()) co_return corvanti::err(R::Cancelled);
  if (const auto refused = try_acquire_background()) co_return corvanti::err(*refused);
  EmbedTrafficGuard guard = GuardAccess::admitted(*this, EmbedTrafficClass::BackgroundIndex);
  if (take_free_permit(guard, cancel)) co_return std::move(guard);
  co_return co_await with_permit(std::move(guard), cancel);
}

asio::awaitable<AcquireResult> EmbedTrafficGate::acquire(EmbedTrafficClass traffic_class, const CancelSignal& cancel) {
  if (traffic_class == EmbedTrafficClass::InteractiveQuery) return acquire_interactive(cancel);
  return acquire_background(cancel);
}

// ---- the service's failures ----

std::string_view kind_name(EmbedServiceErrorKind kind) {
  switch (kind) {
    case EmbedServiceErrorKind::Cancelled: return "cancelled";
    case EmbedServiceErrorKind::Transient: return "transient";
    case EmbedServiceErrorKind::InvalidInput: return "invalid_input";
    case EmbedServiceErrorKind::Permanent: return "permanent";
  }
  return "permanent";
}

}  // namespace embed_traffic
