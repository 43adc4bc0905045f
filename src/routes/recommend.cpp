/*
 * Serves GET /recommend-models by reading the engine endpoint, listing the models installed there
 * and passing that list to recommend_models, which needs no engine call. A listing failure becomes
 * an API error reply instead of a recommendation. When the list is non-empty, the reason is logged
 * and the chosen names go to the shadow planner for comparison, after the choice is made and
 * before the JSON reply is built.
 */
#include "routes/recommend.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "shadow/shadow_planner.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"
#include "server_core/api_error.hpp"

namespace routes::recommend {

namespace {

const std::shared_ptr<spdlog::logger>& recommend_log() {
  static const auto logger = logging::get("routes::recommend");
  return logger;
}

}  // namespace

boost::asio::awaitable<http::Response> recommend(const ::ollama::client::Endpoints& endpoints,
                                                wire_types::RecommendQuery query,
                                                shadow_budget::ShadowBudgetMode shadow_mode) {
  // One reading of the endpoint decides both whether it is remote and where the models are listed.
  std::string base = co_await endpoints.get_ollama_url();
  // This must run before the next line, because `base` is moved into the listing call there.
  const bool remote = ollama::client::is_remote_url(base);
  auto listing = co_await ollama::capabilities::list_models_at(endpoints, std::move(base), true);
  // Nothing is recommended when the listing fails; the error text is carried into the reply
  // message.
  if (!listing) {
    co_return api_error::ApiError{api_error::code::recommend_models_failed,
                                  "Failed to list models: " + listing.error().message, std::nullopt}
        .into_response();
  }
  const std::vector<ollama::capabilities::InstalledModel>& installed = listing.value();
  RoleModelMap map = recommend_models(query, remote, installed);
  // An empty list still gets a reply ("No models installed"), but it is neither logged nor
  // compared.
  if (!installed.empty()) {
    recommend_log()->info("[recommend-models] {}", text::loggable(map.reason));
    shadow_planner::compare_installed(shadow_mode, "recommend-models", shadow_vram_mb(query, remote), map.embed,
                                      map.fim, map.chat, map.agent, installed);
  }
  co_return http::json_reply(map);
}

http::Router router(RecommendServices services) {
  http::Router group;
  auto handler = [services](wire_types::RecommendQuery query) {
    return recommend(services.endpoints, std::move(query), services.shadow_mode);
  };
  // The query string is parsed into RecommendQuery before the handler runs, so `recommend` only
  // sees a decoded query.
  group.get("/recommend-models", http::with_query<wire_types::RecommendQuery>(std::move(handler)));
  return group;
}

}  // namespace routes::recommend
