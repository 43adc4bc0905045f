#pragma once
// The runtime routes, all POST, reading only their JSON bodies (no header, no mutate guard, no
// workspace): POST /runtime/plan shows the whole resource planning of one request without admitting
// anything; POST /runtime/admit tells whether and how a model would be admitted now (resizing the
// engine concurrency limiter as every admission does); POST /runtime/residents brings the engine's
// loaded models to a desired set; POST /runtime/remote-handshake receives a remote host's signed
// capability statement.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "resource_planning/resource_plan.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "server_core/api_error.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/runtime.hpp"

namespace routes::runtime {

// What the runtime routes reach of the process: the capability snapshots and, through them, the
// accepted remote statements and planning's clock; the engine concurrency limiter, which admission
// resizes and the plan's shadow comparison reads.
struct RuntimeServices {
  resource_plan::CapabilitySnapshotCache& planning;
  concurrency_limiter::ConcurrencyLimiter& limiter;
};

// A role text of the runtime routes, trimmed and ASCII lower-cased: "chat"; "ghost", "fim",
// "complete"; "embed", "embedding"; "index"; "warmup". Not given reads as "chat"; anything else
// (blank included) is 400 "invalid_workload_role".
corvanti::Result<resource_plan::WorkloadRole, api_error::ApiError> parse_workload_role(const std::optional<std::string>& role);

// AUTHORITY_INVENTORY as a JSON array of {"decision", "owner", "side"} objects, in table order.
wire_types::JsonValue authority_inventory_rows();

// POST /runtime/plan: {"admission", "authority_inventory", "plan", "shadow", "shadow_metrics",
// "snapshot", "version"}; 400 "validation_failed" for a given model that fails the name check, 400
// "invalid_workload_role" for an unknown role (neither collects a snapshot or counts a comparison).
boost::asio::awaitable<http::Response> plan(RuntimeServices services, wire_types::PlanRequest request);

// POST /runtime/admit: 200 {"admitted": true, "downgraded_to_cpu", "keep_alive", "num_ctx" (null when
// none), "options", "remote_opaque", "residency" (FULLCPU, FULLGPU, HYBRID, UNKNOWN, NOTLOADED),
// "target" ("CPU", "GPU", "UNKNOWN" when remote opaque)}; 400 "validation_failed" (model name) and
// "invalid_workload_role" before admission; a refusal as 503 (RUNTIME_TELEMETRY_UNAVAILABLE) or 409
// with the admission's code and message.
boost::asio::awaitable<http::Response> admit(RuntimeServices services, wire_types::AdmitRequest request);

// The most entries POST /runtime/residents accepts.
inline constexpr std::size_t kMaxResidents = 8;

// Appends `model` to `unloaded` when the keep-alive asks for an immediate unload, else to `warmed`.
void record_warm_outcome(std::vector<std::string>& warmed, std::vector<std::string>& unloaded, const std::string& model,
                         const wire_types::JsonValue& keep_alive);

// POST /runtime/residents: 400 "too_many_residents" above 8 entries (nothing else happens); otherwise,
// when `unload_others`, every loaded model that no desired entry's name begins (ASCII case ignored) is
// unloaded; then each entry in order is unloaded (a zero keep-alive, without admission) or admitted and
// warmed. 200 {"errors", "ok", "unloaded", "warmed"}; failures of single entries are listed in
// "errors", failures of the unload step are dropped.
boost::asio::awaitable<http::Response> residents(RuntimeServices services, wire_types::ResidentsRequest request);

// POST /runtime/remote-handshake: {"endpoint_fingerprint", "expires_at_ms", "host_id", "model_count",
// "ok": true}, after which the capability snapshot is built afresh; 400 "remote_handshake_not_remote"
// when the configured engine endpoint is local (the statement is not read), 400
// "remote_handshake_rejected" with the verification's text otherwise.
boost::asio::awaitable<http::Response> remote_handshake(RuntimeServices services,
                                                        wire_types::RemoteHandshakeRequest request);

// The runtime route group.
http::Router router(RuntimeServices services);

}  // namespace routes::runtime
