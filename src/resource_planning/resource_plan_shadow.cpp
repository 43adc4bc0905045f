/*
 * Compares each execution plan with what the older hardware-only rules would have chosen, and
 * records every disagreement as a mismatch code without ever changing the plan. compare_decisions
 * reads the snapshot's endpoint kind and hardware, the plan, the caller's input and the limiter's
 * current size. It fills a DecisionComparison with the legacy values, the planned values and the
 * codes. It then bumps two process-wide counters and writes one INFO line. shadow_metrics reads
 * the two counters back. Both functions share only those counters and a logger that is fetched
 * once.
 */
#include "resource_planning/resource_plan_shadow.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "resource_planning/resource_plan_builder.hpp"

namespace resource_plan {

namespace {

std::atomic<std::uint64_t> shadow_comparisons{0};  // comparisons made
std::atomic<std::uint64_t> shadow_mismatches{0};   // of those, the ones with a mismatch

// The logger is looked up on first use and kept in a function-local static, whose initialisation
// C++ makes thread-safe, so concurrent first calls get the same logger.
const std::shared_ptr<spdlog::logger>& shadow_log() {
  static const auto logger = logging::get_target("resource_shadow");
  return logger;
}

// A model counts as named only when one is present and it is not blank after trimming, so a model
// of "  " counts as none and the recommendation check below still runs.
bool names_a_model(const PlanInput& input) { return input.model && !text::trim(*input.model).empty(); }

}  // namespace

DecisionComparison compare_decisions(const CapabilitySnapshot& snapshot, const PlanInput& input,
                                     const ExecutionPlan& plan,
                                     const concurrency_limiter::ConcurrencyLimiter& limiter) {
  DecisionComparison c;
  c.planned_target = std::string(json_text(plan.target));
  auto add = [&c](std::string_view code) { c.mismatches.emplace_back(code); };

  // For a remote endpoint the older rules would have judged by local hardware, so only that code
  // is added; the target, context and model checks are skipped, while the concurrency check below
  // still runs.
  if (snapshot.endpoint_kind != EndpointKind::Local) {
    add(kLegacyLocalHardwareForRemote);
  } else {
    const hardware::HardwareInfo& hw = snapshot.hardware;
    const bool gpu = gpu_proven(hw);

    c.legacy_target = gpu ? "GPU" : "CPU";
    // An Unknown planned target is counted as a change whatever text it converts to; otherwise the
    // planned text must equal "GPU" or "CPU" exactly.
    if (plan.target == TargetKind::Unknown || c.planned_target != *c.legacy_target) add(kTargetChanged);

    // With no planned model there is no legacy context, so any planned ceiling at all is a change.
    if (!plan.model) {
      if (plan.maximum_context_tokens) add(kContextCeilingChanged);
    } else {
      // The legacy ceiling comes from VRAM when a GPU is proven, and from total RAM otherwise.
      const std::uint32_t ceiling = gpu ? gpu_context_ceiling(*hw.gpu_vram_mb) : ram_context_ceiling(hw.total_ram_mb);
      const std::optional<std::uint32_t> window = model_context_window(snapshot.models, *plan.model);
      // The legacy context is the smaller of the model's window and the hardware ceiling: a window
      // of 8192 under a ceiling of 32768 gives 8192, and a model whose window is unknown gets the
      // ceiling.
      c.legacy_context_tokens = window && *window < ceiling ? *window : ceiling;
      if (plan.maximum_context_tokens != c.legacy_context_tokens) add(kContextCeilingChanged);
    }

    const std::string_view recommended = text::trim(hw.recommended_model);
    if (!recommended.empty()) c.legacy_model = std::string(recommended);
    // Checked only when the caller named no model, since a named model is not a recommendation;
    // the optionals are compared, so "no recommendation" matches "no planned model".
    if (!names_a_model(input) && c.legacy_model != plan.model) add(kModelRecommendationChanged);
  }

  // The concurrency check runs only when the limiter yields a snapshot; without one no code is
  // added and legacy_max_concurrent stays empty.
  if (auto current = limiter.snapshot()) {
    c.legacy_max_concurrent = static_cast<std::uint32_t>(current->max_concurrent);
    if (current->max_concurrent != plan.queue_slots) add(kConcurrencyChanged);
  }

  c.compatible = c.mismatches.empty();
  c.planned_context_tokens = plan.maximum_context_tokens;
  c.planned_model = plan.model;
  c.planned_queue_slots = plan.queue_slots;
  c.planned_engine_slots = plan.engine_slots;

  // Relaxed ordering suffices because the counters are independent tallies that order no other
  // memory.
  shadow_comparisons.fetch_add(1, std::memory_order_relaxed);
  if (!c.compatible) shadow_mismatches.fetch_add(1, std::memory_order_relaxed);
  shadow_log()->info("resource decision comparison endpoint_fingerprint={} role={} compatible={} mismatch_count={}",
                     snapshot.endpoint_fingerprint, wire_name(input.role), c.compatible, c.mismatches.size());
  return c;
}

ShadowMetrics shadow_metrics() {
  ShadowMetrics m;
  m.comparisons = shadow_comparisons.load(std::memory_order_relaxed);
  m.mismatches = shadow_mismatches.load(std::memory_order_relaxed);
  return m;
}

}  // namespace resource_plan
