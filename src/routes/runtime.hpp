#pragma once
// The runtime routes, all POST, reading only their JSON bodies (no header, no mutate guard, no
// workspace): POST /runtime/plan shows the whole resource planning of one request without admitting
// anything; POST /runtime/remote-handshake receives a remote host's signed capability statement.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/result.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "resource_planning/resource_plan.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/runtime.hpp"

namespace routes::runtime {

// A role text of the runtime routes, trimmed and ASCII lower-cased: "chat"; "ghost", "fim",
// "complete"; "embed", "embedding"; "index"; "warmup". Not given reads as "chat"; anything else
// (blank included) is 400 "invalid_workload_role".
corvanti::Result<resource_plan::WorkloadRole, api_error::ApiError> parse_workload_role(const std::optional<std::string>& role);

// AUTHORITY_INVENTORY as a JSON array of {"decision", "owner", "side"} objects, in table order.
wire_types::JsonValue authority_inventory_rows();

// POST /runtime/plan: {"admission", "authority_inventory", "plan", "shadow", "shadow_metrics",
// "snapshot", "version"}; 400 "validation_failed" for a given model that fails the name check, 400
// "invalid_workload_role" for an unknown role (neither collects a snapshot or counts a comparison).
boost::asio::awaitable<http::Response> plan(wire_types::PlanRequest request);

// POST /runtime/remote-handshake: {"endpoint_fingerprint", "expires_at_ms", "host_id", "model_count",
// "ok": true}, after which the capability snapshot is built afresh; 400 "remote_handshake_not_remote"
// when the configured engine endpoint is local (the statement is not read), 400
// "remote_handshake_rejected" with the verification's text otherwise.
boost::asio::awaitable<http::Response> remote_handshake(wire_types::RemoteHandshakeRequest request);

// The runtime route group.
http::Router router();

}  // namespace routes::runtime
