#include "routes/model_selection.hpp"

#include "http/json_body.hpp"
#include "policy/policy_evaluation.hpp"
#include "policy/policy_report.hpp"
#include "routes/policy_admin.hpp"
#include "server_core/api_error.hpp"

namespace routes::model_selection {

using wire_types::JsonValue;

boost::asio::awaitable<http::Response> current_selection(policy_4gb::PolicyServices& policy,
                                                         policy_4gb::EvaluationSources sources,
                                                         wire_types::ModelSelectionConfig query) {
  const policy_4gb::PolicyMode mode = policy.state.mode();
  if (mode == policy_4gb::PolicyMode::Off) {
    co_return http::json_reply(
        JsonValue::object({{"enabled", false}, {"error", api_error::code::policy_off.text}, {"policy_mode", "off"}}),
        404);
  }
  auto config = policy_4gb::ModelSelectionConfig::normalized(query);
  const policy_4gb::ApplicabilityResult result = co_await policy_4gb::evaluate(sources, std::move(config), mode);
  JsonValue report = policy_4gb::decision_report(result, mode, policy.state, policy.dogfood);
  report.set("lifecycle_state", "disabled");
  report.set("lifecycle_session_id", JsonValue());
  co_return http::json_reply(report);
}

http::Router router(policy_4gb::PolicyServices& policy, policy_4gb::EvaluationSources sources) {
  http::Router group;
  group.get("/model-selection/current", http::with_query<wire_types::ModelSelectionConfig>(
                                            [&policy, sources](wire_types::ModelSelectionConfig query) {
                                              return current_selection(policy, sources, std::move(query));
                                            }));
  group.merge(admin_router(policy));
  return group;
}

}  // namespace routes::model_selection
