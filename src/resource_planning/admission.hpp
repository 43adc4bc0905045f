#pragma once
// Admission of generation requests: before a chat, completion or warm-up request reaches the engine,
// admission decides whether the model may run now and how: on the CPU or on the GPU (never split),
// with which context size, which engine options pinned and which keep-alive; or it refuses with a
// machine code and a message when it cannot prove that the request will run the way it was asked.
//
// The procedure (one implementation behind `admit` and `admit_for_model_with_plan`), in order; the
// first refusal ends it:
//    1  the caller's options are checked (no engine call before this);
//    3  a given plan id (not blank) is confirmed against a plan rebuilt from the capability snapshot;
//  4-6  the endpoint is local, remote with an accepted capability statement, or remote and opaque;
//       the engine concurrency limiter is resized from what was found ("inference_hardware",
//       "remote_handshake", "remote_opaque"); a remote opaque endpoint ends here (no engine call);
// 7-13  the target (CPU or GPU) and the context ceiling;
//   14  the engine's loaded models (GET /api/ps); a failure only makes the telemetry unavailable;
// 15-19 the options are pinned (num_gpu 0 or -1), or the request is moved to the CPU when the model
//       is loaded elsewhere than the target, or refused under GPU_ONLY.
// Admission takes no lock of its own and logs nothing itself (the limiter logs its resizing).

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "hardware/hardware.hpp"
#include "resource_planning/resource_plan.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "wire_types/json/json_value.hpp"

