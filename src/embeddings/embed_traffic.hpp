#pragma once
// The embed traffic gate: every embedding request that goes to the engine passes it first.
//
// Two classes of traffic: interactive query embeddings (a user waits for a search) and background
// indexing embeddings. The gate holds both back while a chat or completion generation runs
// (the generations in flight), lets interactive requests wait a short while for their turn (at most 8 inside
// the gate, 10 attempts 50 ms apart), refuses background work whenever interactive work waits or runs
// or another background request holds the background slot, and finally hands out the engine permit
// (the one permit of ENGINE_SEMAPHORE). A refusal is a value, never an exception or a log line.
//
// State: one `EmbedTrafficGate` object per process (the process context owns it; tests make their
// own), holding three counters behind one mutex that is held only for their reads and updates
// (never across a wait): `interactiveActive` (interactive requests admitted, until their guard is
// dropped), `backgroundActive` (0 or 1) and `waitQueueDepth` (interactive requests inside the gate,
// from the moment they are let in until they leave it, with the engine permit in hand or refused).
// Every decrement stops at 0. Acquisition, release and the preemption test allocate nothing.
//
// Cancellation. Each acquisition watches a `CancelSignal` of its caller, looked at first at every
// step (before each attempt, after each pause, around the engine permit wait). Independently of the
// signal, a caller that stops awaiting `acquire` (its coroutine is cancelled, e.g. because the client
// went away) gives back at that moment what the acquisition holds: the wait slot, the class slot once
// admitted, the engine permit once obtained.
//
// This module also holds the failure type of the batch embedding service, `EmbedServiceError`, shared
// by the service and its callers.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/async_semaphore.hpp"
#include "common/result.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "wire_types/embed.hpp"

namespace embed_traffic {

namespace asio = boost::asio;

// ---- classes and refusals ----

enum class EmbedTrafficClass { InteractiveQuery, BackgroundIndex };
// "InteractiveQuery", "BackgroundIndex": the texts the class shows in log lines.
std::string_view display_name(EmbedTrafficClass traffic_class);

enum class EmbedTrafficRejection { GenerationInProgress, InteractivePreempt, QueueFull, Cancelled };
// "GenerationInProgress", "InteractivePreempt", "QueueFull", "Cancelled".
std::string_view display_name(EmbedTrafficRejection rejection);
// "GENERATION_IN_PROGRESS", "INTERACTIVE_PREEMPT", "EMBED_QUEUE_FULL", "EMBED_CANCELLED".
std::string_view code(EmbedTrafficRejection rejection);
std::string_view message(EmbedTrafficRejection rejection);
// False only for a cancellation.
bool retryable(EmbedTrafficRejection rejection);

// The class named by a request's purpose: none, or a text that is empty after trimming white space,
// gives `fallback`; otherwise the trimmed, ASCII-lower-cased text: "query", "interactive",
// "interactive_query" -> InteractiveQuery; "index", "background", "background_index" ->
// BackgroundIndex; anything else -> `fallback`.
EmbedTrafficClass parse_traffic_class(const std::optional<std::string>& purpose, EmbedTrafficClass fallback);

// ---- limits and counters ----

// Constants of the gate; nothing changes them at run time.
struct EmbedTrafficLimits {
  std::uint64_t max_waiters = 8;    // interactive requests inside the gate at once
  std::uint32_t max_attempts = 10;  // admission attempts of one interactive request
  std::chrono::milliseconds attempt_interval{50};
};
inline constexpr EmbedTrafficLimits kLimits{};

struct EmbedTrafficCounters {
  std::uint64_t interactive_active = 0;
  std::uint64_t background_active = 0;
  std::uint64_t wait_queue_depth = 0;
  friend bool operator==(const EmbedTrafficCounters&, const EmbedTrafficCounters&) = default;
};

// ---- cancellation signals ----

// What the gate watches to learn that its caller gave up. The gate only looks at it and awaits it.
class CancelSignal {
 public:
  virtual ~CancelSignal() = default;
  // True once the caller has given up.
  virtual bool fired() const noexcept = 0;
  // False for a signal that can never fire (the gate then waits without watching it).
  virtual bool can_fire() const noexcept { return true; }
  // Completes once the signal has fired. A cancellation of the awaiting coroutine ends it with
  // operation_aborted.
  virtual asio::awaitable<void> wait() const = 0;
};

// A signal that never fires (the query embedding of the retrieval search).
class NeverCancelled final : public CancelSignal {
 public:
  bool fired() const noexcept override { return false; }
  bool can_fire() const noexcept override { return false; }
  asio::awaitable<void> wait() const override;
};

// A one-shot signal: `fire()` (or destruction) completes every wait at once. Thread-safe.
class OneShotSignal final : public CancelSignal {
 public:
  OneShotSignal();
  ~OneShotSignal() override;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  void fire() noexcept;
  bool fired() const noexcept override;
  asio::awaitable<void> wait() const override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// ---- admission ----

class EmbedTrafficGate;

// What an admitted request holds while it calls the engine: its class slot and the engine permit.
// Dropping it (or `release()`) gives back, once, first the class slot (under the lock), then the
// permit. Move-only; a default-constructed or moved-from guard holds nothing.
class EmbedTrafficGuard {
 public:
  EmbedTrafficGuard() noexcept = default;
  EmbedTrafficGuard(EmbedTrafficGuard&& other) noexcept;
  EmbedTrafficGuard& operator=(EmbedTrafficGuard&& other) noexcept;
  EmbedTrafficGuard(const EmbedTrafficGuard&) = delete;
  EmbedTrafficGuard& operator=(const EmbedTrafficGuard&) = delete;
  ~EmbedTrafficGuard() { release(); }

