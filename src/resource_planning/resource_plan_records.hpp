#pragma once
// The planning records: the capability snapshot of the engine endpoint, the execution plan of one
// request, the admission decision on it, the evidence behind each of them, and the comparison with the
// older hardware-only decision. They travel outward only (never read back from JSON).
//
// JSON forms. Every record is turned into a generic JSON value (keys in ascending byte order, "_"
// before lower-case letters) and written from it; `*_to_value` below do that. Absent values:
//   Evidence           "expires_at_ms" and "note" left out;
//   ModelCapability    "digest" left out;
//   CapabilitySnapshot "remote_handshake" left out (the statement is written without its nonce, its
//                      own absent values as null); the hardware profile with every key, nulls kept;
//   ExecutionPlan, AdmissionDecision, DecisionComparison: every key written, absent values null.
// Enumerations are written as their JSON texts (resource_plan.hpp); the role inside a plan upper case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware.hpp"
#include "resource_planning/remote_handshake_payload.hpp"
#include "resource_planning/resource_plan.hpp"
#include "wire_types/json/record.hpp"

namespace resource_plan {

using wire_types::JsonValue;

inline constexpr std::string_view kPlanVersion = "resource-plan-v1";

// ---- enumerations ------------------------------------------------------------------------------

inline constexpr auto wire_enum(wire_types::For<WorkloadRole>) {
  using E = WorkloadRole;
  return wire_types::enumeration<E>(
      {{E::Chat, "CHAT"}, {E::Ghost, "GHOST"}, {E::Embed, "EMBED"}, {E::Index, "INDEX"}, {E::Warmup, "WARMUP"}});
}
inline constexpr auto wire_enum(wire_types::For<EndpointKind>) {
  using E = EndpointKind;
  return wire_types::enumeration<E>(
      {{E::Local, "LOCAL"}, {E::RemoteOpaque, "REMOTE_OPAQUE"}, {E::RemoteHandshake, "REMOTE_HANDSHAKE"}});
}
inline constexpr auto wire_enum(wire_types::For<TargetKind>) {
  using E = TargetKind;
  return wire_types::enumeration<E>({{E::Cpu, "CPU"}, {E::Gpu, "GPU"}, {E::Unknown, "UNKNOWN"}});
}
inline constexpr auto wire_enum(wire_types::For<ResidencyState>) {
  using E = ResidencyState;
  return wire_types::enumeration<E>(
      {{E::FullCpu, "FULL_CPU"}, {E::FullGpu, "FULL_GPU"}, {E::Unknown, "UNKNOWN"}, {E::NotLoaded, "NOT_LOADED"}});
}
inline constexpr auto wire_enum(wire_types::For<EvidenceKind>) {
  using E = EvidenceKind;
  return wire_types::enumeration<E>({{E::Observed, "OBSERVED"},
                                     {E::Derived, "DERIVED"},
                                     {E::Policy, "POLICY"},
                                     {E::ProtocolLimit, "PROTOCOL_LIMIT"},
                                     {E::TestFixture, "TEST_FIXTURE"},
                                     {E::Unknown, "UNKNOWN"}});
}

// ---- records -----------------------------------------------------------------------------------

// One fact behind a decision. Made only through the four constructors, which stamp captured_at_ms
// with the time the caller read from planning's clock.
struct Evidence {
  std::string source;  // the authority, a dotted name such as "ollama.model_inventory"
  EvidenceKind kind = EvidenceKind::Unknown;
  JsonValue value;     // null for unknown facts
  std::uint64_t captured_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;  // observed facts only
  std::optional<std::string> note;             // unknown facts only: why

