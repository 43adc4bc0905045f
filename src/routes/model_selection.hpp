#pragma once
// The route group of the four-gigabyte policy. GET /model-selection/current: which model selection the
// policy would make for the editor's own model settings, sent as the query string (four optional model
// names and six optional flags; booleans exactly "true" or "false", a key given twice refused, other
// keys ignored). The query is decoded first (400 in plain text when it does not decode, whatever the
// mode). With the mode off the answer is 404 {"enabled":false,"error":"policy_off","policy_mode":"off"}
// and nothing is evaluated; in shadow mode every request runs a whole evaluation of its own (hardware
// profile, engine probe and, when the engine answers, its model listing) and answers 200 with the
// decision report, "lifecycle_state" "disabled" and "lifecycle_session_id" null. Failures inside the
// evaluation are blocking factors of the report, never an error status. The route replaces no policy
// record and writes no log line of its own. The group's routes under /policy-4gb/ are those of
// routes/policy_admin.hpp.

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "policy/policy_evaluation.hpp"
#include "policy/policy_services.hpp"
#include "wire_types/queries.hpp"

namespace routes::model_selection {

// GET /model-selection/current with its decoded query; the evaluation reads `sources`.
boost::asio::awaitable<http::Response> current_selection(policy_4gb::PolicyServices& policy,
                                                         policy_4gb::EvaluationSources sources,
                                                         wire_types::ModelSelectionConfig query);

// The policy's routes; `policy` and what `sources` refer to must outlive the router.
http::Router router(policy_4gb::PolicyServices& policy, policy_4gb::EvaluationSources sources);

}  // namespace routes::model_selection
