#include "routes/ollama.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"
#include "routes/ollama_endpoint.hpp"
#include "routes/ollama_log.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::ollama {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

http::Response refused_url(std::string_view reason) {
  OllamaUrlResponse reply;
  reply.error = std::string(reason);
  return http::json_reply(reply);
}

// Empties what was learnt about the previous endpoint, in this order: the hardware cache (after a
// detection in progress has stored its result), the capability snapshot, the accepted handshake.
asio::awaitable<void> forget_previous_endpoint(const EndpointSwitch& services) {
  co_await services.clear_hardware_cache();
  services.clear_capability_snapshot();
  services.clear_accepted_handshake();
}

// Runs `task` to its end even when the request is cancelled meanwhile (the client left): the
// request's cancellation is not passed on to it, and the request meets it at its next wait.
asio::awaitable<void> run_to_end(asio::awaitable<void> task) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(executor, std::move(task),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

asio::awaitable<http::Response> set_ollama_url(const EndpointSwitch& services, http::Request& request,
                                               wire_types::ForceQuery query, wire_types::SetOllamaUrlRequest body) {
  const ollama_endpoint::EndpointRequest asked{body.url, body.allow_private, query.force};
  auto checked = co_await ollama_endpoint::check_endpoint_change(ollama_endpoint::EndpointKind::Engine, request.headers,
                                                                 services.get_ollama_url(),
                                                                 services.generation_in_flight, asked, services.resolver);
  if (!checked) {
    if (checked.error().reply) co_return std::move(*checked.error().reply);
    co_return refused_url(checked.error().reason);
  }
  const bool change = checked->change;
  const bool remote = ::ollama::client::is_remote_url(body.url);
  services.set_ollama_url(body.url, body.allow_private);

  if (change) {
    route_log()->info("[ollama-url] process-global Ollama endpoint changed (remote={}, force={})", flag(remote),
                      flag(query.force));
    // The endpoint is replaced: what belonged to the old one goes too, even when the client leaves
    // while a running detection is awaited.
    co_await run_to_end(forget_previous_endpoint(services));
  } else {
    route_log()->debug("Ollama URL unchanged (remote: {})", flag(remote));
  }

  OllamaUrlResponse reply;
  reply.ok = true;
  reply.is_remote = remote;
  reply.ollama_online = co_await services.probe_connection();
  if (reply.ollama_online) {
    ListingResult listing = co_await services.list_installed_models();
    if (!listing) {
      route_log()->warn("Failed to list models with details: {}", loggable_error(listing.error().message));
    } else {
      reply.models = std::move(listing).value();
      if (remote) {
        hardware::ModelRecommendation rec = hardware::recommend_for_remote(reply.models);
        if (!rec.recommended_model.empty()) {
          route_log()->info("Remote recommendation: {} - {}", text::loggable(rec.recommended_model),
                            text::loggable(rec.reason));
          reply.recommended_model = std::move(rec.recommended_model);
          reply.recommended_model_reason = std::move(rec.reason);
        }
      }
    }
  }
  co_return http::json_reply(reply);
}

EndpointSwitch endpoint_switch(const OllamaServices& services) {
  ::ollama::client::Endpoints& endpoints = services.endpoints;
  const concurrency_limiter::EngineScheduling& scheduling = services.scheduling;
  hardware::HardwareProfileCache& cache = services.hardware_cache;
  EndpointSwitch s;
  s.get_ollama_url = [&endpoints] { return endpoints.get_ollama_url(); };
  s.set_ollama_url = [&endpoints](std::string url, bool allow_private) {
    endpoints.set_ollama_url(std::move(url), ::ollama::client::EndpointSource::route(allow_private));
  };
  s.probe_connection = [&endpoints] { return endpoints.probe_connection(); };
  s.list_installed_models = [&endpoints] { return ::ollama::capabilities::list_installed_models(endpoints); };
  s.generation_in_flight = [&scheduling] { return scheduling.generation_in_flight(); };
  s.clear_hardware_cache = [&cache] { return hardware::clear_hardware_cache(cache); };
  s.clear_capability_snapshot = [&snapshots = services.capability_snapshots] { snapshots.clear(); };
  s.clear_accepted_handshake = [&handshakes = services.handshakes] { handshakes.clear_accepted(); };
  s.resolver = services.resolver;
  return s;
}

http::Router router(OllamaServices services) {
  auto s = std::make_shared<const OllamaServices>(std::move(services));
  auto steps = std::make_shared<const EndpointSwitch>(endpoint_switch(*s));
  http::Router group;
  // The query is decoded before the body, and both before the handler runs.
  group.post("/ollama-url",
             http::with_query<wire_types::ForceQuery>(
                 [steps](http::Request& req, wire_types::ForceQuery query) -> asio::awaitable<http::Response> {
                   auto body = co_await http::decode_body<wire_types::SetOllamaUrlRequest>(req);
                   if (!body) co_return body.error().into_response();
                   co_return co_await set_ollama_url(*steps, req, query, std::move(body).value());
                 }));
  group.get("/recommend-model", [s](http::Request&) { return recommend_model(*s); });
  group.get("/recommend-defaults", [s](http::Request&) { return recommend_defaults(*s); });
  group.post("/pull", http::with_json_body<wire_types::PullRequest>(
                          [s](http::Request& req, wire_types::PullRequest body) { return pull(*s, req, std::move(body)); }));
  group.del("/delete", http::with_json_body<DeleteRequest>(
                           [s](http::Request& req, DeleteRequest body) { return delete_model(*s, req, std::move(body)); }));
  group.get("/disk-space", [s](http::Request&) { return disk_space(*s); });
  group.post("/tokenize", http::with_json_body<wire_types::TokenizeRequest>(
                              [s](wire_types::TokenizeRequest body) { return tokenize(*s, std::move(body)); }));
  group.get("/api/ps", [s](http::Request&) { return ps(*s); });
  group.get("/concurrency-status", [s](http::Request&) { return concurrency_status(*s); });
  return group;
}

}  // namespace routes::ollama
