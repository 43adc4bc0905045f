// POST /runtime/admit and POST /runtime/residents: admission asked without generating, and the set of
// models the engine keeps loaded.

#include <utility>

#include "common/text.hpp"
#include "http/json_body.hpp"
#include "ollama/client.hpp"
#include "ollama/stream.hpp"
#include "resource_planning/admission.hpp"
#include "routes/runtime.hpp"
#include "path_validation/field_checks.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/json/record.hpp"

namespace routes::runtime {

namespace asio = boost::asio;
using resource_plan::WorkloadRole;
using wire_types::JsonArray;
using wire_types::JsonValue;

namespace {

// The residency as the admit reply spells it: the class name upper-cased, no underscore.
std::string residency_text(admission::ResidentClass residency) {
  // A residency class name such as "full_gpu" becomes "FULLGPU".
  return text::ascii_upper(admission::class_name(residency));
}

api_error::ApiError refusal_error(const admission::AdmissionError& refusal) {
  // The HTTP status comes from the refusal itself, which is what lets one refusal be a 503 and
  // another a 409.
  return api_error::ApiError{static_cast<std::uint16_t>(admission::refusal_status(refusal)), refusal.code,
                             refusal.message, std::nullopt};
}

ollama::stream::WarmupTarget warmup_target(WorkloadRole role) {
  // Embedding roles are warmed through the embedding target, and every other role through
  // generation.
  return resource_plan::is_embedding_role(role) ? ollama::stream::WarmupTarget::Embedding
                                                : ollama::stream::WarmupTarget::Generate;
}

JsonValue string_array(std::vector<std::string> items) {
  JsonArray out;
  out.reserve(items.size());
  for (auto& item : items) out.emplace_back(std::move(item));
  return JsonValue(std::move(out));
}

// The names of the loaded models (GET /api/ps with the shared client); none when the call fails, the
// status is not 2xx or the body is not JSON.
asio::awaitable<std::optional<std::vector<std::string>>> loaded_model_names(const ::ollama::client::Endpoints& endpoints) {
  // The endpoint is read again on each call, so a changed engine URL is picked up.
  const std::string base = co_await endpoints.get_ollama_url();
  auto body = co_await ollama::client::get_success_body(endpoints.http_client(),
                                                        ollama::client::api_url(base, "/api/ps"));
  // A failed call, a non-2xx status or a body that does not decode all give nullopt, which the
  // caller treats as nothing to unload.
  if (!body) co_return std::nullopt;
  auto value = wire_types::decode_document<JsonValue>(*body);
  if (!value) co_return std::nullopt;
  std::vector<std::string> names;
  for (auto& entry : admission::parse_resident_entries(*value)) names.push_back(std::move(entry.name));
  co_return names;
}

}  // namespace

asio::awaitable<http::Response> admit(RuntimeServices services, wire_types::AdmitRequest request) {
  // Validation and role parsing both happen before admission, so a bad request never reaches the
  // limiter.
  if (auto valid = path_validation::validate_model_name(request.model); !valid) {
    co_return api_error::ApiError(api_error::code::validation_failed, valid.error()).into_response();
  }
  auto role = parse_workload_role(request.role);
  if (!role) co_return role.error().into_response();

  admission::AdmissionInput input;
  input.model = std::move(request.model);
  input.role = role.value();
  input.preference = admission::parse_execution_preference(request.execution_preference);
  input.requested_num_ctx = request.num_ctx;
  input.maximum_proven_context_tokens = request.maximum_proven_context_tokens;
  input.options = std::move(request.options);
  input.plan_id = std::move(request.plan_id);
  auto admitted = co_await admission::admit(services.planning, services.limiter, std::move(input));
  // A refusal returns immediately, so the reply body below always has "admitted" set to true.
  if (!admitted) co_return refusal_error(admitted.error()).into_response();

  const admission::RuntimeAdmission& a = admitted.value();
  JsonValue reply = JsonValue::object();
  reply.set("admitted", true);
  reply.set("downgraded_to_cpu", a.downgraded_to_cpu);
  reply.set("keep_alive", a.keep_alive);
  // A missing context is sent as JSON null rather than being left out.
  reply.set("num_ctx", a.num_ctx ? JsonValue(*a.num_ctx) : JsonValue(nullptr));
  reply.set("options", a.options);
  reply.set("remote_opaque", a.remote_opaque);
  reply.set("residency", residency_text(a.residency));
  // Opacity takes precedence over the GPU flag, so a remote opaque admission is always "UNKNOWN".
  reply.set("target", a.remote_opaque ? "UNKNOWN" : (a.gpu_target ? "GPU" : "CPU"));
  co_return http::json_reply(reply);
}

void record_warm_outcome(std::vector<std::string>& warmed, std::vector<std::string>& unloaded, const std::string& model,
                         const JsonValue& keep_alive) {
  (resource_plan::keep_alive_is_zero(keep_alive) ? unloaded : warmed).push_back(model);
}

asio::awaitable<http::Response> residents(RuntimeServices services, wire_types::ResidentsRequest request) {
  // The limit is checked before anything is unloaded or admitted, so an oversized request has no
  // effect.
  if (request.desired.size() > kMaxResidents) {
    co_return api_error::ApiError(api_error::code::too_many_residents, "desired resident set exceeds maximum of 8")
        .into_response();
  }
  const admission::ExecutionPreference preference = admission::parse_execution_preference(request.execution_preference);
  std::vector<std::string> warmed;
  std::vector<std::string> unloaded;
  JsonArray errors;
  // Warmup failures carry the warmup_failed code; validation errors pushed elsewhere in this
  // function have no "code" field.
  auto warmup_failed = [&](const std::string& model, const ollama::CallError& error) {
    errors.push_back(
        JsonValue::object({{"code", api_error::code::warmup_failed.text}, {"error", error.text()}, {"model", model}}));
  };

  if (request.unload_others.value_or(false)) {
    const ::ollama::client::Endpoints& endpoints = services.planning.endpoints();
    // If the loaded list cannot be read, the unload step is skipped silently.
    if (auto listed = co_await loaded_model_names(endpoints)) {
      for (const std::string& name : *listed) {
        const std::string lower = text::ascii_lower(name);
        bool keep = false;
        // This is a prefix match: the desired entry "llama3" keeps a loaded "Llama3:8b". The
        // entries are not validated yet at this point, so an invalid name can still protect a
        // loaded model.
        for (const auto& entry : request.desired) keep = keep || lower.starts_with(text::ascii_lower(entry.model));
        if (keep) continue;
        // A zero keep-alive asks the engine to unload the model; a failure simply leaves the name
        // out of "unloaded".
        auto done = co_await ollama::stream::warm_model(endpoints, ollama::stream::WarmupTarget::Generate, name,
                                                        JsonValue(0), std::nullopt, std::nullopt);
        if (done) unloaded.push_back(name);
      }
    }
  }

  for (auto& entry : request.desired) {
    if (auto valid = path_validation::validate_model_name(entry.model); !valid) {
      errors.push_back(JsonValue::object({{"error", valid.error()}, {"model", entry.model}}));
      continue;
    }
    WorkloadRole role = WorkloadRole::Chat;
    if (entry.role) {
      auto parsed = parse_workload_role(entry.role);
      // An unrecognised role text is not reported here; the entry falls back to the Warmup role.
      role = parsed ? parsed.value() : WorkloadRole::Warmup;
    }
    // An unload goes to the engine without admission; anything else is admitted first.
    JsonValue keep_alive(0);
    std::optional<std::uint32_t> context = entry.num_ctx;
    std::optional<JsonValue> options;
    // A missing keep-alive counts as non-zero, so the entry is admitted; only an explicit zero
    // skips admission and is sent with keep-alive 0.
    if (!entry.keep_alive || !resource_plan::keep_alive_is_zero(*entry.keep_alive)) {
      admission::AdmissionInput input;
      input.model = entry.model;
      input.role = role;
      input.preference = preference;
      input.requested_num_ctx = entry.num_ctx;
      input.plan_id = entry.plan_id;
      auto admitted = co_await admission::admit(services.planning, services.limiter, std::move(input));
      if (!admitted) {
        const admission::AdmissionError& refusal = admitted.error();
        errors.push_back(JsonValue::object({{"code", refusal.code}, {"error", refusal.message}, {"model", entry.model}}));
        // A refused entry is skipped, and the remaining entries are still processed.
        continue;
      }
      keep_alive = resource_plan::resolve_keep_alive(role, entry.keep_alive, admitted->keep_alive);
      // The admitted context replaces the entry's own value only when admission returns one.
      if (admitted->num_ctx) context = admitted->num_ctx;
      options = std::move(admitted->options);
    }
    auto done = co_await ollama::stream::warm_model(services.planning.endpoints(), warmup_target(role), entry.model,
                                                    keep_alive, context, std::move(options));
    if (done) {
      record_warm_outcome(warmed, unloaded, entry.model, keep_alive);
    } else {
      warmup_failed(entry.model, done.error());
    }
  }

  // Failures in the unload-others step never reach `errors`, so they cannot make "ok" false.
  const bool ok = errors.empty();
  JsonValue reply = JsonValue::object();
  reply.set("errors", JsonValue(std::move(errors)));
  reply.set("ok", ok);
  reply.set("unloaded", string_array(std::move(unloaded)));
  reply.set("warmed", string_array(std::move(warmed)));
  co_return http::json_reply(reply);
}

}  // namespace routes::runtime
