#pragma once
// The embedding routes: POST /embed (one text), POST /embed-batch (a list of texts, in sub-batches),
// GET and POST /embed-ollama-url (read and replace the context's embedding endpoint).
//
// Both embedding routes pass the process's embed traffic gate (embeddings/embed_traffic.hpp): /embed as an
// interactive query unless its purpose names background work, /embed-batch as background indexing
// unless its purpose names interactive work. The limits on texts are checked before the gate, so a
// refused request never waits and never holds the engine. An admitted request holds its class slot
// and the engine permit until its engine calls are over; a client that goes away cancels the handler,
// which gives both back at once and abandons the engine request in flight.
//
// Failures are `EmbedRouteError`s, answered by `error_response`: a gate refusal with its own body
// (429 with "Retry-After: 1", or 499 for a cancellation), a plain failure as
// {"code":"embed_error","error":...}, a classified engine failure as {"code","error","retryable"}.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "embeddings/embed_service.hpp"
#include "embeddings/embed_traffic.hpp"
#include "ollama/embed.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "ollama/url.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "ollama/http_client.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/queries.hpp"

namespace concurrency_limiter {
class EngineScheduling;  // server_core/concurrency_limiter.hpp
}

namespace routes::embed {

namespace asio = boost::asio;
using embed_service::Vectors;
using embed_traffic::EmbedTrafficClass;

inline constexpr std::string_view kEmbedModelVariable = "corvanti_embed_model";
inline constexpr std::string_view kDefaultEmbedModel = "nomic-embed-text";

// What the embedding routes reach of the process: the embed traffic gate and the time limits of the
// engine calls (the batch embedding service's). The gate must outlive the router.
struct EmbedServices {
  embed_traffic::EmbedTrafficGate& gate;
  // The embedding endpoint the calls go to (and the endpoint routes read and replace).
  ::ollama::client::Endpoints& endpoints;
  std::chrono::milliseconds call_time_limit{embed_service::kCallTimeLimit};
  std::chrono::milliseconds batch_time_limit{embed_service::kBatchRequestTimeLimit};
};

// The failure of the embedding routes and of their engine call.
struct EmbedRouteError {
  // A refusal of the traffic gate: its body, answered with `status` (429, or 499 for a cancellation).
  struct Traffic {
    wire_types::EmbedTrafficErrorBody body;
    std::uint16_t status = 429;
  };
  // {"code":"embed_error","error": message}.
  struct Message {
    std::uint16_t status = 502;
    std::string message;
  };
  // A classified engine failure: {"code","error","retryable"}.
  struct Coded {
    std::uint16_t status = 502;
    std::string_view code;  // a constant of the program
    std::string message;
    bool retryable = false;
  };

  std::variant<Traffic, Message, Coded> value;

  EmbedRouteError(Traffic t) : value(std::move(t)) {}  // NOLINT(implicit)
  EmbedRouteError(Message m) : value(std::move(m)) {}  // NOLINT(implicit)
  EmbedRouteError(Coded c) : value(std::move(c)) {}    // NOLINT(implicit)

