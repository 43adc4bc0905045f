// POST /pull, DELETE /delete, POST /tokenize and GET /api/ps: one engine call each.

#include <string>

#include "http/json_body.hpp"
#include "ollama/client.hpp"
#include "routes/ollama.hpp"
#include "routes/ollama_log.hpp"
#include "path_validation/field_checks.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::ollama {

namespace {

using ::ollama::client::HttpResponse;
using wire_types::JsonValue;

// One engine operation: its request and the codes and message prefixes of its failures.
struct Operation {
  std::string_view method;
  std::string_view path;
  std::string_view failed_code;   // no reply, or a status outside 200..299
  std::string_view failed_text;   // + the client's description of the failure
  std::string_view parse_code;    // the reply's body unreadable or not JSON
  std::string_view parse_text;    // + the description
};

constexpr Operation kPull{"POST", "/api/pull", api_error::code::pull_failed, "Ollama pull failed: ",
                          api_error::code::pull_parse_failed, "Failed to parse pull response: "};
constexpr Operation kDelete{"DELETE", "/api/delete", api_error::code::delete_failed, "Ollama delete failed: ", "", ""};
constexpr Operation kTokenize{"POST", "/api/tokenize", api_error::code::tokenize_failed, "Ollama tokenize failed: ",
                              api_error::code::tokenize_parse_failed, "Failed to parse tokenize response: "};
constexpr Operation kPs{"GET", "/api/ps", api_error::code::ps_failed, "Ollama /api/ps failed: ",
                        api_error::code::ps_parse_failed, "Failed to parse /api/ps response: "};

api_error::ApiError bad_gateway(std::string_view code, std::string message) {
  return api_error::ApiError{502, std::string(code), std::move(message), std::nullopt};
}

using Sent = corvanti::Result<HttpResponse, api_error::ApiError>;

// Sends the operation's request to the endpoint `base`: the reply head of a 2xx status, or the 502.
asio::awaitable<Sent> send(const OllamaServices& services, const Operation& op, std::string_view base,
                           std::optional<JsonValue> body) {
  ::ollama::client::HttpRequest request;
  request.method = std::string(op.method);
  request.url = ::ollama::client::api_url(base, op.path);
  if (body) request.body = wire_types::to_compact(*body).value();
  auto reply = co_await services.endpoints.http_client().send(std::move(request));
  if (!reply) co_return corvanti::err(bad_gateway(op.failed_code, std::string(op.failed_text) + reply.error().text));
  if (!reply->is_success()) co_return corvanti::err(engine_status_error(op.failed_code, reply->status()));
  co_return std::move(reply).value();
}

// The whole body of a 2xx reply as one JSON value, or the 502 with the parse code.
asio::awaitable<corvanti::Result<JsonValue, api_error::ApiError>> read_json(HttpResponse& reply, const Operation& op) {
  auto text = co_await reply.read_all();
  if (!text) co_return corvanti::err(bad_gateway(op.parse_code, std::string(op.parse_text) + text.error().text));
  auto value = wire_types::decode_document<JsonValue>(*text);
  if (!value) co_return corvanti::err(bad_gateway(op.parse_code, std::string(op.parse_text) + value.error().to_string()));
  co_return std::move(value).value();
}

// The operation's request and the engine's JSON reply, or the failure.
asio::awaitable<corvanti::Result<JsonValue, api_error::ApiError>> call_json(const OllamaServices& services,
                                                                         const Operation& op, std::string_view base,
                                                                         std::optional<JsonValue> body) {
  auto sent = co_await send(services, op, base, std::move(body));
  if (!sent) co_return corvanti::err(std::move(sent).error());
  co_return co_await read_json(*sent, op);
}

http::Response reply_of(const corvanti::Result<JsonValue, api_error::ApiError>& result) {
  if (!result) return result.error().into_response();
  return http::json_reply(*result);
}

// The mutate guard, then the model name check; the refusal reply, or nothing.
std::optional<http::Response> refuse_mutation(const http::Request& request, const std::string& model) {
  if (auto allowed = traffic_controller::require_mutation_confirmation(request.headers); !allowed) {
    return allowed.error().into_response();
  }
  if (auto valid = path_validation::validate_model_name(model); !valid) {
    return api_error::ApiError(api_error::code::invalid_model, valid.error()).into_response();
  }
  return std::nullopt;
}

}  // namespace

api_error::ApiError engine_status_error(std::string_view code, unsigned status) {
  return bad_gateway(code, "Ollama returned HTTP " + ::ollama::client::status_with_reason(status));
}

asio::awaitable<http::Response> pull(const OllamaServices& services, http::Request& request,
                                     wire_types::PullRequest body) {
  if (auto refused = refuse_mutation(request, body.model)) co_return std::move(*refused);
  const std::string base = co_await services.endpoints.get_ollama_url();
  route_log()->info("[pull] Downloading model: {} from {}", text::loggable(body.model), loggable_error(base));
  // Not streamed: the engine answers once the download has ended.
  JsonValue engine_body = JsonValue::object({{"name", body.model}, {"stream", false}});
  auto value = co_await call_json(services, kPull, base, std::move(engine_body));
  if (value) route_log()->info("[pull] Model {} downloaded successfully", text::loggable(body.model));
  co_return reply_of(value);
}

asio::awaitable<http::Response> delete_model(const OllamaServices& services, http::Request& request,
                                             DeleteRequest body) {
  if (auto refused = refuse_mutation(request, body.model)) co_return std::move(*refused);
  const std::string base = co_await services.endpoints.get_ollama_url();
  route_log()->info("[delete] Deleting model: {} from {}", text::loggable(body.model), loggable_error(base));
  // The engine's body is not read: the status says it all.
  JsonValue engine_body = JsonValue::object({{"name", body.model}});
  auto sent = co_await send(services, kDelete, base, std::move(engine_body));
  if (!sent) co_return sent.error().into_response();
  route_log()->info("[delete] Model {} deleted successfully", text::loggable(body.model));
  co_return http::json_reply(DeleteReply{std::move(body.model), true});
}

asio::awaitable<http::Response> tokenize(const OllamaServices& services, wire_types::TokenizeRequest body) {
  if (auto valid = path_validation::validate_model_name(body.model); !valid) {
    co_return api_error::ApiError(api_error::code::invalid_model, valid.error()).into_response();
  }
  const std::string base = co_await services.endpoints.get_ollama_url();
  JsonValue engine_body;  // the text may be long: moved in, not copied
  engine_body.set("model", std::move(body.model));
  engine_body.set("prompt", std::move(body.text));
  auto value = co_await call_json(services, kTokenize, base, std::move(engine_body));
  co_return reply_of(value);
}

asio::awaitable<http::Response> ps(const OllamaServices& services) {
  const std::string base = co_await services.endpoints.get_ollama_url();
  auto value = co_await call_json(services, kPs, base, std::nullopt);
  co_return reply_of(value);
}

}  // namespace routes::ollama
