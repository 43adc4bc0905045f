/*
 * Handles the embedding routes: each request's limits and model name are checked, the request is
 * admitted by the embed traffic gate, and the engine's /api/embed is called under a time limit,
 * failures being turned into EmbedRouteError replies. POST /embed sends one text and answers its
 * first vector. POST /embed-batch splits the texts into sub-batches, checks for preemption before
 * each background sub-batch, cuts a call's limit to what remains of the batch's, and writes each
 * sub-batch's vectors into the streamed JSON text while the engine works on the next. In both
 * routes the guard is released and the OneShotSignal fired before the reply is built. The endpoint
 * routes read the embedding URL, or replace it after ollama_endpoint's checks.
 */
#include "routes/embed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/async_race.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "ollama/client.hpp"
#include "common/env.hpp"
#include "resource_planning/resource_plan.hpp"
#include "routes/ollama_endpoint.hpp"
#include "server_core/api_error.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "path_validation/field_checks.hpp"
#include "server_core/mutate_guard.hpp"
#include "wire_types/json/float_rows.hpp"

namespace routes::embed {

namespace {

using embed_traffic::EmbedTrafficRejection;
using wire_types::JsonValue;
using Message = EmbedRouteError::Message;

// Fetched once on first use and shared by every handler of this file.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("routes::embed");
  return logger;
}

// The two timeout texts tell the client which limit ended the call: the call's own, or the
// batch's.
constexpr std::string_view kCallTimedOut = "Embedding request timed out while the local engine was under pressure";
constexpr std::string_view kBatchTimedOut = "Embedding batch deadline exceeded while the local engine was under pressure";

// The route-side call under a time limit; `timed_out` is the 504 message when the limit passes first.
asio::awaitable<CallResult> call_within(const ollama::client::HttpClient& client, std::string url, JsonValue body,
                                        std::chrono::milliseconds limit, std::string_view timed_out) {
  // The rules cap the vector length at the service's maximum and set the time limit chosen by the
  // caller.
  ollama::embed::EmbedRules rules;
  rules.max_dimensions = embed_service::kMaxDimensions;
  rules.time_limit = limit;
  auto result = co_await ollama::embed::call(client, std::move(url), std::move(body), rules);
  // A failed call is mapped here, with the caller's timeout message used if the limit passed.
  if (!result) co_return corvanti::err(call_error(result.error(), timed_out));
  co_return std::move(result).value();
}

// Writes vectors into the reply's text (alongside an engine call, which has sent its request first).
asio::awaitable<void> write_vectors(BatchReplyText& reply, embed_service::Vectors vectors) {
  // A coroutine only so that async_race::alongside can run it next to an engine call; it appends
  // synchronously when first resumed.
  reply.append(vectors);
  co_return;
}

http::Response endpoint_reply(bool ok, std::string url, std::optional<std::string> error) {
  return http::json_reply(wire_types::EmbedOllamaUrlResponse{ok, std::move(url), std::move(error)});
}

}  // namespace

// ---- failures ----

std::uint16_t EmbedRouteError::status() const {
  // Each of the three alternatives carries its own status, so the visit has no other case to
  // cover.
  return std::visit([](const auto& v) { return v.status; }, value);
}

http::Response error_response(const EmbedRouteError& error) {
  // A gate refusal keeps the gate's body; only 429 gets "Retry-After: 1", a 499 cancellation does
  // not.
  if (const auto* traffic = std::get_if<EmbedRouteError::Traffic>(&error.value)) {
    http::Response reply = http::json_reply(traffic->body, traffic->status);
    if (traffic->status == 429) reply.headers.set("Retry-After", "1");
    return reply;
  }
  // The same object as the shared error reply: {"code","error"[,"retryable"]}, keys in byte order.
  api_error::ApiError reply;
  // A plain Message always gets the "embed_error" code and no retryable flag; a Coded failure
  // brings its own code and flag.
  if (const auto* m = std::get_if<EmbedRouteError::Message>(&error.value)) {
    reply.status = m->status;
    reply.code = api_error::code::embed_error;
    reply.message = m->message;
  } else {
    const auto& c = std::get<EmbedRouteError::Coded>(error.value);
    reply.status = c.status;
    reply.code = c.code;
    reply.message = c.message;
    reply.retryable = c.retryable;
  }
  return reply.into_response();
}

EmbedRouteError traffic_refusal(const embed_traffic::EmbedTrafficGate& gate, EmbedTrafficRejection rejection) {
  // Only a cancellation is 499; every other rejection is 429.
  const std::uint16_t status = rejection == EmbedTrafficRejection::Cancelled ? 499 : 429;
  return EmbedRouteError::Traffic{gate.rejection_body(rejection), status};
}