  std::uint16_t status() const;
};

using CallResult = corvanti::Result<Vectors, EmbedRouteError>;

// The reply of a failure (content type application/json). Only a Traffic failure with status 429
// carries "Retry-After: 1".
http::Response error_response(const EmbedRouteError& error);

// The refusal of the gate as a route failure: 499 for a cancellation, 429 otherwise, with the body of
// this moment.
EmbedRouteError traffic_refusal(const embed_traffic::EmbedTrafficGate& gate,
                                embed_traffic::EmbedTrafficRejection rejection);

// The model of a request: the requested one unchanged (also when empty); else corvanti_embed_model,
// read at every call, when it is set and valid UTF-8 (also when empty); else "nomic-embed-text".
std::string resolve_embed_model(const std::optional<std::string>& requested);

// The keep-alive sent to the engine: the number 0 when the requested value asks for an immediate
// unload; otherwise the default of the class's role (interactive: EMBED, 0; background: INDEX, "30s").
wire_types::JsonValue resolve_embed_keep_alive(const std::optional<wire_types::JsonValue>& requested,
                                               EmbedTrafficClass traffic_class);

// The route-side words of a failure answer's classification: a code, a user message and whether it
// may be retried.
struct FailureClass {
  std::string_view code;
  std::string_view message;
  bool retryable = false;
  friend bool operator==(const FailureClass&, const FailureClass&) = default;
};
FailureClass failure_class(::ollama::embed::AnswerFailure failure);

// The route failure of an engine call (ollama/embed.hpp): 502 "Ollama request failed: {}" (no answer),
// 502 "Failed to parse embedding response: {}" (body unreadable or not the answer), 502 "Embedding
// dimension exceeds maximum 8192", 504 `timed_out` (the call's time limit passed), or the classified
// failure answer with "{message} (HTTP {status and reason})" (status: the engine's when retryable,
// else 502).
EmbedRouteError call_error(const ::ollama::embed::EmbedFailure& failure, std::string_view timed_out);

// The call with the body built from model, input and keep-alive, under the call limit (45 s in the
// product; 504 "Embedding request timed out while the local engine was under pressure"; the request
// is abandoned).
asio::awaitable<CallResult> embed_with_deadline(const ::ollama::client::HttpClient& client, std::string url,
                                                std::string model, wire_types::JsonValue input,
                                                wire_types::JsonValue keep_alive, std::chrono::milliseconds limit);

// The timer of one sub-batch of /embed-batch: the call's own limit, or what is left of the batch's
// limit after `elapsed` (nothing when it has passed) when that is shorter. When both are due at the
// same moment the call's own limit counts (and its 504 message is answered).
struct SubBatchTimer {
  std::chrono::milliseconds limit{0};
  bool call_limit = true;  // false: the batch's limit
  friend bool operator==(const SubBatchTimer&, const SubBatchTimer&) = default;
};
SubBatchTimer sub_batch_timer(std::chrono::milliseconds call_limit, std::chrono::milliseconds batch_limit,
                              std::chrono::milliseconds elapsed);

// The text of the 200 reply of /embed-batch, {"embeddings":[[...],...]} as the record writer writes
// EmbedBatchResponse, written as the vectors arrive: the route writes each sub-batch's vectors while
// the engine works on the next one.
class BatchReplyText {
 public:
  // Room for `vectors` vectors of `dimensions` numbers, so that the text is not copied as it grows.
  void reserve(std::size_t vectors, std::size_t dimensions);
  void append(const std::vector<std::vector<float>>& vectors);
  http::Response finish() &&;

 private:
  std::string text_ = "{\"embeddings\":[";
  bool has_vectors_ = false;
};

// The 200 reply of /embed-batch for all its vectors at once.
http::Response batch_reply(const wire_types::EmbedBatchResponse& reply);

// The handlers.
asio::awaitable<http::Response> embed(EmbedServices services, wire_types::EmbedRequest request);
asio::awaitable<http::Response> embed_batch(EmbedServices services, wire_types::EmbedBatchRequest request);
asio::awaitable<http::Response> get_embed_ollama_url(const ::ollama::client::Endpoints& endpoints);
// Refuses a change while `scheduling` has generative work in flight (unless forced); names in a new
// endpoint are looked up with `resolver`.
asio::awaitable<http::Response> set_embed_ollama_url(::ollama::client::Endpoints& endpoints,
                                                     const concurrency_limiter::EngineScheduling& scheduling,
                                                     http::Request& request, wire_types::ForceQuery query,
                                                     wire_types::SetEmbedOllamaUrlRequest body,
                                                     ollama::client::Resolver resolver = ollama::client::system_resolve);

// POST /embed, POST /embed-batch, GET and POST /embed-ollama-url; bodies and queries are decoded
// before the handlers run (a request that does not decode is refused in plain text). The gate and the
// endpoints of `services` and `scheduling` (whose generations hold back an endpoint change) must outlive the
// router; the endpoint validation looks names up with `resolver`.
http::Router router(EmbedServices services, const concurrency_limiter::EngineScheduling& scheduling,
                    ollama::client::Resolver resolver = ollama::client::system_resolve);

}  // namespace routes::embed
