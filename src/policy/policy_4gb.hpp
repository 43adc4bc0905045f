#pragma once
// The four-gigabyte policy: a fixed set of small resident models for machines whose GPU has between 1
// and 4096 MB of video memory. This system never lets it take over model selection: it is off, or it
// runs in shadow mode, where it works out whether it would apply and reports why it does not.
//
// This header holds the two values the rest of the policy turns on:
// - the policy mode, read from CORVANTI_4GB_POLICY_MODE once at start-up (`log_mode`) and kept by the
//   process for its whole life. "experimental" and "qualified" are retired names: recognised, logged
//   as ignored at ERROR and read as off; any other unknown value is off after a WARN line.
// - the current policy record (`PolicyState`), the last published statement of whether the policy
//   applies and why not, replaced whole under a reader-writer lock. Readers get a copy.
//
// Log lines carry the target "policy_4gb".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/env.hpp"
#include "policy/guarded.hpp"

namespace policy_4gb {

inline constexpr std::string_view kModeVariable = "CORVANTI_4GB_POLICY_MODE";
// The policy's identifier in a stored qualification, required of a posted one.
inline constexpr std::string_view POLICY_ID = "experimental-4gb-fixed-ctx-exclusive-agent";
// The version of the policy definition, written into every record.
inline constexpr std::string_view POLICY_VERSION = "2e.1";

// ---- enumerations ----------------------------------------------------------------------------------

enum class PolicyMode : std::uint8_t { Off = 0, Shadow = 1, Experimental = 2, Qualified = 3 };
// "off", "shadow", "experimental", "qualified".
std::string_view mode_name(PolicyMode mode);

// Where the active model selection comes from.
enum class SelectionSource : std::uint8_t { Manual = 0, QualifiedPolicy = 1, AutomaticRecommendation = 2, LegacyFallback = 3 };
// "manual", "qualified_policy", "automatic_recommendation", "legacy_fallback".
std::string_view selection_source_text(SelectionSource source);

// The state of the stored qualification.
enum class QualificationState : std::uint8_t {
  Missing = 0,
  Qualified = 1,
  Stale = 2,
  Rejected = 3,
  Invalid = 4,
  Unsupported = 5
};
// "missing", "qualified", "stale", "rejected", "invalid", "unsupported".
std::string_view qualification_state_text(QualificationState state);

// Why the policy does not apply: one of fifteen fixed codes or a free text. Its text is the code's
// name, or the free text unchanged.
class NonApplicationReason {
 public:
  enum class Code : std::uint8_t {
    ModeOff = 0,
    ModeShadow = 1,
    QualificationMissing = 2,
    QualificationStale = 3,
    QualificationRejected = 4,
    QualificationInvalid = 5,
    HardwareMismatch = 6,
    ModelMissing = 7,
    DigestMismatch = 8,
    QuantizationMismatch = 9,
    ProviderMismatch = 10,
    ManualOverride = 11,
    RuntimeIncompatible = 12,
    LifecycleUnavailable = 13,
    Unsupported = 14,
  };

  NonApplicationReason(Code code) : v_(code) {}  // NOLINT(implicit)
  // A reason given as free text.
  static NonApplicationReason other(std::string text) { return NonApplicationReason(std::move(text)); }

  // The code, or none for a free text.
  std::optional<Code> code() const;
  // "mode_off", ..., or the free text.
  std::string_view text() const;

  friend bool operator==(const NonApplicationReason&, const NonApplicationReason&) = default;

 private:
  explicit NonApplicationReason(std::string text) : v_(std::move(text)) {}
  std::variant<Code, std::string> v_;
};

// The name of a code: "mode_off", "mode_shadow", "qualification_missing", ...
std::string_view code_text(NonApplicationReason::Code code);

// ---- the mode --------------------------------------------------------------------------------------

// The mode a value of CORVANTI_4GB_POLICY_MODE asks for: unset, not UTF-8 or blank is off silently;
// otherwise trimmed of Unicode white space and ASCII-lower-cased, "off" and "shadow" are those modes,
// "experimental" and "qualified" log at ERROR "[policy_4gb] CORVANTI_4GB_POLICY_MODE={} ignored;
// AgentLifecycle retired (admission owns residency)" (field `requested`) and give off, anything else
// logs at WARN "[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off" (field `value`) and gives
// off. The result is never experimental or qualified.
PolicyMode parse_mode(const env::Value& value);

// The start-up step: reads CORVANTI_4GB_POLICY_MODE (parse_mode), logs at INFO
// "[startup] CORVANTI_4GB_POLICY_MODE={}" with the mode's name (field `mode`) and returns the mode,
// which the process keeps for its whole life.
PolicyMode log_mode();

// ---- the record ------------------------------------------------------------------------------------

// The current policy record: fields in this order.
struct PolicyRecord {
  // "not_initialized", "mode_off", "invalidated", or the applicability reason text
  // ("all_criteria_met", or "blocked:" followed by the blocking factors).
  std::string status;
  std::string policy_version{POLICY_VERSION};
  std::optional<NonApplicationReason> reason;  // absent when the policy applies
  bool applied = false;
  bool owns_core_warmup = false;
  PolicyMode mode = PolicyMode::Off;
  SelectionSource selection_source = SelectionSource::LegacyFallback;
  QualificationState qualification_state = QualificationState::Missing;
  friend bool operator==(const PolicyRecord&, const PolicyRecord&) = default;
};

// The record held until the first publication: "not_initialized", reason mode_off, not applied, mode
// off, legacy_fallback, qualification missing.
PolicyRecord default_record();
// The record published at start-up with the mode off: the default record with the status "mode_off".
PolicyRecord mode_off_record();
// The record of the start-up policy task in shadow mode: the status is the evaluation's reason text,
// reason mode_shadow, not applied, mode shadow, automatic_recommendation, qualification missing.
PolicyRecord shadow_record(std::string status);
// The record the invalidate route publishes: a copy of `current` with the status "invalidated", reason
// qualification_missing, legacy_fallback, qualification missing, not applied, not owning the core
// warm-up; its version and mode kept.
PolicyRecord invalidated_record(const PolicyRecord& current);

// The policy's process-wide state: the mode read at start-up and the current record.
//
// A reader sees the default record or one complete published record, never a mixture. The record lock
// is held only to copy the record or to move a new one in; with the lock poisoned (a writer failed
// while holding it), `current_policy` returns a fresh default record and `set_current_policy` drops
// the new record, neither reporting an error.
class PolicyState {
 public:
  explicit PolicyState(PolicyMode mode) : mode_(mode) {}
  PolicyState(const PolicyState&) = delete;
  PolicyState& operator=(const PolicyState&) = delete;

  PolicyMode mode() const { return mode_; }
  // A copy of the current record.
  PolicyRecord current_policy() const;
  // Replaces the whole record (no field-wise update: read, change the copy, publish the copy).
  void set_current_policy(PolicyRecord record);

 private:
  const PolicyMode mode_;
  policy_guarded::Guarded<PolicyRecord, std::shared_mutex> record_{default_record()};
};

}  // namespace policy_4gb