  void release() noexcept;

  EmbedTrafficClass traffic_class() const noexcept { return class_; }
  bool holds_slot() const noexcept { return slot_; }
  bool holds_permit() const noexcept { return static_cast<bool>(permit_); }

 private:
  friend struct GuardAccess;
  EmbedTrafficGuard(EmbedTrafficGate& gate, EmbedTrafficClass traffic_class) noexcept
      : gate_(&gate), class_(traffic_class), slot_(true) {}

  async_semaphore::OwnedPermit permit_;
  EmbedTrafficGate* gate_ = nullptr;  // the gate of the class slot, while it is held
  EmbedTrafficClass class_ = EmbedTrafficClass::InteractiveQuery;
  bool slot_ = false;
};

using AcquireResult = corvanti::Result<EmbedTrafficGuard, EmbedTrafficRejection>;

// The gate. Its guards, and every acquisition under way, must not outlive it.
class EmbedTrafficGate {
 public:
  // `scheduling`: whose generations in flight hold the gate back and whose ENGINE_SEMAPHORE hands out
  // the one permit an admitted request takes last. It must outlive the gate.
  explicit EmbedTrafficGate(const concurrency_limiter::EngineScheduling& scheduling);
  EmbedTrafficGate(const EmbedTrafficGate&) = delete;
  EmbedTrafficGate& operator=(const EmbedTrafficGate&) = delete;

  // Admission of one request of `traffic_class`; `cancel` must outlive the await.
  //   Interactive: refused with QueueFull when 8 are inside the gate (before the signal is looked at);
  //   otherwise up to 10 attempts 50 ms apart, each refused while a generation is counted
  //   (GenerationInProgress) or the background slot is held (InteractivePreempt); the last attempt's
  //   reason is the refusal. Admitted requests do not exclude each other; they queue on the permit.
  //   Background: one attempt, refused while a generation is counted (GenerationInProgress), else while
  //   any counter is non-zero (InteractivePreempt); admission sets backgroundActive to 1.
  // Then the engine permit, without a time limit. The signal firing first gives Cancelled.
  asio::awaitable<AcquireResult> acquire(EmbedTrafficClass traffic_class, const CancelSignal& cancel);

