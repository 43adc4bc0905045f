#include "routes/rag_embed.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "embeddings/embed_service.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "ollama/embed.hpp"
#include "resource_planning/resource_plan.hpp"
#include "path_validation/field_checks.hpp"
#include "server_core/api_error.hpp"

namespace routes::rag {

namespace {

using api_error::ApiError;

ApiError embed_error(std::uint16_t status, std::string_view code, std::string message) {
  return ApiError{status, code, std::move(message), std::nullopt};
}

// The copy of the key's vector in the cache, if any (the lookup counts a hit or a miss).
std::optional<std::vector<float>> cached(RagRouteState& state, std::string_view key) {
  auto cache = state.lock_query_cache();
  return query_cache_lookup(*cache, key);
}

// The route failure of the engine call: a failure answer as its status, the others with the client's
// or the reader's text.
ApiError call_error(const ::ollama::embed::EmbedFailure& failure) {
  using Kind = ::ollama::embed::EmbedFailure::Kind;
  switch (failure.kind) {
    case Kind::NotSent: return embed_error(500, api_error::code::embed_failed, failure.text);
    case Kind::Answer:
      return embed_error(502, api_error::code::embed_failed,
                         "Ollama /api/embed HTTP " + ::ollama::client::status_with_reason(failure.status));
    case Kind::Unreadable:
    // Not asked for by this call.
    case Kind::Count:
    case Kind::Dimensions:
    case Kind::TimedOut: break;
  }
  return embed_error(500, api_error::code::embed_parse_failed, failure.text);
}

// The leader's engine call: the gate and the engine permit (held until this returns), then one POST
// of {"input","keep_alive","model"} to the endpoint's /api/embed (ollama/embed.hpp; the body of a
// failure answer is not read).
asio::awaitable<QueryVector> call_engine(const RagServices& s, const std::string& model, std::string_view query,
                                         const std::string& endpoint) {
  // The interactive class, never cancelled.
  const embed_traffic::NeverCancelled never;
  auto admitted = co_await s.embed_gate.acquire(embed_traffic::EmbedTrafficClass::InteractiveQuery, never);
  if (!admitted) {
    co_return corvanti::err(
        embed_error(429, api_error::code::embed_busy, std::string(embed_traffic::display_name(admitted.error()))));
  }
  const embed_traffic::EmbedTrafficGuard guard = std::move(admitted).value();

  wire_types::JsonValue body =
      ::ollama::embed::request_body(model, wire_types::JsonValue(std::string(query)),
                                    resource_plan::keep_alive_for_role(resource_plan::WorkloadRole::Embed));
  ::ollama::embed::EmbedRules rules;
  rules.read_failure_body = false;
  auto vectors = co_await ::ollama::embed::call(s.endpoints.http_client(), ::ollama::client::api_url(endpoint, "/api/embed"),
                                                std::move(body), rules);
  if (!vectors) co_return corvanti::err(call_error(vectors.error()));
  if (vectors->empty() || vectors->front().empty()) {
    co_return corvanti::err(embed_error(500, api_error::code::embed_empty, "Ollama returned empty embedding"));
  }
  std::vector<float>& first = vectors->front();
  if (first.size() > kMaxQueryDimensions) {
    co_return corvanti::err(embed_error(
        400, api_error::code::embed_dimension_too_large,
        fmt::format("query embedding has {} dimensions, maximum is {}", first.size(), kMaxQueryDimensions)));
  }
  co_return std::move(first);
}

}  // namespace

asio::awaitable<QueryVector> embed_query(const RagServices& s, std::optional<std::string> model,
                                         std::string_view workspace_id, std::string_view query,
                                         std::string_view identity_text, std::string endpoint) {
  if (query.size() > kMaxQueryBytes) {
    co_return corvanti::err(
        embed_error(400, api_error::code::query_too_large, fmt::format("query exceeds {} bytes", kMaxQueryBytes)));
  }
  const std::string chosen = model ? std::move(*model) : std::string(kDefaultQueryModel);
  if (auto valid = path_validation::validate_model_name(chosen); !valid) {
    co_return corvanti::err(ApiError(api_error::code::validation_failed, std::move(valid).error()));
  }
  std::string key = query_key(workspace_id, query, chosen, identity_text, endpoint);
  if (auto hit = cached(s.state, key)) co_return std::move(*hit);

  std::shared_ptr<FlightSlot> slot;
  bool leader = false;
  {
    QueryEmbeddingFlights& flights = s.state.flights();
    std::lock_guard lock(flights.mutex);
    auto [it, inserted] = flights.slots.try_emplace(key);
    if (inserted) it->second = std::make_shared<FlightSlot>();
    slot = it->second;
    leader = inserted;
  }

  if (!leader) {
    const bool signalled = co_await slot->wait(s.state.flight_wait());
    if (!signalled) {
      co_return corvanti::err(embed_error(504, api_error::code::embed_singleflight_timeout,
                                          "timed out waiting for in-flight query embedding"));
    }
    if (auto hit = cached(s.state, key)) co_return std::move(*hit);
    co_return corvanti::err(
        embed_error(500, api_error::code::embed_singleflight_failed, "query embedding was not produced"));
  }

  // Released however the leader ends: its registration goes and its waiters wake.
  const QueryEmbeddingFlightGuard guard(s.state, key, std::move(slot));
  const std::uint64_t generation = s.state.query_cache_generation();
  QueryVector result = co_await call_engine(s, chosen, text::trim(query), endpoint);
  // The gate slot and the engine permit are back by now. A vector computed across an invalidation is
  // the caller's, but not the cache's.
  if (result) {
    s.state.insert_if_current(generation, std::move(key), std::make_shared<const std::vector<float>>(result.value()));
  }
  co_return result;
}

}  // namespace routes::rag