  static Evidence observed(std::string source, JsonValue value, std::uint64_t expires_at_ms,
                           std::uint64_t captured_at_ms);
  static Evidence derived(std::string source, JsonValue value, std::uint64_t captured_at_ms);
  static Evidence policy(std::string source, JsonValue value, std::uint64_t captured_at_ms);
  static Evidence unknown(std::string source, std::string note, std::uint64_t captured_at_ms);
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

inline constexpr auto wire_record(wire_types::For<Evidence>) {
  using namespace wire_types::decl;
  using R = Evidence;
  return record<R>("Evidence", required("source", &R::source), required("kind", &R::kind),
                   required("value", &R::value), required("captured_at_ms", &R::captured_at_ms),
                   optional("expires_at_ms", &R::expires_at_ms).omit_when_absent(),
                   optional("note", &R::note).omit_when_absent());
}

// One model the endpoint can serve.
struct ModelCapability {
  std::string name;  // model name and tag joined by ":"
  std::optional<std::string> digest;
  std::uint64_t size_bytes = 0;
  std::uint32_t context_window = 0;  // 0: unknown
  bool supports_tools = false;
  bool supports_vision = false;
  bool supports_chat = false;
  bool supports_thinking = false;
  std::string family;
  std::string quantization;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

inline constexpr auto wire_record(wire_types::For<ModelCapability>) {
  using namespace wire_types::decl;
  using R = ModelCapability;
  return record<R>("ModelCapability", required("name", &R::name), optional("digest", &R::digest).omit_when_absent(),
                   required("size_bytes", &R::size_bytes), required("context_window", &R::context_window),
                   required("supports_tools", &R::supports_tools), required("supports_vision", &R::supports_vision),
                   required("supports_chat", &R::supports_chat),
                   required("supports_thinking", &R::supports_thinking), required("family", &R::family),
                   required("quantization", &R::quantization));
}

// An accepted capability statement of a remote host.
using HandshakePayload = remote_handshake::RemoteHandshakePayload;

// What the backend knows about the engine endpoint at one moment.
struct CapabilitySnapshot {
  std::string version{kPlanVersion};
  EndpointKind endpoint_kind = EndpointKind::Local;
  std::string endpoint_fingerprint;  // remote_handshake::endpoint_fingerprint of the endpoint
  hardware::HardwareInfo hardware;   // what plans are sized against
  std::vector<ModelCapability> models;
  std::uint64_t generated_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<Evidence> evidence;  // three entries
  std::optional<HandshakePayload> remote_handshake;  // the accepted statement, when one is present
  friend bool operator==(const CapabilitySnapshot&, const CapabilitySnapshot&) = default;
};

inline constexpr auto wire_record(wire_types::For<CapabilitySnapshot>) {
  using namespace wire_types::decl;
  using R = CapabilitySnapshot;
  return record<R>("CapabilitySnapshot", required("version", &R::version),
                   required("endpoint_kind", &R::endpoint_kind),
                   required("endpoint_fingerprint", &R::endpoint_fingerprint), required("hardware", &R::hardware),
                   required("models", &R::models), required("generated_at_ms", &R::generated_at_ms),
                   required("expires_at_ms", &R::expires_at_ms), required("evidence", &R::evidence),
                   optional("remote_handshake", &R::remote_handshake, wire_types::as<::remote_handshake::StatementKind>)
                       .omit_when_absent());
}

// The plan for one request.
struct ExecutionPlan {
  std::string plan_id;  // 24 lower-case hexadecimal characters, a digest of the plan's inputs
  std::string version{kPlanVersion};
  EndpointKind endpoint_kind = EndpointKind::Local;
  std::string endpoint_fingerprint;
  WorkloadRole role = WorkloadRole::Chat;
  std::optional<std::string> model;
  TargetKind target = TargetKind::Unknown;
  ResidencyState residency = ResidencyState::Unknown;
  std::optional<std::uint32_t> requested_context_tokens;
  std::optional<std::uint32_t> admitted_context_tokens;
  std::optional<std::uint32_t> maximum_context_tokens;
  std::uint32_t queue_slots = 1;   // recommended concurrent generations
  std::uint32_t engine_slots = 1;  // calls into the engine at once: always 1
  JsonValue keep_alive;
  std::uint64_t generated_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<Evidence> evidence;
  std::string reason;  // a refusal code or a short explanation
  friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;

