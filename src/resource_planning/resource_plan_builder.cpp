#include "resource_planning/resource_plan_builder.hpp"

#include <algorithm>
#include <utility>

#include "common/saturating.hpp"
#include "common/text.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "common/sha256.hpp"

namespace resource_plan {

namespace {

JsonValue optional_u32(const std::optional<std::uint32_t>& v) { return v ? JsonValue(*v) : JsonValue(); }

struct TargetChoice {
  TargetKind target = TargetKind::Unknown;
  bool gpu_required = false;
};

TargetChoice choose_target(const CapabilitySnapshot& snapshot, ExecutionPreference preference) {
  const bool gpu = gpu_proven(snapshot.hardware);
  const auto& handshake = snapshot.remote_handshake;
  const bool handshake_gpu = handshake && handshake->can_apply_gpu;
  switch (snapshot.endpoint_kind) {
    case EndpointKind::Local:
      switch (preference) {
        case ExecutionPreference::AutoStrict: return {gpu ? TargetKind::Gpu : TargetKind::Cpu, false};
        case ExecutionPreference::CpuOnly: return {TargetKind::Cpu, false};
        case ExecutionPreference::GpuOnly: return {gpu ? TargetKind::Gpu : TargetKind::Unknown, true};
      }
      break;
    case EndpointKind::RemoteHandshake:
      switch (preference) {
        case ExecutionPreference::AutoStrict: return {handshake_gpu && gpu ? TargetKind::Gpu : TargetKind::Cpu, false};
        case ExecutionPreference::CpuOnly: return {TargetKind::Cpu, false};
        case ExecutionPreference::GpuOnly: return {handshake_gpu ? TargetKind::Gpu : TargetKind::Unknown, true};
      }
      break;
    case EndpointKind::RemoteOpaque: break;
  }
  return {TargetKind::Unknown, preference == ExecutionPreference::GpuOnly};
}

ResidencyState residency_for(TargetKind target) {
  switch (target) {
    case TargetKind::Cpu: return ResidencyState::FullCpu;
    case TargetKind::Gpu: return ResidencyState::NotLoaded;
    case TargetKind::Unknown: break;
  }
  return ResidencyState::Unknown;
}

// The hardware ceiling H of a plan with a model.
std::uint32_t hardware_ceiling(const CapabilitySnapshot& snapshot, TargetKind target) {
  switch (snapshot.endpoint_kind) {
    case EndpointKind::RemoteOpaque: return kRemoteContextCeiling;
    case EndpointKind::RemoteHandshake:
      if (snapshot.remote_handshake && snapshot.remote_handshake->max_context_tokens) {
        return *snapshot.remote_handshake->max_context_tokens;
      }
      return kRemoteContextCeiling;
    case EndpointKind::Local: break;
  }
  if (target == TargetKind::Gpu) return gpu_context_ceiling(snapshot.hardware.gpu_vram_mb.value_or(0));
  return ram_context_ceiling(snapshot.hardware.total_ram_mb);
}

std::string_view choose_reason(EndpointKind kind, bool has_model, bool gpu_required, bool gpu) {
  if (kind == EndpointKind::RemoteOpaque && !has_model) return kReasonOpaqueNeedsModel;
  if (kind == EndpointKind::Local && gpu_required && !gpu) return kReasonGpuOnlyUnproven;
  switch (kind) {
    case EndpointKind::RemoteOpaque: return "remote capability unknown; conservative context and residency";
    case EndpointKind::RemoteHandshake: return "authenticated remote capability handshake";
    case EndpointKind::Local: break;
  }
  return "backend capability snapshot";
}

// Whether the target is proven able to hold the model (the "proven" fact of the GPU-capacity
// evidence).
bool target_proven(const CapabilitySnapshot& snapshot, TargetKind target) {
  switch (snapshot.endpoint_kind) {
    case EndpointKind::Local:
      if (target == TargetKind::Cpu) return true;
      if (target == TargetKind::Gpu) return gpu_proven(snapshot.hardware);
      return false;
    case EndpointKind::RemoteHandshake:
      if (!snapshot.remote_handshake) return false;
      if (target == TargetKind::Cpu) return snapshot.remote_handshake->can_apply_cpu;
      if (target == TargetKind::Gpu) return snapshot.remote_handshake->can_apply_gpu;
      return false;
    case EndpointKind::RemoteOpaque: break;
  }
  return false;
}

// The digest of the first model whose name equals `model` ignoring ASCII case.
std::optional<std::string> model_digest(const std::vector<ModelCapability>& models, std::string_view model) {
  for (const ModelCapability& m : models) {
    if (text::iequals_ascii(m.name, model)) return m.digest;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t gpu_context_ceiling(std::uint64_t gpu_vram_mb) {
  if (gpu_vram_mb >= 12000) return 32768;
  if (gpu_vram_mb >= 8000) return 16384;
  if (gpu_vram_mb >= 6000) return 8192;
  if (gpu_vram_mb >= 4000) return 4096;
  if (gpu_vram_mb >= 2000) return 2048;
  return 1024;
}

std::uint32_t ram_context_ceiling(std::uint64_t total_ram_mb) {
  if (total_ram_mb >= 32000) return 16384;
  if (total_ram_mb >= 16000) return 8192;
  if (total_ram_mb >= 8000) return 4096;
  return 2048;
}

bool gpu_proven(const hardware::HardwareInfo& hardware) { return hardware.gpu_vram_mb.value_or(0) != 0; }

bool context_name_matches(std::string_view installed, std::string_view requested) {
  const std::string n = text::ascii_lower(installed);
  const std::string q = text::ascii_lower(requested);
  if (n == q || n.starts_with(q)) return true;
  const std::size_t colon = n.find(':');
  const std::string_view base = colon == std::string::npos ? std::string_view(n) : std::string_view(n).substr(0, colon);
  return q.starts_with(base);
}

std::optional<std::uint32_t> model_context_window(const std::vector<ModelCapability>& models, std::string_view name) {
  const std::string_view q = text::trim(name);
  for (const ModelCapability& m : models) {
    if (!context_name_matches(m.name, q)) continue;
    if (m.context_window == 0) return std::nullopt;
    return m.context_window;
  }
  return std::nullopt;
}

std::optional<std::string> choose_model(const CapabilitySnapshot& snapshot, const PlanInput& input) {
  if (input.model) {
    const std::string_view trimmed = text::trim(*input.model);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (snapshot.endpoint_kind == EndpointKind::RemoteOpaque) return std::nullopt;
  const std::string_view recommended = text::trim(snapshot.hardware.recommended_model);
  if (!recommended.empty()) return std::string(recommended);
  for (const ModelCapability& m : snapshot.models) {
    if (m.supports_chat && !m.supports_thinking) return m.name;
  }
  return std::nullopt;
}

std::uint32_t recommended_engine_slots(const CapabilitySnapshot& snapshot) {
  if (snapshot.remote_handshake && snapshot.remote_handshake->max_concurrent.value_or(0) != 0) {
    return std::min(*snapshot.remote_handshake->max_concurrent, kMaxHandshakeQueueSlots);
  }
  return engine_slots_for_hardware(snapshot.hardware);
}

std::uint32_t engine_slots_for_hardware(const hardware::HardwareInfo& hw) {
  if (gpu_proven(hw) && !hw.inference_remote) {
    const std::uint64_t vram = *hw.gpu_vram_mb;
    if (vram <= 4096) return 1;
    if (vram <= 8192) return 2;
    return 3;
  }
  return hw.inference_remote ? 1 : 2;
}

std::string plan_identity(std::string_view endpoint_fingerprint, EndpointKind kind, WorkloadRole role,
                          std::string_view model, std::string_view digest, ExecutionPreference preference,
                          std::optional<std::uint32_t> admitted_context_tokens, TargetKind target, bool strict) {
  const std::uint32_t admitted = admitted_context_tokens.value_or(0);
  const char le[4] = {static_cast<char>(admitted & 0xFF), static_cast<char>((admitted >> 8) & 0xFF),
                      static_cast<char>((admitted >> 16) & 0xFF), static_cast<char>((admitted >> 24) & 0xFF)};
  sha256::Hasher sha;
  sha.update(kPlanVersion).update(endpoint_fingerprint).update(debug_name(kind)).update(wire_name(role));
  sha.update(model).update(digest).update(debug_name(preference)).update(std::string_view(le, sizeof le));
  sha.update(debug_name(target)).update(strict ? "true" : "false");
  return sha.hex_prefix(24);
}

ExecutionPlan build_execution_plan(const CapabilitySnapshot& snapshot, const PlanInput& input,
                                   const remote_handshake::Clock& clock) {
  const std::uint64_t now = clock();
  const EndpointKind kind = snapshot.endpoint_kind;
  const auto& handshake = snapshot.remote_handshake;
  const bool gpu = gpu_proven(snapshot.hardware);

  ExecutionPlan plan;
  plan.endpoint_kind = kind;
  plan.endpoint_fingerprint = snapshot.endpoint_fingerprint;
  plan.role = input.role;
  plan.model = choose_model(snapshot, input);

  const TargetChoice choice = choose_target(snapshot, input.preference);
  plan.target = choice.target;
  plan.residency = residency_for(choice.target);

  if (plan.model) {
    const std::uint32_t h = hardware_ceiling(snapshot, choice.target);
    const std::uint32_t w = model_context_window(snapshot.models, *plan.model).value_or(kAssumedModelWindow);
    plan.maximum_context_tokens = std::max(kContextFloor, std::min(w, h));
  }
  plan.requested_context_tokens = input.requested_context_tokens;
  if (input.requested_context_tokens) {
    const std::uint32_t cap = plan.maximum_context_tokens.value_or(kUncappedRequestLimit);
    plan.admitted_context_tokens = std::max(kContextFloor, std::min(*input.requested_context_tokens, cap));
  } else {
    plan.admitted_context_tokens = plan.maximum_context_tokens;
  }

  plan.reason = std::string(choose_reason(kind, plan.model.has_value(), choice.gpu_required, gpu));
  plan.queue_slots = recommended_engine_slots(snapshot);
  plan.engine_slots = 1;
  plan.keep_alive = keep_alive_for_role(input.role);

  const std::optional<std::string> digest =
      plan.model ? model_digest(snapshot.models, *plan.model) : std::optional<std::string>();
  plan.plan_id = plan_identity(snapshot.endpoint_fingerprint, kind, input.role, plan.model.value_or(""),
                               digest.value_or(""), input.preference, plan.admitted_context_tokens, plan.target,
                               input.strict);

  const JsonValue target_text(json_text(plan.target));
  auto& ev = plan.evidence;
  ev.reserve(10);
  ev.push_back(Evidence::derived("resource_plan.endpoint", JsonValue::object({{"kind", json_text(kind)}}), clock()));
  ev.push_back(Evidence::derived("resource_plan.target", JsonValue::object({{"target", target_text}}), clock()));
  ev.push_back(Evidence::policy("resource_plan.context",
                                JsonValue::object({{"requested", optional_u32(plan.requested_context_tokens)},
                                                   {"admitted", optional_u32(plan.admitted_context_tokens)},
                                                   {"maximum", optional_u32(plan.maximum_context_tokens)},
                                                   {"unit", "tokens"}}), clock()));
  ev.push_back(Evidence::policy("resource_plan.concurrency", JsonValue::object({{"queue_slots", plan.queue_slots},
                                                                                {"engine_slots", plan.engine_slots},
                                                                                {"unit", "requests"}}), clock()));
  ev.push_back(Evidence::policy("resource_plan.keep_alive", JsonValue::object({{"role", json_text(input.role)},
                                                                               {"keep_alive", plan.keep_alive},
                                                                               {"explicit_unload", true}}), clock()));
  ev.push_back(Evidence::policy("resource_plan.gpu_capacity",
                                JsonValue::object({{"required", choice.gpu_required},
                                                   {"proven", target_proven(snapshot, plan.target)},
                                                   {"target", target_text}}), clock()));
  if (plan.model) {
    ev.push_back(Evidence::derived("resource_plan.model", JsonValue::object({{"name", *plan.model},
                                                                             {"digest", digest ? JsonValue(*digest) : JsonValue()}}), clock()));
  }
  if (kind != EndpointKind::RemoteOpaque) {
    if (snapshot.hardware.gpu_vram_mb) {
      ev.push_back(Evidence::observed("hardware.capacity",
                                      JsonValue::object({{"total_ram_mb", snapshot.hardware.total_ram_mb},
                                                         {"gpu_vram_mb", *snapshot.hardware.gpu_vram_mb},
                                                         {"unit", "MB"}}),
                                      snapshot.expires_at_ms, clock()));
    } else {
      ev.push_back(Evidence::unknown("hardware.gpu_vram_mb", "GPU VRAM unknown; do not treat as zero capacity", clock()));
    }
  }
  if (handshake && handshake->can_apply_cpu) {
    ev.push_back(Evidence::observed(std::string(kHandshakeCpuSource), JsonValue::object({{"can_apply", true}}),
                                    handshake->expires_at_ms, clock()));
  }
  if (handshake && handshake->can_apply_gpu) {
    ev.push_back(Evidence::observed(std::string(kHandshakeGpuSource), JsonValue::object({{"can_apply", true}}),
                                    handshake->expires_at_ms, clock()));
  }

  plan.generated_at_ms = now;
  plan.expires_at_ms = std::min(saturating::add(now, kPlanLifetimeMs), snapshot.expires_at_ms);
  return plan;
}

}  // namespace resource_plan
