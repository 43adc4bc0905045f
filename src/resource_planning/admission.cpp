#include "resource_planning/admission.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/client.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "server_core/api_error.hpp"
#include "server_core/concurrency_limiter.hpp"

namespace admission {

namespace asio = boost::asio;
using resource_plan::kContextFloor;
using wire_types::JsonObject;
using wire_types::JsonValue;

ExecutionPreference parse_execution_preference(const std::optional<std::string>& text) {
  if (!text) return ExecutionPreference::AutoStrict;
  const std::string t = text::ascii_upper(text::trim(*text));
  if (t == "CPU_ONLY") return ExecutionPreference::CpuOnly;
  if (t == "GPU_ONLY") return ExecutionPreference::GpuOnly;
  return ExecutionPreference::AutoStrict;
}

std::string_view class_name(ResidentClass residency) {
  switch (residency) {
    case ResidentClass::FullCpu: return "FullCpu";
    case ResidentClass::FullGpu: return "FullGpu";
    case ResidentClass::Hybrid: return "Hybrid";
    case ResidentClass::Unknown: return "Unknown";
    case ResidentClass::NotLoaded: return "NotLoaded";
  }
  return "Unknown";
}

JsonValue error_body(const AdmissionError& refusal) {
  JsonObject body;
  body.emplace("code", refusal.code);
  body.emplace("error", refusal.message);
  return JsonValue(std::move(body));
}

unsigned refusal_status(const AdmissionError& refusal) {
  return refusal.code == api_error::code::runtime_telemetry_unavailable.text ? 503 : 409;
}

TargetKind admission_target(std::optional<TargetKind> plan_target, ExecutionPreference preference,
                            bool gpu_evidence) {
  if (plan_target) return *plan_target;
  if (preference == ExecutionPreference::GpuOnly || (preference == ExecutionPreference::AutoStrict && gpu_evidence)) {
    return TargetKind::Gpu;
  }
  return TargetKind::Cpu;
}

std::uint32_t fit_context_tokens(std::optional<std::uint32_t> window, const hardware::HardwareInfo& profile,
                                 TargetKind target) {
  const std::uint32_t hardware_ceiling = target == TargetKind::Gpu
                                             ? resource_plan::gpu_context_ceiling(profile.gpu_vram_mb.value_or(0))
                                             : resource_plan::ram_context_ceiling(profile.total_ram_mb);
  const std::uint32_t w = window.value_or(0) == 0 ? resource_plan::kAssumedModelWindow : *window;
  return std::max(std::min(w, hardware_ceiling), kContextFloor);
}

asio::awaitable<std::uint32_t> hardware_fit_context_tokens(const ollama::client::Endpoints& endpoints, std::string model,
                                                           const hardware::HardwareInfo& profile, TargetKind target) {
  std::optional<std::uint32_t> window;
  auto listing = co_await ollama::capabilities::list_installed_models(endpoints);
  if (listing) {
    for (const auto& installed : listing.value()) {
      if (resource_plan::context_name_matches(installed.name, model)) {
        window = installed.context_window;
        break;
      }
    }
  }
  co_return fit_context_tokens(window, profile, target);
}

namespace {

constexpr bool is_strict(ExecutionPreference p) { return p != ExecutionPreference::AutoStrict; }

AdmissionError refusal(std::string_view message, std::string_view code) {
  return {std::string(message), std::string(code)};
}

// A plan rebuilt from the capability snapshot that matched the caller's plan id and was admitted.
struct ConfirmedPlan {
  resource_plan::ExecutionPlan plan;
  JsonValue options;  // the decision's {"num_ctx"?, "num_gpu"?}
};

// Step 3: the plan behind a given plan id, or the refusal.
asio::awaitable<corvanti::Result<ConfirmedPlan, AdmissionError>> confirm_plan(
    resource_plan::CapabilitySnapshotCache& snapshots, const AdmissionInput& input) {
  const resource_plan::SnapshotPtr snapshot = co_await snapshots.collect(false);
  resource_plan::PlanInput plan_input;
  plan_input.model = input.model;
  plan_input.requested_context_tokens = input.requested_num_ctx;
  plan_input.strict = true;
  plan_input.preference = input.preference;
  plan_input.role = input.role;
  resource_plan::ExecutionPlan rebuilt = resource_plan::build_execution_plan(*snapshot, plan_input, snapshots.clock());
  if (rebuilt.plan_id != *input.plan_id || !(snapshots.clock()() < rebuilt.expires_at_ms)) {
    co_return corvanti::err(
        refusal("resource plan is stale or belongs to another endpoint/model", api_error::code::stale_resource_plan));
  }
  resource_plan::AdmissionDecision decision = resource_plan::admission_decision(std::move(rebuilt), plan_input);
  if (!decision.admitted) {
    const std::string code = decision.reason_code.value_or("");
    const bool passed_on = code == api_error::code::model_required.text ||
                           code == api_error::code::full_target_residency_not_proven.text ||
                           code == api_error::code::remote_capability_unproven.text;
    co_return corvanti::err(
        refusal(decision.plan.reason, passed_on ? std::string_view(code) : api_error::code::resource_plan_rejected));
  }
  co_return ConfirmedPlan{std::move(decision.plan), std::move(decision.options)};
}

// The admission of a remote endpoint without an accepted statement: no engine call, no num_gpu.
RuntimeAdmission opaque_admission(const AdmissionInput& input, const std::optional<ConfirmedPlan>& plan) {
  RuntimeAdmission admitted;
  const std::optional<std::uint32_t> planned = plan ? plan->plan.admitted_context_tokens : std::nullopt;
  const std::optional<std::uint32_t> wanted = planned ? planned : input.requested_num_ctx;
  if (wanted) {
    std::uint32_t cap = plan && plan->plan.maximum_context_tokens ? *plan->plan.maximum_context_tokens
                                                                  : resource_plan::kRemoteContextCeiling;
    if (input.maximum_proven_context_tokens) cap = std::min(cap, *input.maximum_proven_context_tokens);
    admitted.num_ctx = std::max(std::min(cap, *wanted), kContextFloor);
  }
  admitted.options = opaque_options(input.options, plan ? plan->options : JsonValue::object());
  admitted.keep_alive = plan ? plan->plan.keep_alive : resource_plan::keep_alive_for_role(input.role);
  admitted.gpu_target = false;
  admitted.downgraded_to_cpu = false;
  admitted.remote_opaque = true;
  admitted.residency = ResidentClass::Unknown;
  return admitted;
}

// The one admission procedure behind both entry points.
asio::awaitable<AdmissionResult> run_admission(resource_plan::CapabilitySnapshotCache& snapshots,
                                               concurrency_limiter::ConcurrencyLimiter& limiter, AdmissionInput input) {
  // 1. The caller's options, before anything reaches the engine.
  if (auto ok = check_engine_options(input.options); !ok) co_return corvanti::err(std::move(ok).error());

  // 2-3. Plan confirmation.
  std::optional<ConfirmedPlan> plan;
  if (input.plan_id && !text::is_blank(*input.plan_id)) {
    auto confirmed = co_await confirm_plan(snapshots, input);
    if (!confirmed) co_return corvanti::err(std::move(confirmed).error());
    plan = std::move(confirmed).value();
  }

  // 4-6. The endpoint, its hardware, and the limiter sized from them.
  const ollama::client::Endpoints& endpoints = snapshots.endpoints();
  const std::string endpoint = co_await endpoints.get_ollama_url();
  hardware::HardwareInfo profile;
  std::optional<remote_handshake::RemoteHandshakePayload> statement;
  if (ollama::client::is_remote_url(endpoint)) {
    statement = snapshots.handshakes().current(endpoint);
    if (!statement) {
      limiter.reconfigure(1, "remote_opaque");
      if (is_strict(input.preference)) {
        co_return corvanti::err(refusal("CPU_ONLY/GPU_ONLY requires an authenticated remote capability handshake",
                                        api_error::code::remote_capability_unproven));
      }
      co_return opaque_admission(input, plan);
    }
    const std::uint32_t stated = statement->max_concurrent.value_or(0);
    limiter.reconfigure(stated == 0 ? 1 : std::min(stated, resource_plan::kMaxHandshakeQueueSlots),
                        "remote_handshake");
    profile = remote_handshake::hardware_from_handshake(*statement);
  } else {
    profile = co_await hardware::inference_profile(snapshots.hardware(), endpoints);
    limiter.reconfigure(resource_plan::engine_slots_for_hardware(profile), "inference_hardware");
  }

  // 7-9. GPU capacity and the target.
  const bool gpu_capacity = profile.gpu_vram_mb.value_or(0) > 0;
  std::optional<TargetKind> plan_target;
  if (plan && (plan->plan.target == TargetKind::Cpu || plan->plan.target == TargetKind::Gpu)) {
    plan_target = plan->plan.target;
  }
  const TargetKind target = admission_target(plan_target, input.preference, gpu_capacity);
  if (statement && !(target == TargetKind::Gpu ? statement->can_apply_gpu : statement->can_apply_cpu)) {
    co_return corvanti::err(refusal("authenticated remote host cannot prove the requested target",
                                    api_error::code::remote_capability_unproven));
  }

  // 10-13. The context ceiling and the context asked for.
  std::uint32_t ceiling = 0;
  if (plan && plan->plan.maximum_context_tokens) {
    ceiling = *plan->plan.maximum_context_tokens;
  } else {
    ceiling = co_await hardware_fit_context_tokens(endpoints, input.model, profile, target);
  }
  if (statement && statement->max_context_tokens) ceiling = std::min(ceiling, *statement->max_context_tokens);
  if (input.maximum_proven_context_tokens) ceiling = std::min(ceiling, *input.maximum_proven_context_tokens);
  const std::optional<std::uint32_t> planned_context = plan ? plan->plan.admitted_context_tokens : std::nullopt;
  const std::optional<std::uint32_t> requested = planned_context ? planned_context : input.requested_num_ctx;

  // 14. Where the engine holds the model now.
  ResidencyInput residency;
  if (auto reply = co_await fetch_residency(endpoints, endpoint)) {
    residency.telemetry_available = true;
    residency.entry = find_resident(input.model, parse_resident_entries(*reply));
  }

  // 15-16. The options pinned for the target, or the move to the CPU, or the refusal.
  residency.base_options = plan ? merge_plan_options(input.options, plan->options)
                                : (input.options ? *input.options : JsonValue::object());
  residency.requested_context = requested;
  residency.ceiling = ceiling;
  residency.gpu_evidence = gpu_capacity || (plan && plan->plan.target == TargetKind::Gpu);
  residency.preference = input.preference;
  residency.plan_target = plan_target;
  auto pinned = enforce_residency(residency);
  if (!pinned) co_return corvanti::err(std::move(pinned).error());

  // 17-20.
  RuntimeAdmission admitted;
  admitted.queue_wait_budget_ms = kQueueWaitBudgetMs;
  admitted.num_ctx = pinned->num_ctx;
  admitted.options = std::move(pinned->options);
  admitted.keep_alive = plan ? plan->plan.keep_alive : resource_plan::keep_alive_for_role(input.role);
  admitted.gpu_target = pinned->gpu_target;
  admitted.downgraded_to_cpu = pinned->downgraded_to_cpu;
  admitted.residency = pinned->residency;
  if (planned_context) {
    const std::uint32_t n =
        std::max(admitted.num_ctx ? std::min(*planned_context, *admitted.num_ctx) : *planned_context, kContextFloor);
    admitted.num_ctx = n;
    if (admitted.options.is_object()) admitted.options.set("num_ctx", JsonValue(n));
  }
  admitted.remote_opaque = false;
  co_return admitted;
}

}  // namespace

asio::awaitable<AdmissionResult> admit_for_model_with_plan(resource_plan::CapabilitySnapshotCache& planning,
                                                           concurrency_limiter::ConcurrencyLimiter& limiter,
                                                           AdmissionInput input) {
  return run_admission(planning, limiter, std::move(input));
}

asio::awaitable<AdmissionResult> admit(resource_plan::CapabilitySnapshotCache& planning,
                                       concurrency_limiter::ConcurrencyLimiter& limiter, AdmissionInput input) {
  return run_admission(planning, limiter, std::move(input));
}

}  // namespace admission
