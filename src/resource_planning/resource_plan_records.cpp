/*
 * Builds the planning records and turns them into JSON. The Evidence factories each fix one kind
 * and fill only the optional fields that kind uses. find_evidence scans a plan's evidence by exact
 * source. json_text and the *_to_value functions hold no state of their own and go through the
 * wire_types tables declared with the records, so key order, omitted fields and enum texts all
 * come from those declarations.
 */
#include "resource_planning/resource_plan_records.hpp"

#include <utility>

#include "resource_planning/remote_handshake.hpp"

namespace resource_plan {

namespace {

template <class E>
std::string_view enum_text(E value) {
  // The text comes from the wire_enum table, e.g. EndpointKind::RemoteOpaque gives
  // "REMOTE_OPAQUE".
  return wire_types::EnumOps<E>::name_of(value);
}

// Planning records hold no value that can fail to convert.
template <class T>
JsonValue convert(const T& record) {
  return wire_types::to_json_value(record).value();
}

}  // namespace

std::string_view json_text(WorkloadRole role) { return enum_text(role); }
std::string_view json_text(EndpointKind kind) { return enum_text(kind); }
std::string_view json_text(TargetKind target) { return enum_text(target); }
std::string_view json_text(ResidencyState residency) { return enum_text(residency); }
std::string_view json_text(EvidenceKind kind) { return enum_text(kind); }

// The arguments take expires_at_ms before captured_at_ms, the reverse of the field order, so
// callers must pass them in this order.
Evidence Evidence::observed(std::string source, JsonValue value, std::uint64_t expires_at_ms,
                            std::uint64_t captured_at_ms) {
  return Evidence{std::move(source), EvidenceKind::Observed, std::move(value), captured_at_ms,
                  expires_at_ms, std::nullopt};
}

// Derived and policy facts carry no expiry and no note; both stay absent and are left out of the
// JSON.
Evidence Evidence::derived(std::string source, JsonValue value, std::uint64_t captured_at_ms) {
  return Evidence{std::move(source), EvidenceKind::Derived, std::move(value), captured_at_ms,
                  std::nullopt, std::nullopt};
}

Evidence Evidence::policy(std::string source, JsonValue value, std::uint64_t captured_at_ms) {
  return Evidence{std::move(source), EvidenceKind::Policy, std::move(value), captured_at_ms,
                  std::nullopt, std::nullopt};
}

// The value stays null, and the note, which only this kind sets, records why the fact is unknown.
Evidence Evidence::unknown(std::string source, std::string note, std::uint64_t captured_at_ms) {
  return Evidence{std::move(source), EvidenceKind::Unknown, JsonValue(), captured_at_ms, std::nullopt,
                  std::move(note)};
}

// This is a linear scan, so with duplicate sources the first record wins. The pointer stays valid
// only while the plan's evidence vector is not changed or moved.
const Evidence* ExecutionPlan::find_evidence(std::string_view source) const {
  for (const Evidence& e : evidence) {
    if (e.source == source) return &e;
  }
  return nullptr;
}

JsonValue evidence_to_value(const Evidence& evidence) { return convert(evidence); }
JsonValue model_capability_to_value(const ModelCapability& model) { return convert(model); }
JsonValue snapshot_to_value(const CapabilitySnapshot& snapshot) { return convert(snapshot); }
JsonValue plan_to_value(const ExecutionPlan& plan) { return convert(plan); }
JsonValue decision_to_value(const AdmissionDecision& decision) { return convert(decision); }
JsonValue comparison_to_value(const DecisionComparison& comparison) { return convert(comparison); }

}  // namespace resource_plan
