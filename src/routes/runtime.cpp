/*
 * Handles the POST /runtime/plan and POST /runtime/remote-handshake routes and registers all four
 * runtime routes. A plan request is validated, then a capability snapshot is collected from the
 * shared cache. The plan is built from that snapshot, compared against the shadow decision and
 * turned into an admission decision, and the reply carries every stage together with shadow
 * metrics and the authority table. A handshake is accepted only for a remote endpoint, and
 * acceptance clears the snapshot cache so later plans see the new statement. The admit and
 * residents routes registered here are handled elsewhere.
 */
#include "routes/runtime.hpp"

#include <utility>

#include "http/json_body.hpp"
#include "ollama/client.hpp"
#include "resource_planning/admission.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "resource_planning/resource_plan_shadow.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "path_validation/field_checks.hpp"
#include "server_core/api_error.hpp"

namespace routes::runtime {

namespace asio = boost::asio;
using resource_plan::WorkloadRole;
using wire_types::JsonArray;
using wire_types::JsonValue;

// A role that is given but unrecognised is an error here, unlike an absent one.
corvanti::Result<WorkloadRole, api_error::ApiError> parse_workload_role(const std::optional<std::string>& role) {
  if (!role) return WorkloadRole::Chat;
  if (auto named = resource_plan::workload_role_from_text(*role)) return *named;
  return corvanti::err(
      api_error::ApiError(api_error::code::invalid_workload_role, "role must be chat, ghost, embed, index, or warmup"));
}

JsonValue authority_inventory_rows() {
  JsonArray rows;
  rows.reserve(resource_plan::AUTHORITY_INVENTORY.size());
  // Rows keep the order of AUTHORITY_INVENTORY.
  for (const auto& row : resource_plan::AUTHORITY_INVENTORY) {
    rows.push_back(JsonValue::object({{"decision", row.decision}, {"owner", row.owner}, {"side", row.side}}));
  }
  return JsonValue(std::move(rows));
}

asio::awaitable<http::Response> plan(RuntimeServices services, wire_types::PlanRequest request) {
  // Validation of the name and the role comes before the snapshot is collected, so a bad request
  // never triggers a collection.
  if (request.model) {
    auto valid = path_validation::validate_model_name(*request.model);
    if (!valid) co_return api_error::ApiError(api_error::code::validation_failed, valid.error()).into_response();
  }
  auto role = parse_workload_role(request.role);
  if (!role) co_return role.error().into_response();

  const resource_plan::SnapshotPtr snapshot =
      co_await services.planning.collect(request.force_refresh.value_or(false));

  resource_plan::PlanInput input;
  input.model = std::move(request.model);
  input.requested_context_tokens = request.num_ctx;
  // Without a value, planning is strict.
  input.strict = request.strict.value_or(true);
  input.preference = admission::parse_execution_preference(request.execution_preference);
  input.role = role.value();

  resource_plan::ExecutionPlan built = resource_plan::build_execution_plan(*snapshot, input, services.planning.clock());
  // The comparison reads `built`, so it has to happen before `built` is moved into the admission
  // decision on the next line.
  const resource_plan::DecisionComparison shadow =
      resource_plan::compare_decisions(*snapshot, input, built, services.limiter);
  const resource_plan::AdmissionDecision decision = resource_plan::admission_decision(std::move(built), input);
  const resource_plan::ShadowMetrics metrics = resource_plan::shadow_metrics();

  JsonValue reply = JsonValue::object();
  reply.set("version", std::string(resource_plan::kPlanVersion));
  reply.set("snapshot", resource_plan::snapshot_to_value(*snapshot));
  reply.set("plan", resource_plan::plan_to_value(decision.plan));
  reply.set("admission", resource_plan::decision_to_value(decision));
  reply.set("shadow", resource_plan::comparison_to_value(shadow));
  reply.set("shadow_metrics",
            JsonValue::object({{"comparisons", metrics.comparisons}, {"mismatches", metrics.mismatches}}));
  reply.set("authority_inventory", authority_inventory_rows());
  co_return http::json_reply(reply);
}

asio::awaitable<http::Response> remote_handshake(RuntimeServices services, wire_types::RemoteHandshakeRequest request) {
  // Only the endpoint kind is checked before verification; the statement itself is not read for a
  // local endpoint.
  const std::string endpoint = co_await services.planning.endpoints().get_ollama_url();
  if (!ollama::client::is_remote_url(endpoint)) {
    co_return api_error::ApiError(api_error::code::remote_handshake_not_remote,
                                  "remote capability handshakes require a remote Ollama endpoint")
        .into_response();
  }
  auto accepted = services.planning.handshakes().verify_and_store(request, endpoint);
  if (!accepted) {
    co_return api_error::ApiError(api_error::code::remote_handshake_rejected, std::move(accepted).error())
        .into_response();
  }
  // The cache is cleared only after the statement has been stored, so the next snapshot is built
  // with it.
  services.planning.clear();

  const ::remote_handshake::HandshakeAcceptance& a = accepted.value();
  const JsonValue reply = JsonValue::object({{"endpoint_fingerprint", a.endpoint_fingerprint},
                                             {"expires_at_ms", a.expires_at_ms},
                                             {"host_id", a.host_id},
                                             {"model_count", a.model_count},
                                             {"ok", true}});
  co_return http::json_reply(reply);
}

// Each handler captures a copy of `services`; those copies hold references, so the cache and
// limiter must outlive the router.
http::Router router(RuntimeServices services) {
  http::Router group;
  group.post("/runtime/plan", http::with_json_body<wire_types::PlanRequest>(
                                  [services](wire_types::PlanRequest request) { return plan(services, std::move(request)); }));
  group.post("/runtime/admit", http::with_json_body<wire_types::AdmitRequest>([services](wire_types::AdmitRequest request) {
               return admit(services, std::move(request));
             }));
  group.post("/runtime/residents",
             http::with_json_body<wire_types::ResidentsRequest>([services](wire_types::ResidentsRequest request) {
               return residents(services, std::move(request));
             }));
  group.post("/runtime/remote-handshake",
             http::with_json_body<wire_types::RemoteHandshakeRequest>([services](wire_types::RemoteHandshakeRequest request) {
               return remote_handshake(services, std::move(request));
             }));
  return group;
}

}  // namespace routes::runtime
