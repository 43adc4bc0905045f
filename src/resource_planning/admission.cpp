#include "resource_planning/admission.hpp"

#include "common/text.hpp"

namespace admission {

using wire_types::JsonObject;
using wire_types::JsonValue;

ExecutionPreference parse_execution_preference(const std::optional<std::string>& text) {
  if (!text) return ExecutionPreference::AutoStrict;
  const std::string t = text::ascii_upper(text::trim(*text));
  if (t == "CPU_ONLY") return ExecutionPreference::CpuOnly;
  if (t == "GPU_ONLY") return ExecutionPreference::GpuOnly;
  return ExecutionPreference::AutoStrict;
}

RuntimeAdmission provisional_admission(const AdmissionInput& input) {
  RuntimeAdmission admitted;
  admitted.options = input.options;
  admitted.keep_alive = resource_plan::keep_alive_for_role(input.role);
  return admitted;
}

boost::asio::awaitable<AdmissionResult> admit_for_model_with_plan(AdmissionInput input) {
  co_return provisional_admission(input);
}

JsonValue error_body(const AdmissionError& refusal) {
  JsonObject body;
  body.emplace("code", refusal.code);
  body.emplace("error", refusal.message);
  return JsonValue(std::move(body));
}

unsigned refusal_status(const AdmissionError& refusal) {
  return refusal.code == kTelemetryUnavailable ? 503 : 409;
}

}  // namespace admission