// ---- model and keep-alive ----

std::string resolve_embed_model(const std::optional<std::string>& requested) {
  // A requested model wins even when it is an empty string; the environment variable is read on
  // every call.
  if (requested) return *requested;
  if (auto configured = env::get_utf8(kEmbedModelVariable).text()) return std::move(*configured);
  return std::string(kDefaultEmbedModel);
}

JsonValue resolve_embed_keep_alive(const std::optional<JsonValue>& requested, EmbedTrafficClass traffic_class) {
  // A requested keep-alive is used only when it means zero; any other requested value is replaced
  // by the class's role default.
  if (requested && resource_plan::keep_alive_is_zero(*requested)) return JsonValue(0);
  return resource_plan::keep_alive_for_role(traffic_class == EmbedTrafficClass::InteractiveQuery
                                                ? resource_plan::WorkloadRole::Embed
                                                : resource_plan::WorkloadRole::Index);
}

// ---- the engine call ----

FailureClass failure_class(ollama::embed::AnswerFailure failure) {
  using ollama::embed::AnswerFailure;
  // Computed once, so every case, Other included, carries the engine layer's own verdict on
  // retrying.
  const bool retryable = ollama::embed::is_retryable(failure);
  switch (failure) {
    case AnswerFailure::ModelMissing:
      return {api_error::code::embed_model_missing,
              "Embedding model is missing. Install the recommended embedding model in Corvanti.", retryable};
    case AnswerFailure::Busy:
      return {api_error::code::ollama_pressure, "The local engine is busy. Retry embedding shortly.", retryable};
    case AnswerFailure::RunnerDead:
      return {api_error::code::embed_runner_dead,
              "The local inference runner failed while loading the embedding model. Restart the local engine and "
              "retry.",
              retryable};
    case AnswerFailure::Temporary:
      return {api_error::code::embed_http_failed,
              "The local engine returned a temporary embedding error. Retry shortly.", retryable};
    // Other falls through to the generic message after the switch.
    case AnswerFailure::Other: break;
  }
  return {api_error::code::embed_http_failed, "The local engine returned an embedding error.", retryable};
}

EmbedRouteError call_error(const ollama::embed::EmbedFailure& failure, std::string_view timed_out) {
  using Kind = ollama::embed::EmbedFailure::Kind;
  switch (failure.kind) {
    // NotSent: no answer came back at all.
    case Kind::NotSent: return Message{502, "Ollama request failed: " + failure.text};
    case Kind::Answer: {
      const auto status = static_cast<std::uint16_t>(failure.status);
      const FailureClass c = failure_class(failure.answer);
      // A retryable failure keeps the engine's status (a retryable 503 stays 503); a non-retryable
      // one becomes 502, though its message still names the engine's status.
      return EmbedRouteError::Coded{c.retryable ? status : std::uint16_t{502}, c.code,
                                    fmt::format("{} (HTTP {})", c.message, ollama::client::status_with_reason(status)),
                                    c.retryable};
    }
    case Kind::Dimensions:
      return Message{502, fmt::format("Embedding dimension exceeds maximum {}", embed_service::kMaxDimensions)};
    case Kind::TimedOut: return Message{504, std::string(timed_out)};
    // A wrong vector count falls to the parse message; both routes compare the count themselves.
    case Kind::Count:  // the routes count the vectors themselves
    case Kind::Unreadable: break;
  }
  return Message{502, "Failed to parse embedding response: " + failure.text};
}

asio::awaitable<CallResult> embed_with_deadline(const ollama::client::HttpClient& client, std::string url,
                                                std::string model, JsonValue input, JsonValue keep_alive,
                                                std::chrono::milliseconds limit) {
  // The model, input and keep-alive are packed into the /api/embed request body here.
  JsonValue body = ollama::embed::request_body(model, std::move(input), std::move(keep_alive));
  co_return co_await call_within(client, std::move(url), std::move(body), limit, kCallTimedOut);
}

// ---- POST /embed ----