namespace admission {

using resource_plan::ExecutionPreference;
using resource_plan::TargetKind;
using resource_plan::WorkloadRole;

using resource_plan::kQueueWaitBudgetMs;

// Absent, or any text other than these after trimming and ASCII upper-casing: AutoStrict;
// "CPU_ONLY": CpuOnly; "GPU_ONLY": GpuOnly. Never fails.
ExecutionPreference parse_execution_preference(const std::optional<std::string>& text);

// Where the engine holds a model, as admission observes or pins it.
enum class ResidentClass { FullCpu, FullGpu, Hybrid, Unknown, NotLoaded };
// "FullCpu", "FullGpu", "Hybrid", "Unknown", "NotLoaded".
std::string_view class_name(ResidentClass residency);

// One admission request. The model name has been validated by the caller.
struct AdmissionInput {
  std::string model;
  WorkloadRole role = WorkloadRole::Chat;
  ExecutionPreference preference = ExecutionPreference::AutoStrict;
  std::optional<std::uint32_t> requested_num_ctx;
  std::optional<std::uint32_t> maximum_proven_context_tokens;
  std::optional<wire_types::JsonValue> options;  // the caller's engine options, any JSON
  std::optional<std::string> plan_id;            // exactly as sent
};

// The fields that every generation request body (chat, completion, warm-up) carries for admission.
template <class Request>
concept GenerationRequest = requires(const Request& r) {
  { r.model } -> std::convertible_to<std::string>;
  { r.execution_preference } -> std::convertible_to<std::optional<std::string>>;
  { r.maximum_proven_context_tokens } -> std::convertible_to<std::optional<std::uint32_t>>;
  { r.plan_id } -> std::convertible_to<std::optional<std::string>>;
  { r.resource_plan_requested_num_ctx } -> std::convertible_to<std::optional<std::uint32_t>>;
};

// The admission input of a generation request: its model, execution preference, proven context and
// plan id as sent; as the requested context its "resource_plan_requested_num_ctx", else `context` (the
// context the route would send); the role and the options as the route decided them.
template <GenerationRequest Request>
AdmissionInput input_from_request(const Request& request, WorkloadRole role, std::optional<std::uint32_t> context,
                                  std::optional<wire_types::JsonValue> options) {
  AdmissionInput input;
  input.model = request.model;
  input.role = role;
  input.preference = parse_execution_preference(request.execution_preference);
  input.requested_num_ctx = request.resource_plan_requested_num_ctx ? request.resource_plan_requested_num_ctx : context;
  input.maximum_proven_context_tokens = request.maximum_proven_context_tokens;
  input.options = std::move(options);
  input.plan_id = request.plan_id;
  return input;
}

// An admitted request: what the route sends to the engine.
struct RuntimeAdmission {
  std::uint64_t queue_wait_budget_ms = kQueueWaitBudgetMs;  // the longest wait for a generation slot
  std::optional<std::uint32_t> num_ctx;  // the context size to send; none when admission set none
  // The engine options to send: never "cpuKvCache"; "num_gpu" 0 (CPU) or -1 (GPU) except after a
  // remote opaque admission; "num_ctx" only when a confirmed plan admitted a context.
  wire_types::JsonValue options = wire_types::JsonValue::object();
  wire_types::JsonValue keep_alive;  // the planned keep-alive (always present)
  bool gpu_target = false;           // the admitted target is the GPU
  bool downgraded_to_cpu = false;    // moved to the CPU: the model was loaded elsewhere than the target
  bool remote_opaque = false;        // remote endpoint without an accepted capability statement
  ResidentClass residency = ResidentClass::NotLoaded;
  friend bool operator==(const RuntimeAdmission&, const RuntimeAdmission&) = default;
};

// A refusal: a message and one of admission's fixed codes.
struct AdmissionError {
  std::string message;
  std::string code;
  friend bool operator==(const AdmissionError&, const AdmissionError&) = default;
};

using AdmissionResult = corvanti::Result<RuntimeAdmission, AdmissionError>;

// The admission of a generation request (POST /chat, /warmup, /complete). Plans are confirmed
// against `planning`'s snapshots, remote endpoints proven by its accepted statements; `limiter` is the
// engine concurrency limiter that steps 4-6 resize.
boost::asio::awaitable<AdmissionResult> admit_for_model_with_plan(resource_plan::CapabilitySnapshotCache& planning,
                                                                  concurrency_limiter::ConcurrencyLimiter& limiter,
                                                                  AdmissionInput input);
// The admission of the runtime routes (POST /runtime/admit, /runtime/residents): the same procedure.
boost::asio::awaitable<AdmissionResult> admit(resource_plan::CapabilitySnapshotCache& planning,
                                              concurrency_limiter::ConcurrencyLimiter& limiter, AdmissionInput input);

// {"code": code, "error": message}.
wire_types::JsonValue error_body(const AdmissionError& refusal);

// The reply status of a refusal: 503 for "RUNTIME_TELEMETRY_UNAVAILABLE", 409 for every other code.
unsigned refusal_status(const AdmissionError& refusal);

// The target of an admission: the confirmed plan's (CPU or GPU) when there is one; else the GPU under
// GPU_ONLY, or under AutoStrict with GPU evidence; else the CPU.
TargetKind admission_target(std::optional<TargetKind> plan_target, ExecutionPreference preference,
                            bool gpu_evidence);

// The context ceiling by hardware and model: the smaller of the model's window and the hardware's
// ceiling (GPU by VRAM, CPU by RAM), at least 512. The window is that of the first chat-capable
// installed model whose name matches `model` (resource_plan::context_name_matches); 32768 when none
// matches, its window is 0 or the listing fails.
// The listing is that of the engine endpoint of `endpoints`.
boost::asio::awaitable<std::uint32_t> hardware_fit_context_tokens(const ollama::client::Endpoints& endpoints,
                                                                  std::string model,
                                                                  const hardware::HardwareInfo& profile,
                                                                  TargetKind target);
// The same from a window already known (none: 32768).
std::uint32_t fit_context_tokens(std::optional<std::uint32_t> window, const hardware::HardwareInfo& profile,
                                 TargetKind target);

// ---- residency telemetry and option checks -------------------------------------------------------

// One loaded model of the engine (an element of GET /api/ps "models").
struct ResidentEntry {
  std::string name;                 // never empty
  std::int64_t size_vram = 0;       // bytes in GPU memory; 0 when the reply gives none
  std::optional<std::int64_t> size;  // total bytes, when the reply gives them
  friend bool operator==(const ResidentEntry&, const ResidentEntry&) = default;
};

// The member "num_gpu" of an options object: a JSON integer in the signed 64-bit range, or a text of
// decimal digits with at most one leading sign and nothing else; anything else reads as none.
std::optional<std::int64_t> read_num_gpu(const wire_types::JsonValue& options);

// Refuses options that ask for a split between CPU and GPU: "cpuKvCache" true unless num_gpu reads
// exactly 0; num_gpu above 0; num_gpu below -1 (all with "HYBRID_OFFLOAD_DETECTED"). No options, or
// options that are not an object, pass.
corvanti::Status<AdmissionError> check_engine_options(const std::optional<wire_types::JsonValue>& options);

// GET <base>/api/ps with a health client (under the address rules of `endpoints`): the reply's JSON
// value, or none on a transport failure, a status outside 2xx or a body that is not JSON (nothing
// logged, nothing retried).
boost::asio::awaitable<std::optional<wire_types::JsonValue>> fetch_residency(const ollama::client::Endpoints& endpoints,
                                                                             std::string base_url);

// The loaded models of an /api/ps reply, in reply order: each element's "name" (else its "model")
// when that is a non-empty text; "size_vram" and "size" when they are JSON integers in 64 bits.
std::vector<ResidentEntry> parse_resident_entries(const wire_types::JsonValue& reply);

// The first entry whose name (trimmed, ASCII lower-cased, like the model) equals the model, or
// shares its part before the first ":" while one of the two texts begins with the other.
std::optional<ResidentEntry> find_resident(std::string_view model, const std::vector<ResidentEntry>& entries);

// FullCpu without GPU bytes; FullGpu when the size is known and at most 1 byte is outside GPU
// memory, Hybrid otherwise; without a size, FullGpu for a GPU target and Hybrid for a CPU target.
ResidentClass classify_resident(const ResidentEntry& entry, TargetKind target);

// The options object (an empty one unless `options` is an object) with "num_gpu" -1 (gpu) or 0 and
// without "cpuKvCache" and "num_ctx".
wire_types::JsonValue pin_options(const wire_types::JsonValue& options, bool gpu);
// The caller's options object without "num_gpu", "cpuKvCache" and "num_ctx", then the plan's
// "num_gpu" and "num_ctx" when it has them.
wire_types::JsonValue merge_plan_options(const std::optional<wire_types::JsonValue>& caller,
                                         const wire_types::JsonValue& plan);
// The caller's options object without "num_gpu", "cpuKvCache" and "num_ctx" (the plan adds nothing).
wire_types::JsonValue opaque_options(const std::optional<wire_types::JsonValue>& caller,
                                     const wire_types::JsonValue& plan);

// What the last step of an admission knows.
struct ResidencyInput {
  std::optional<ResidentEntry> entry;     // the model's entry among the loaded models
  bool telemetry_available = false;       // the loaded models could be read
  std::optional<std::uint32_t> requested_context;
  std::uint32_t ceiling = 0;
  wire_types::JsonValue base_options = wire_types::JsonValue::object();
  bool gpu_evidence = false;              // GPU memory seen, or a confirmed plan for the GPU
  ExecutionPreference preference = ExecutionPreference::AutoStrict;
  std::optional<TargetKind> plan_target;  // CPU or GPU of a confirmed plan
};

// What it decides.
struct PinnedResidency {
  std::optional<std::uint32_t> num_ctx;
  wire_types::JsonValue options;
  bool gpu_target = false;
  bool downgraded_to_cpu = false;
  ResidentClass residency = ResidentClass::NotLoaded;
  friend bool operator==(const PinnedResidency&, const PinnedResidency&) = default;
};

// Pins the options for the target, moves the request to the CPU when the model sits elsewhere, or
// refuses (GPU_ONLY without GPU evidence, without telemetry, or with the model loaded split or on the
// CPU).
corvanti::Result<PinnedResidency, AdmissionError> enforce_residency(const ResidencyInput& input);

}  // namespace admission
