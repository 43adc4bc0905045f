#pragma once
// Admission of generation requests: before a chat, completion or warm-up request reaches the engine,
// admission decides whether the model may run now and how (context size, engine options to pin,
// keep-alive, queue-wait budget), or refuses with a machine code and a message.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "resource_planning/resource_plan.hpp"
#include "wire_types/json/json_value.hpp"

namespace admission {

using resource_plan::ExecutionPreference;
using resource_plan::WorkloadRole;

// The refusal code that the routes answer with 503 (every other code: 409).
inline constexpr std::string_view kTelemetryUnavailable = "RUNTIME_TELEMETRY_UNAVAILABLE";

// Absent, or any text other than these after trimming and ASCII upper-casing: AutoStrict;
// "CPU_ONLY": CpuOnly; "GPU_ONLY": GpuOnly. Never fails.
ExecutionPreference parse_execution_preference(const std::optional<std::string>& text);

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
  // The longest wait for a generation slot; none (or 0) means the slot wait's default.
  std::optional<std::uint64_t> queue_wait_budget_ms;
  std::optional<std::uint32_t> num_ctx;          // the admitted context size, when admission pins one
  std::optional<wire_types::JsonValue> options;  // sent in place of the request's options
  wire_types::JsonValue keep_alive;              // the planned keep-alive (always present)
  bool downgraded_to_cpu = false;                // the request was moved to the CPU (FULL_CPU)
};

// A refusal: a message and one of admission's fixed codes.
struct AdmissionError {
  std::string message;
  std::string code;
};

using AdmissionResult = corvanti::Result<RuntimeAdmission, AdmissionError>;

// The admission of a generation request (POST /chat, /warmup, /complete).
boost::asio::awaitable<AdmissionResult> admit_for_model_with_plan(AdmissionInput input);

// {"code": code, "error": message}.
wire_types::JsonValue error_body(const AdmissionError& refusal);

// The reply status of a refusal: 503 for "RUNTIME_TELEMETRY_UNAVAILABLE", 409 for every other code.
unsigned refusal_status(const AdmissionError& refusal);

// PROVISIONAL: the decision used until the admission procedure (snapshot, plan confirmation,
// residency, limiter sizing) is built. It admits every request with no queue-wait budget (the slot
// wait's 30-second default), no admitted context, the caller's options unchanged and the role's
// default keep-alive. `admit_for_model_with_plan` calls only this; the admission procedure replaces
// both the call and this function.
RuntimeAdmission provisional_admission(const AdmissionInput& input);

}  // namespace admission
