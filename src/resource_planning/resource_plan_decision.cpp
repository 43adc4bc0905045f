// The admission decision on a plan: its refusal code and the engine options to pin.

#include <utility>

#include "resource_planning/resource_plan_builder.hpp"
#include "server_core/api_error.hpp"

namespace resource_plan {

// Both flags start false and are set by the endpoint kind alone; the reason chain below then
// checks them in a fixed order, so a plan with no model reports MODEL_REQUIRED even when its
// target or capability is also unproven.
AdmissionDecision admission_decision(ExecutionPlan plan, const PlanInput& input) {
  const ExecutionPreference preference = input.preference;
  bool target_unproven = false;
  bool capability_unproven = false;
  switch (plan.endpoint_kind) {
    case EndpointKind::Local:
      // Only a GpuOnly preference can fail here; CpuOnly and AutoStrict on a local endpoint never
      // set either flag.
      target_unproven = preference == ExecutionPreference::GpuOnly && plan.target != TargetKind::Gpu;
      break;
    case EndpointKind::RemoteOpaque:
      // Any preference other than AutoStrict refuses an opaque remote endpoint, because it offers
      // no evidence to check a GPU or CPU demand against.
      capability_unproven = preference != ExecutionPreference::AutoStrict;
      break;
    case EndpointKind::RemoteHandshake: {
      const bool cpu = plan.find_evidence(kHandshakeCpuSource) != nullptr;
      const bool gpu = plan.find_evidence(kHandshakeGpuSource) != nullptr;
      switch (preference) {
        case ExecutionPreference::GpuOnly: capability_unproven = !gpu; break;
        case ExecutionPreference::CpuOnly: capability_unproven = !cpu; break;
        case ExecutionPreference::AutoStrict:
          // An UNKNOWN target is always refused; otherwise the handshake must carry the evidence
          // source of the chosen target, e.g. target GPU with only the cpu source gives
          // REMOTE_CAPABILITY_UNPROVEN.
          capability_unproven = plan.target == TargetKind::Unknown || (plan.target == TargetKind::Gpu && !gpu) ||
                                (plan.target == TargetKind::Cpu && !cpu);
          break;
      }
      break;
    }
  }

  AdmissionDecision decision;
  if (!plan.model) {
    decision.reason_code = std::string(api_error::code::model_required);
  } else if (target_unproven) {
    decision.reason_code = std::string(api_error::code::full_target_residency_not_proven);
  } else if (capability_unproven) {
    decision.reason_code = std::string(api_error::code::remote_capability_unproven);
  }
  // This keeps reason_code present exactly when the plan is refused.
  decision.admitted = !decision.reason_code;

  JsonValue options = JsonValue::object();
  // An UNKNOWN target sets neither value, so num_gpu is left out.
  if (plan.target == TargetKind::Cpu) options.set("num_gpu", 0);
  if (plan.target == TargetKind::Gpu) options.set("num_gpu", -1);
  if (plan.admitted_context_tokens) options.set("num_ctx", *plan.admitted_context_tokens);
  decision.options = std::move(options);
  decision.queue_wait_budget_ms = kQueueWaitBudgetMs;
  // The plan is moved only after every read of its fields above.
  decision.plan = std::move(plan);
  return decision;
}

}  // namespace resource_plan
