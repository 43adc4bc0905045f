#pragma once
// The policy dogfood recorder: the local tally of how the four-gigabyte policy behaves in daily use
// (how often the backend starts, which policy version it ran, why the policy was not in force, and the
// counters and latency histograms of the stored file). The tally is never sent anywhere.
//
// Recorder mode, from CORVANTI_4GB_DOGFOOD: "off" (default) or "record". In record mode the stored
// tally (dogfood_snapshot.hpp) is loaded at start-up, `startups` counted and the policy state brought
// in; the file is written back only by an export (`persist_if_dirty`) and by a reset. The mode gates
// neither: in off mode they work on the tally made at start-up.
//
// The generation hooks. The chat and completion routes report every finished and every failed
// generation to `record_latency` and `record_timeout`. The tally counts generations only while the
// current policy record says the policy is applied, and no policy record of this system says so: the
// hooks return at once and change nothing, in either mode. They never block, never fail and never write.
//
// Locks. One lock guards the whole tally, held only to copy or update it, never across file work and
// never together with the policy record's lock (the record is copied first). `dirty` (the tally
// changed since it was last handed to the writer) is an atomic flag taken and cleared in one exchange,
// so that two exports at once write at most once per change. Writes of the file are serialised by a
// mutex of their own, taken before the tally's lock. With the tally's lock poisoned, the start-up
// step and the policy-state updates skip their change, `persist_if_dirty` and `reset` fail with
// "lock:poisoned lock: another task failed inside", and the status objects describe a fresh tally.
//
// Log lines begin with "[policy_dogfood]" (target "policy_dogfood"); the start-up line with "[startup]".

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/env.hpp"
#include "policy/dogfood_snapshot.hpp"
#include "policy/guarded.hpp"
#include "wire_types/json/json_value.hpp"

namespace policy_4gb {
class PolicyState;  // policy/policy_4gb.hpp
}

namespace policy_dogfood {

inline constexpr std::string_view kModeVariable = "CORVANTI_4GB_DOGFOOD";

enum class DogfoodMode : std::uint8_t { Off = 0, Record = 1 };
// "off", "record".
std::string_view mode_name(DogfoodMode mode);

// The mode a value of CORVANTI_4GB_DOGFOOD asks for: unset, not UTF-8 or blank is off silently;
// otherwise trimmed of Unicode white space and ASCII-lower-cased, "off" or "record", anything else off
// after the WARN line "[policy_dogfood] invalid CORVANTI_4GB_DOGFOOD; assuming off" (field `value`).
DogfoodMode parse_mode(const env::Value& value);
// parse_mode of the variable as set now. The start-up sequence reads it once and keeps it.
DogfoodMode dogfood_mode_from_env();

// The kind of generation a caller reports.
enum class DogfoodActivity : std::uint8_t {
  Ru = 0,    // request understanding: a chat request whose format is exactly "json"
  Fim = 1,   // inline completion
  Chat = 2,  // every other chat request
};

// A finished generation and its duration in milliseconds (monotonic clock). Changes nothing.
void record_latency(DogfoodActivity activity, double ms) noexcept;

// A failed generation (every failure of the engine call, not only time-outs). Changes nothing.
void record_timeout(DogfoodActivity activity) noexcept;

// The process's recorder: the mode, the tally and its flags. Reads the current policy record of
// `policy`, which must outlive it.
class DogfoodRecorder {
 public:
  // The tally starts as DogfoodSnapshot::fresh() of this moment.
  DogfoodRecorder(DogfoodMode mode, const policy_4gb::PolicyState& policy);
  DogfoodRecorder(const DogfoodRecorder&) = delete;
  DogfoodRecorder& operator=(const DogfoodRecorder&) = delete;

  DogfoodMode mode() const { return mode_; }

  // The start-up step (BLOCKING in record mode: reads the file). Logs at INFO
  // "[startup] CORVANTI_4GB_DOGFOOD={}" (field `mode`). In record mode: loads the stored tally (none
  // stored: the fresh one stays; unreadable, too large, not a tally or another schema: the WARN line
  // "[policy_dogfood] store unreadable; starting fresh aggregate" with the reason in its `error` field
  // and a fresh tally, the file left untouched), brings the policy state in, counts one start-up
  // (saturating) with `updated_at` now, and marks the tally dirty. Nothing is written here.
  DogfoodMode init_from_env();

  // In record mode: an absent `inactive_reason` becomes "policy_not_applied" (a present one stays).
  // Does not mark the tally dirty.
  void refresh_policy_state();

  // In record mode: refresh_policy_state, then the policy record's version and "policy_not_applied:"
  // followed by its status as `inactive_reason`. Does not mark the tally dirty: the change reaches the
  // file with the next write.
  void record_policy_state();

  // Writes the tally if it changed since it was last handed to the writer (BLOCKING). Record mode only
  // (success at once otherwise). A write that fails marks the tally dirty again.
  corvanti::Status<std::string> persist_if_dirty();

  // Starts a new tally that keeps `hardware_summary`, `runtime_summary`, `artifact_digest_abbrev` and
  // `policy_version`, and writes it (BLOCKING). Returns after the write, or with the text of the step
  // that failed (the new tally then stays in memory, marked dirty). On success in record mode the
  // in-memory tally gets its "policy_not_applied" again.
  corvanti::Status<std::string> reset();

  // A copy of the tally; a fresh one when the lock is poisoned.
  DogfoodSnapshot snapshot() const;
  // A copy of the tally, or "lock:poisoned lock: another task failed inside" when the lock is poisoned.
  corvanti::Result<DogfoodSnapshot, std::string> copy_snapshot() const;
  // Whether the tally changed since it was last handed to the writer.
  bool dirty() const { return dirty_.load(); }

  // The short status embedded under "dogfood" in the policy's decision report and status reply.
  wire_types::JsonValue status_summary() const;
  // The full status of GET /policy-4gb/dogfood/status (brings the policy state in first).
  wire_types::JsonValue current_status();

 private:
  const DogfoodMode mode_;
  const policy_4gb::PolicyState& policy_;
  policy_guarded::Guarded<DogfoodSnapshot> tally_;
  std::atomic<bool> dirty_{false};
  std::mutex file_mutex_;  // one writer of the snapshot file at a time
};

}  // namespace policy_dogfood