asio::awaitable<http::Response> embed(EmbedServices services, wire_types::EmbedRequest request) {
  // Checked before the gate, so an oversized text never waits for a slot or holds the engine.
  if (request.text.size() > embed_service::kMaxTextBytes) {
    co_return error_response(
        Message{413, fmt::format("Embed text exceeds maximum length of {} bytes", embed_service::kMaxTextBytes)});
  }
  std::string model = resolve_embed_model(request.model);
  if (auto valid = path_validation::validate_model_name(model); !valid) {
    co_return error_response(Message{400, std::move(valid.error())});
  }
  // Without a purpose naming other work, a single text counts as an interactive query.
  const EmbedTrafficClass traffic_class =
      embed_traffic::parse_traffic_class(request.purpose, EmbedTrafficClass::InteractiveQuery);

  // Declared before the guard: the signal fires (on destruction) after the guard has given back its
  // class slot and the engine permit, before the reply is written.
  embed_traffic::OneShotSignal done;
  // May suspend until the gate admits the request or refuses it.
  auto admitted = co_await services.gate.acquire(traffic_class, done);
  if (!admitted) co_return error_response(traffic_refusal(services.gate, admitted.error()));
  // While alive the guard holds the class slot and the engine permit; if the handler is cancelled
  // its destruction gives both back.
  embed_traffic::EmbedTrafficGuard guard = std::move(admitted).value();

  // Read after admission, so an endpoint change made while the request waited is followed.
  const std::string base = co_await services.endpoints.get_embed_ollama_url();
  const ollama::client::HttpClient& client = services.endpoints.http_client();
  log()->info("[embed] model={} purpose={}", text::loggable(model), embed_traffic::display_name(traffic_class));
  JsonValue keep_alive = resolve_embed_keep_alive(request.keep_alive, traffic_class);
  CallResult result = co_await embed_with_deadline(client, ollama::client::api_url(base, "/api/embed"),
                                                   std::move(model), JsonValue(std::move(request.text)),
                                                   std::move(keep_alive), services.call_time_limit);
  // Release, then fire: the slot and permit are free before the signal and before the reply is
  // built.
  guard.release();
  done.fire();
  if (!result) co_return error_response(result.error());
  // An empty array is a 502; otherwise only the first vector is answered.
  if (result->empty()) co_return error_response(Message{502, "Ollama returned empty embeddings array"});
  co_return http::json_reply(wire_types::EmbedResponse{std::move(result->front())});
}

// ---- POST /embed-batch ----

void BatchReplyText::reserve(std::size_t vectors, std::size_t dimensions) {
  // About 11 bytes a number: a batch of 256 vectors of 768 numbers is some 2 MB of text at most.
  text_.reserve(text_.size() + 2 + vectors * (3 + 12 * dimensions));
}

void BatchReplyText::append(const std::vector<std::vector<float>>& vectors) {
  // `has_vectors_` tells append_float_rows whether rows are already written, presumably so later
  // rows get a separator; an empty append leaves it unchanged.
  wire_types::append_float_rows(text_, vectors, has_vectors_);
  has_vectors_ = has_vectors_ || !vectors.empty();
}

http::Response BatchReplyText::finish() && {
  // Closes the array and object opened by text_'s initial value; with no vectors the text is
  // {"embeddings":[]}.
  text_ += "]}";
  return http::Response::json(200, std::move(text_));
}

http::Response batch_reply(const wire_types::EmbedBatchResponse& reply) {
  BatchReplyText text;
  // The dimension is taken from the first vector, 0 for an empty reply.
  text.reserve(reply.embeddings.size(), reply.embeddings.empty() ? 0 : reply.embeddings.front().size());
  text.append(reply.embeddings);
  return std::move(text).finish();
}

SubBatchTimer sub_batch_timer(std::chrono::milliseconds call_limit, std::chrono::milliseconds batch_limit,
                              std::chrono::milliseconds elapsed) {
  // Clamped at zero. Example: batch limit 120000 ms, elapsed 100000 ms leaves 20000; a 45000 ms
  // call limit exceeds it, so {20000, false}. With equal values the call's own limit wins.
  const auto left = std::max(batch_limit - elapsed, std::chrono::milliseconds::zero());
  if (call_limit <= left) return {call_limit, true};
  return {left, false};
}