  // The evidence record whose source is exactly `source`, or null.
  const Evidence* find_evidence(std::string_view source) const;
};

inline constexpr auto wire_record(wire_types::For<ExecutionPlan>) {
  using namespace wire_types::decl;
  using R = ExecutionPlan;
  return record<R>("ExecutionPlan", required("plan_id", &R::plan_id), required("version", &R::version),
                   required("endpoint_kind", &R::endpoint_kind),
                   required("endpoint_fingerprint", &R::endpoint_fingerprint), required("role", &R::role),
                   optional("model", &R::model), required("target", &R::target), required("residency", &R::residency),
                   optional("requested_context_tokens", &R::requested_context_tokens),
                   optional("admitted_context_tokens", &R::admitted_context_tokens),
                   optional("maximum_context_tokens", &R::maximum_context_tokens),
                   required("queue_slots", &R::queue_slots), required("engine_slots", &R::engine_slots),
                   required("keep_alive", &R::keep_alive), required("generated_at_ms", &R::generated_at_ms),
                   required("expires_at_ms", &R::expires_at_ms), required("evidence", &R::evidence),
                   required("reason", &R::reason));
}

// The verdict on a plan, with the engine options to pin.
struct AdmissionDecision {
  bool admitted = false;
  ExecutionPlan plan;
  JsonValue options = JsonValue::object();  // {"num_ctx"?, "num_gpu"?}
  std::optional<std::string> reason_code;   // present exactly when not admitted
  std::optional<std::uint64_t> queue_wait_budget_ms;
  friend bool operator==(const AdmissionDecision&, const AdmissionDecision&) = default;
};

inline constexpr auto wire_record(wire_types::For<AdmissionDecision>) {
  using namespace wire_types::decl;
  using R = AdmissionDecision;
  return record<R>("AdmissionDecision", required("admitted", &R::admitted), required("plan", &R::plan),
                   required("options", &R::options), optional("reason_code", &R::reason_code),
                   optional("queue_wait_budget_ms", &R::queue_wait_budget_ms));
}

// The planned decision beside the older hardware-only one.
struct DecisionComparison {
  std::string mode = "shadow";
  bool compatible = true;  // no mismatch
  std::optional<std::string> legacy_target;  // "CPU" or "GPU"
  std::string planned_target;                // "CPU", "GPU" or "UNKNOWN"
  std::optional<std::uint32_t> legacy_context_tokens;
  std::optional<std::uint32_t> planned_context_tokens;
  std::optional<std::string> legacy_model;
  std::optional<std::string> planned_model;
  std::optional<std::uint32_t> legacy_max_concurrent;
  std::uint32_t planned_queue_slots = 0;
  std::uint32_t planned_engine_slots = 0;
  std::vector<std::string> mismatches;  // codes, in the order found
  friend bool operator==(const DecisionComparison&, const DecisionComparison&) = default;
};

inline constexpr auto wire_record(wire_types::For<DecisionComparison>) {
  using namespace wire_types::decl;
  using R = DecisionComparison;
  return record<R>("DecisionComparison", required("mode", &R::mode), required("compatible", &R::compatible),
                   optional("legacy_target", &R::legacy_target), required("planned_target", &R::planned_target),
                   optional("legacy_context_tokens", &R::legacy_context_tokens),
                   optional("planned_context_tokens", &R::planned_context_tokens),
                   optional("legacy_model", &R::legacy_model), optional("planned_model", &R::planned_model),
                   optional("legacy_max_concurrent", &R::legacy_max_concurrent),
                   required("planned_queue_slots", &R::planned_queue_slots),
                   required("planned_engine_slots", &R::planned_engine_slots),
                   required("mismatches", &R::mismatches));
}

// What a caller asks a plan for. `strict` only enters the plan identity; admission always plans with
// strict true.
struct PlanInput {
  std::optional<std::string> model;
  std::optional<std::uint32_t> requested_context_tokens;
  bool strict = true;
  ExecutionPreference preference = ExecutionPreference::AutoStrict;
  WorkloadRole role = WorkloadRole::Chat;
  friend bool operator==(const PlanInput&, const PlanInput&) = default;
};

// ---- JSON forms --------------------------------------------------------------------------------

JsonValue evidence_to_value(const Evidence& evidence);
JsonValue model_capability_to_value(const ModelCapability& model);
JsonValue snapshot_to_value(const CapabilitySnapshot& snapshot);
JsonValue plan_to_value(const ExecutionPlan& plan);
JsonValue decision_to_value(const AdmissionDecision& decision);
JsonValue comparison_to_value(const DecisionComparison& comparison);

}  // namespace resource_plan
