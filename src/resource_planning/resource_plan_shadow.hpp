#pragma once
// The hand-over from the older hardware-only rules to the planner, made visible: the fixed table of
// which component owns each planning decision, and the comparison of every plan with what the older
// rules would have decided. The comparison is a shadow: it never changes a plan or a verdict. It is
// counted process-wide (two atomic counters, never reset) and logged at INFO under the target
// "resource_shadow".

#include <array>
#include <cstdint>
#include <string_view>

#include "resource_planning/resource_plan_records.hpp"
#include "server_core/concurrency_limiter.hpp"

namespace resource_plan {

struct AuthorityRow {
  std::string_view decision;
  std::string_view owner;
  std::string_view side;  // "backend" or "frontend"
};

// AUTHORITY_INVENTORY: the 17 decisions and their owners, in this order.
inline constexpr std::array<AuthorityRow, 17> AUTHORITY_INVENTORY = {{
    {"model_selection", "resource_plan::choose_model", "backend"},
    {"target", "resource_plan::build_execution_plan", "backend"},
    {"num_ctx", "admission::admit_for_model_with_plan", "backend"},
    {"context_ceiling", "admission::hardware_fit_context_tokens", "backend"},
    {"num_gpu", "admission::pin_options", "backend"},
    {"residency", "admission::classify_resident", "backend"},
    {"keep_alive", "resource_plan::keep_alive_for_role + route enforcement", "backend"},
    {"gpu_capacity", "resource_plan::admission_decision + admission::admit", "backend"},
    {"queue_slots", "resource_plan::recommended_engine_slots", "backend"},
    {"engine_slots", "traffic_controller::ENGINE_SEMAPHORE", "backend"},
    {"plan_expiry", "resource_plan::ExecutionPlan.expires_at_ms", "backend"},
    {"evidence", "resource_plan::Evidence", "backend"},
    {"remote_opaque", "resource_plan::EndpointKind::RemoteOpaque", "backend"},
    {"remote_handshake", "remote_handshake::verify_and_store", "backend"},
    {"user_preference", "frontend execution.preference", "frontend"},
    {"workload_intent", "frontend admit-role / chat wire", "frontend"},
    {"ux_plan_cache", "frontend capability-plan-store", "frontend"},
}};

// The mismatch codes, in the order they can be added.
inline constexpr std::string_view kLegacyLocalHardwareForRemote = "LEGACY_LOCAL_HARDWARE_FOR_REMOTE";
inline constexpr std::string_view kTargetChanged = "TARGET_CHANGED";
inline constexpr std::string_view kContextCeilingChanged = "CONTEXT_CEILING_CHANGED";
inline constexpr std::string_view kModelRecommendationChanged = "MODEL_RECOMMENDATION_CHANGED";
inline constexpr std::string_view kConcurrencyChanged = "CONCURRENCY_CHANGED";

// Compares the plan with the older decision (the local hardware alone, and the current size of
// `limiter`, the engine concurrency limiter), counts the comparison (and a mismatch when any was
// found) and logs "resource decision comparison" with the snapshot's fingerprint, the role's wire
// name, compatible and the number of mismatches.
DecisionComparison compare_decisions(const CapabilitySnapshot& snapshot, const PlanInput& input,
                                     const ExecutionPlan& plan, const concurrency_limiter::ConcurrencyLimiter& limiter);

// The counts of comparisons made and of those that found a mismatch, read one after the other (not a
// consistent pair).
struct ShadowMetrics {
  std::uint64_t comparisons = 0;
  std::uint64_t mismatches = 0;
};
ShadowMetrics shadow_metrics();

}  // namespace resource_plan
