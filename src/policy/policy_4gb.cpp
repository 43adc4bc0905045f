#include "policy/policy_4gb.hpp"

#include <type_traits>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace policy_4gb {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get_target("policy_4gb");
  return logger;
}

// Publishing moves a record in under the write lock; a move that cannot throw cannot poison it.
static_assert(std::is_nothrow_move_assignable_v<PolicyRecord>);

}  // namespace

std::string_view mode_name(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Off: return "off";
    case PolicyMode::Shadow: return "shadow";
    case PolicyMode::Experimental: return "experimental";
    case PolicyMode::Qualified: return "qualified";
  }
  return "off";
}

std::string_view selection_source_text(SelectionSource source) {
  switch (source) {
    case SelectionSource::Manual: return "manual";
    case SelectionSource::QualifiedPolicy: return "qualified_policy";
    case SelectionSource::AutomaticRecommendation: return "automatic_recommendation";
    case SelectionSource::LegacyFallback: return "legacy_fallback";
  }
  return "legacy_fallback";
}

std::string_view qualification_state_text(QualificationState state) {
  switch (state) {
    case QualificationState::Missing: return "missing";
    case QualificationState::Qualified: return "qualified";
    case QualificationState::Stale: return "stale";
    case QualificationState::Rejected: return "rejected";
    case QualificationState::Invalid: return "invalid";
    case QualificationState::Unsupported: return "unsupported";
  }
  return "missing";
}

std::string_view code_text(NonApplicationReason::Code code) {
  using C = NonApplicationReason::Code;
  switch (code) {
    case C::ModeOff: return "mode_off";
    case C::ModeShadow: return "mode_shadow";
    case C::QualificationMissing: return "qualification_missing";
    case C::QualificationStale: return "qualification_stale";
    case C::QualificationRejected: return "qualification_rejected";
    case C::QualificationInvalid: return "qualification_invalid";
    case C::HardwareMismatch: return "hardware_mismatch";
    case C::ModelMissing: return "model_missing";
    case C::DigestMismatch: return "digest_mismatch";
    case C::QuantizationMismatch: return "quantization_mismatch";
    case C::ProviderMismatch: return "provider_mismatch";
    case C::ManualOverride: return "manual_override";
    case C::RuntimeIncompatible: return "runtime_incompatible";
    case C::LifecycleUnavailable: return "lifecycle_unavailable";
    case C::Unsupported: return "unsupported";
  }
  return "mode_off";
}

std::optional<NonApplicationReason::Code> NonApplicationReason::code() const {
  if (const Code* c = std::get_if<Code>(&v_)) return *c;
  return std::nullopt;
}

std::string_view NonApplicationReason::text() const {
  if (const Code* c = std::get_if<Code>(&v_)) return code_text(*c);
  return std::get<std::string>(v_);
}

PolicyMode parse_mode(const env::Value& value) {
  if (!value.is_text()) return PolicyMode::Off;
  const std::string_view trimmed = text::trim(value.bytes);
  if (trimmed.empty()) return PolicyMode::Off;
  const std::string lower = text::ascii_lower(trimmed);
  if (lower == "off") return PolicyMode::Off;
  if (lower == "shadow") return PolicyMode::Shadow;
  if (lower == "experimental" || lower == "qualified") {
    log()->error(
        "[policy_4gb] CORVANTI_4GB_POLICY_MODE={} ignored; AgentLifecycle retired (admission owns residency) "
        "requested={}",
        lower, text::debug_quoted(lower));
    return PolicyMode::Off;
  }
  log()->warn("[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off value={}", text::debug_quoted(lower));
  return PolicyMode::Off;
}

PolicyMode log_mode() {
  const PolicyMode mode = parse_mode(env::get_utf8(kModeVariable));
  log()->info("[startup] CORVANTI_4GB_POLICY_MODE={} mode={}", mode_name(mode), text::debug_quoted(mode_name(mode)));
  return mode;
}

PolicyRecord default_record() {
  PolicyRecord r;
  r.status = "not_initialized";
  r.reason = NonApplicationReason::Code::ModeOff;
  return r;
}

PolicyRecord mode_off_record() {
  PolicyRecord r = default_record();
  r.status = "mode_off";
  return r;
}

PolicyRecord shadow_record(std::string status) {
  PolicyRecord r;
  r.status = std::move(status);
  r.reason = NonApplicationReason::Code::ModeShadow;
  r.mode = PolicyMode::Shadow;
  r.selection_source = SelectionSource::AutomaticRecommendation;
  return r;
}

PolicyRecord invalidated_record(const PolicyRecord& current) {
  PolicyRecord r = current;
  r.status = "invalidated";
  r.reason = NonApplicationReason::Code::QualificationMissing;
  r.applied = false;
  r.owns_core_warmup = false;
  r.selection_source = SelectionSource::LegacyFallback;
  r.qualification_state = QualificationState::Missing;
  return r;
}

PolicyRecord PolicyState::current_policy() const {
  if (auto copy = record_.copy()) return std::move(*copy);
  return default_record();
}

void PolicyState::set_current_policy(PolicyRecord record) {
  record_.update([&](PolicyRecord& current) noexcept { current = std::move(record); });
}

}  // namespace policy_4gb
