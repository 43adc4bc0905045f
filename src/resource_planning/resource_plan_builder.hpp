#pragma once
// The execution plan builder and the admission decision: pure functions of a capability snapshot and
// a plan input (and the clock). A plan that cannot be honoured still comes out, with a refusal code
// in its reason; `admission_decision` gives the verdict and the engine options to pin.
//
// Throughout, the GPU counts as proven when the snapshot's hardware has a gpu_vram_mb value other
// than 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_records.hpp"

namespace resource_plan {

inline constexpr std::uint64_t kPlanLifetimeMs = 60000;
inline constexpr std::uint32_t kRemoteContextCeiling = 2048;   // remote opaque, or a handshake without a maximum
inline constexpr std::uint32_t kAssumedModelWindow = 32768;    // a model whose window is not known
inline constexpr std::uint32_t kContextFloor = 512;            // smallest ceiling and admitted context
inline constexpr std::uint32_t kUncappedRequestLimit = 2048;   // a requested context when no ceiling was computed
inline constexpr std::uint32_t kMaxHandshakeQueueSlots = 8;
inline constexpr std::uint64_t kQueueWaitBudgetMs = 30000;

// Plan reasons.
inline constexpr std::string_view kReasonOpaqueNeedsModel = "REMOTE_OPAQUE_REQUIRES_EXPLICIT_MODEL";
inline constexpr std::string_view kReasonGpuOnlyUnproven = "GPU_ONLY_REQUIRES_PROVEN_GPU_CAPACITY";

// The evidence sources that an accepted handshake adds for each target it allows.
inline constexpr std::string_view kHandshakeCpuSource = "remote.capability_handshake.cpu";
inline constexpr std::string_view kHandshakeGpuSource = "remote.capability_handshake.gpu";

// The context ceilings by hardware, first row that applies:
//   GPU by VRAM MB: >= 12000 32768; >= 8000 16384; >= 6000 8192; >= 4000 4096; >= 2000 2048; else 1024.
//   CPU by RAM MB:  >= 32000 16384; >= 16000 8192; >= 8000 4096; else 2048.
std::uint32_t gpu_context_ceiling(std::uint64_t gpu_vram_mb);
std::uint32_t ram_context_ceiling(std::uint64_t total_ram_mb);

// True when the hardware shows GPU memory (a gpu_vram_mb value other than 0).
bool gpu_proven(const hardware::HardwareInfo& hardware);

// The name rule of context windows, on two texts as given (neither trimmed; ASCII letters compared
// without case): equal, or `installed` begins with `requested`, or `requested` begins with the part
// of `installed` before its first ":" (all of it without one).
bool context_name_matches(std::string_view installed, std::string_view requested);

// The window of the first model (in list order) that matches the name trimmed of white space; none
// when no model matches or the first match's window is 0.
std::optional<std::uint32_t> model_context_window(const std::vector<ModelCapability>& models, std::string_view name);

// The model of a plan, first rule that gives one: the input model trimmed (when not empty); none for
// a remote opaque endpoint; the hardware's recommended model trimmed; the first snapshot model that
// can chat and is not a thinking model; none.
std::optional<std::string> choose_model(const CapabilitySnapshot& snapshot, const PlanInput& input);

// The recommended number of concurrent generations: a handshake's max_concurrent (not 0) capped at 8;
// else with proven GPU on local inference 1 up to 4096 MB of VRAM, 2 up to 8192, 3 above; else 1 for
// remote inference and 2 for local.
std::uint32_t recommended_engine_slots(const CapabilitySnapshot& snapshot);
// The same from the hardware alone: the tiers by VRAM on local inference, else 1 remote and 2 local.
std::uint32_t engine_slots_for_hardware(const hardware::HardwareInfo& hw);

// The plan identity: the first 24 lower-case hexadecimal characters of SHA-256 over, with nothing
// between them: "resource-plan-v1", the endpoint fingerprint, the endpoint kind's debug name, the
// role's wire name, the model (nothing when none), its digest (nothing when none), the preference's
// debug name, the admitted context as 4 little-endian bytes (0 when none), the target's debug name,
// and "true" or "false" for strict.
std::string plan_identity(std::string_view endpoint_fingerprint, EndpointKind kind, WorkloadRole role,
                          std::string_view model, std::string_view digest, ExecutionPreference preference,
                          std::optional<std::uint32_t> admitted_context_tokens, TargetKind target, bool strict);

// The plan for one request (see the comments above for its parts). Expires 60 s after it was built,
// never after the snapshot. Its times (and its evidence's) are read from `clock`.
ExecutionPlan build_execution_plan(const CapabilitySnapshot& snapshot, const PlanInput& input,
                                   const remote_handshake::Clock& clock);

// The verdict on a plan (of the input only the preference is read): refused with the first of
// MODEL_REQUIRED (no model), FULL_TARGET_RESIDENCY_NOT_PROVEN (local, GpuOnly, target not GPU) and
// REMOTE_CAPABILITY_UNPROVEN (remote opaque under a strict preference; a handshake without the
// evidence of the target); options {"num_ctx": admitted (when any), "num_gpu": 0 for CPU, -1 for GPU
// (none for UNKNOWN)}, built for refused plans too; queue-wait budget 30000 ms; the plan unchanged.
AdmissionDecision admission_decision(ExecutionPlan plan, const PlanInput& input);

}  // namespace resource_plan