  // The release of a class slot: the class's counter decreased by one under the lock, never below 0.
  void release_class_slot(EmbedTrafficClass traffic_class) noexcept;

  // Whether a holder of the background slot must yield: GenerationInProgress while a generation is
  // counted (read before the lock), else InteractivePreempt while an interactive request waits or is
  // admitted; none otherwise. Changes nothing.
  std::optional<EmbedTrafficRejection> preemption_reason() const;

  // The three counters, read together under the lock.
  EmbedTrafficCounters counters() const;

  // The refusal's JSON body, with the counters of this moment (taken under the lock).
  wire_types::EmbedTrafficErrorBody rejection_body(EmbedTrafficRejection rejection) const;

  // The interactive admission attempts made since the gate was made.
  std::uint64_t interactive_attempts() const noexcept;

  // ENGINE_SEMAPHORE of the gate's scheduling.
  const std::shared_ptr<async_semaphore::Semaphore>& engine_semaphore() const noexcept { return engine_semaphore_; }

 private:
  class WaitSlot;
  bool enter_queue();
  std::optional<EmbedTrafficRejection> try_admit_interactive();
  std::optional<EmbedTrafficRejection> try_acquire_background();
  async_semaphore::OwnedPermit free_permit(const CancelSignal& cancel);
  asio::awaitable<std::optional<async_semaphore::OwnedPermit>> permit_or_cancel(const CancelSignal& cancel);
  asio::awaitable<bool> pause_or_cancel(const CancelSignal& cancel) const;
  bool take_free_permit(EmbedTrafficGuard& guard, const CancelSignal& cancel);
  asio::awaitable<AcquireResult> with_permit(EmbedTrafficGuard guard, const CancelSignal& cancel);
  asio::awaitable<AcquireResult> acquire_interactive(const CancelSignal& cancel);
  asio::awaitable<AcquireResult> acquire_background(const CancelSignal& cancel);
  // True while a generation is counted (read without the lock of the counters).
  bool generation_counted() const noexcept { return scheduling_.active_generations() != 0; }

  const concurrency_limiter::EngineScheduling& scheduling_;
  const std::shared_ptr<async_semaphore::Semaphore> engine_semaphore_;
  mutable std::mutex mutex_;
  std::uint64_t interactive_active_ = 0;
  std::uint64_t background_active_ = 0;
  std::uint64_t wait_queue_depth_ = 0;
  std::atomic<std::uint64_t> interactive_attempts_{0};
};

// ---- the failures of the batch embedding service ----

enum class EmbedServiceErrorKind {
  Cancelled,     // the caller's cancel flag ended the work
  Transient,     // the engine or the traffic situation may allow a retry
  InvalidInput,  // the batch itself is unacceptable
  Permanent,     // the engine answered something unusable
};
// "cancelled", "transient", "invalid_input", "permanent".
std::string_view kind_name(EmbedServiceErrorKind kind);

struct EmbedServiceError {
  EmbedServiceErrorKind kind = EmbedServiceErrorKind::Permanent;
  std::string_view code;  // a constant of the program; empty for Cancelled

  static EmbedServiceError cancelled() { return {EmbedServiceErrorKind::Cancelled, {}}; }
  static EmbedServiceError transient(std::string_view code) { return {EmbedServiceErrorKind::Transient, code}; }
  static EmbedServiceError invalid_input(std::string_view code) { return {EmbedServiceErrorKind::InvalidInput, code}; }
  static EmbedServiceError permanent(std::string_view code) { return {EmbedServiceErrorKind::Permanent, code}; }
  // The code, or "cancelled" for a cancellation (the texts of logs and of the indexer).
  std::string_view code_or_kind() const { return kind == EmbedServiceErrorKind::Cancelled ? "cancelled" : code; }
  friend bool operator==(const EmbedServiceError&, const EmbedServiceError&) = default;
};

}  // namespace embed_traffic