asio::awaitable<http::Response> embed_batch(EmbedServices services, wire_types::EmbedBatchRequest request) {
  std::string model = resolve_embed_model(request.model);
  if (auto valid = path_validation::validate_model_name(model); !valid) {
    co_return error_response(Message{400, std::move(valid.error())});
  }
  const EmbedTrafficClass traffic_class =
      embed_traffic::parse_traffic_class(request.purpose, EmbedTrafficClass::BackgroundIndex);
  const std::vector<std::string>& texts = request.texts;
  const std::size_t count = texts.size();
  log()->info("[embed-batch] model={} texts={} purpose={}", text::loggable(model), count,
              embed_traffic::display_name(traffic_class));
  // An empty batch is answered with no vectors before the gate and without any engine call; the
  // model is still checked first.
  if (texts.empty()) co_return http::json_reply(wire_types::EmbedBatchResponse{});
  if (count > embed_service::kMaxBatchTexts) {
    co_return error_response(
        Message{413, fmt::format("Batch size {} exceeds maximum {}", count, embed_service::kMaxBatchTexts)});
  }
  // The byte total is summed as 64-bit.
  if (const std::uint64_t total = embed_service::byte_total(texts); total > embed_service::kMaxBatchBytes) {
    co_return error_response(Message{
        413, fmt::format("Batch text payload {} bytes exceeds maximum {}", total, embed_service::kMaxBatchBytes)});
  }
  // Only the first text over the limit is named, by its index, e.g. "texts[3] (...)".
  const auto too_long = std::find_if(texts.begin(), texts.end(),
                                     [](const std::string& t) { return t.size() > embed_service::kMaxTextBytes; });
  if (too_long != texts.end()) {
    co_return error_response(Message{413, fmt::format("texts[{}] ({} bytes) exceeds maximum length of {} bytes",
                                                      too_long - texts.begin(), too_long->size(),
                                                      embed_service::kMaxTextBytes)});
  }

  embed_traffic::OneShotSignal done;  // fires after the guard is given back (see POST /embed)
  auto admitted = co_await services.gate.acquire(traffic_class, done);
  if (!admitted) co_return error_response(traffic_refusal(services.gate, admitted.error()));
  embed_traffic::EmbedTrafficGuard guard = std::move(admitted).value();

  // The URL is read once, after admission, and used for every sub-batch.
  const std::string url = ollama::client::api_url(co_await services.endpoints.get_embed_ollama_url(), "/api/embed");
  const ollama::client::HttpClient& client = services.endpoints.http_client();
  // The keep-alive is resolved once and sent with each sub-batch.
  const JsonValue keep_alive = resolve_embed_keep_alive(request.keep_alive, traffic_class);
  // The vectors are written into the reply's text one sub-batch behind: those of a sub-batch while the
  // engine works on the next one.
  BatchReplyText reply;
  // The previous sub-batch's vectors, still to be written into `reply`.
  std::optional<embed_service::Vectors> unwritten;
  std::size_t embedded = 0;
  // Taken after admission, so time spent waiting at the gate does not count against the batch
  // limit.
  const auto started = std::chrono::steady_clock::now();
  const auto call_limit = services.call_time_limit;
  const auto batch_limit = services.batch_time_limit;

  for (std::size_t first = 0; first < count;) {
    // `first` advances only through this end, so the loop needs an end past `first`.
    const std::size_t last = embed_service::sub_batch_end(texts, first);
    // Only background batches yield to preemption; a preempted batch answers 429 and the vectors
    // already computed are dropped.
    if (traffic_class == EmbedTrafficClass::BackgroundIndex) {
      if (const auto reason = services.gate.preemption_reason()) {
        log()->info("[embed-batch] preempted ({}) after {}/{} vectors; returning 429",
                    embed_traffic::display_name(*reason), embedded, count);
        co_return error_response(EmbedRouteError::Traffic{services.gate.rejection_body(*reason), 429});
      }
    }
    const SubBatchTimer timer = sub_batch_timer(
        call_limit, batch_limit,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    JsonValue body = ollama::embed::request_body(model, ollama::embed::input_array(texts, first, last), keep_alive);
    // The timeout message follows whichever limit the timer chose.
    auto call = call_within(client, url, std::move(body), timer.limit, timer.call_limit ? kCallTimedOut : kBatchTimedOut);
    // The first sub-batch has nothing to write; later ones write the previous vectors alongside
    // the call. `reply` is held by reference by write_vectors.
    asio::awaitable<CallResult> step =
        unwritten ? async_race::alongside(std::move(call), write_vectors(reply, *std::move(unwritten))) : std::move(call);
    // Moving out of an optional leaves it engaged, so it is reset to keep the loop from seeing
    // stale vectors as pending.
    unwritten.reset();
    CallResult result = co_await std::move(step);
    if (!result) co_return error_response(result.error());
    // The engine must return exactly one vector per input of the sub-batch.
    if (result->size() != last - first) {
      co_return error_response(
          Message{502, fmt::format("Ollama returned {} embeddings for {} inputs", result->size(), last - first)});
    }
    // Sized once, from the first result's dimension, for all `count` vectors.
    if (embedded == 0) reply.reserve(count, result->front().size());
    embedded += result->size();
    unwritten = std::move(result).value();
    first = last;
  }
  // Slot and permit go back before the last sub-batch is written and the reply finished.
  guard.release();
  done.fire();
  // The last sub-batch's vectors have not been written inside the loop.
  if (unwritten) reply.append(*unwritten);
  co_return std::move(reply).finish();
}

// ---- GET and POST /embed-ollama-url ----

asio::awaitable<http::Response> get_embed_ollama_url(const ::ollama::client::Endpoints& endpoints) {
  co_return endpoint_reply(true, co_await endpoints.get_embed_ollama_url(), std::nullopt);
}

asio::awaitable<http::Response> set_embed_ollama_url(::ollama::client::Endpoints& endpoints,
                                                     const concurrency_limiter::EngineScheduling& scheduling,
                                                     http::Request& request, wire_types::ForceQuery query,
                                                     wire_types::SetEmbedOllamaUrlRequest body,
                                                     ollama::client::Resolver resolver) {
  const ollama_endpoint::EndpointRequest asked{body.url, body.allow_private, query.force};
  // The current URL is passed for comparison; the lambda lets the check ask whether a generation
  // is in flight at the moment it checks.
  auto checked = co_await ollama_endpoint::check_endpoint_change(
      ollama_endpoint::EndpointKind::Embedding, request.headers, endpoints.get_embed_ollama_url(),
      [&scheduling] { return scheduling.generation_in_flight(); }, asked, std::move(resolver));
  if (!checked) {
    // Some refusals come as complete replies; the others become an ok false reply with their
    // reason.
    if (checked.error().reply) co_return std::move(*checked.error().reply);
    co_return endpoint_reply(false, std::move(body.url), std::string(checked.error().reason));
  }
  const bool change = checked->change;
  // Stored trimmed: a blank URL makes embeddings follow the engine endpoint again. The connections to
  // a stored endpoint keep to the address rules it was validated with.
  endpoints.set_embed_ollama_url(std::move(checked->url), ollama::client::EndpointSource::route(body.allow_private));
  if (change) {
    log()->info("[embed-ollama-url] process-global embed endpoint changed (force={})", query.force ? "true" : "false");
  } else {
    log()->debug("Embed Ollama URL unchanged");
  }
  // The reply echoes the URL as the request sent it; the stored value is the checked one.
  co_return endpoint_reply(true, std::move(body.url), std::nullopt);
}

// ---- the router ----

namespace {

// POST /embed-ollama-url once its query is decoded: the body, then the handler.
asio::awaitable<http::Response> serve_set_embed_ollama_url(::ollama::client::Endpoints& endpoints,
                                                           const concurrency_limiter::EngineScheduling& scheduling,
                                                           ollama::client::Resolver resolver, http::Request& req,
                                                           wire_types::ForceQuery query) {
  // The body is decoded only after the query has decoded; a bad body is answered with the
  // decoder's error.
  auto body = co_await http::decode_body<wire_types::SetEmbedOllamaUrlRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return co_await set_embed_ollama_url(endpoints, scheduling, req, std::move(query), std::move(body).value(), std::move(resolver));
}

}  // namespace

http::Router router(EmbedServices services, const concurrency_limiter::EngineScheduling& scheduling,
                    ollama::client::Resolver resolver) {
  http::Router group;
  // `services` is copied into each lambda, but it holds references, so the gate and endpoints must
  // outlive the router.
  group.post("/embed", http::with_json_body<wire_types::EmbedRequest>([services](wire_types::EmbedRequest request) {
    return embed(services, std::move(request));
  }));
  group.post("/embed-batch",
             http::with_json_body<wire_types::EmbedBatchRequest>([services](wire_types::EmbedBatchRequest request) {
               return embed_batch(services, std::move(request));
             }));
  ::ollama::client::Endpoints& endpoints = services.endpoints;
  // `endpoints` is captured by reference, so the same object serves every request.
  group.get("/embed-ollama-url", [&endpoints](http::Request&) { return get_embed_ollama_url(endpoints); });
  // The query is decoded before the body, and both before the handler runs.
  group.post("/embed-ollama-url",
             http::with_query<wire_types::ForceQuery>(
                 [&endpoints, &scheduling, resolver](http::Request& req, wire_types::ForceQuery query) {
                   return serve_set_embed_ollama_url(endpoints, scheduling, resolver, req, std::move(query));
                 }));
  return group;
}

}  // namespace routes::embed
