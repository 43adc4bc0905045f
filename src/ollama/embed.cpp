/*
 * Builds the engine's embedding request and runs one exchange through the HTTP client, choosing
 * between two read paths by `read_failure_body`. One path streams the reply and reads the body
 * only for a success answer; the other takes head and body together. Failure answers are sorted by
 * status, and a 500's body is searched for runner texts. Success bodies go through
 * `parse_embed_answer` and the rule checks in `vectors_of`. `call` optionally races the exchange
 * against a time limit.
 */
#include "ollama/embed.hpp"

#include <utility>

#include "common/async_race.hpp"
#include "common/text.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/json/float_rows.hpp"
#include "wire_types/json/record.hpp"

namespace ollama::embed {

using wire_types::JsonValue;

namespace {

// Only `kind` and `text` are set; `status` and `answer` keep the struct's defaults.
EmbedFailure failure(EmbedFailure::Kind kind, std::string text = {}) {
  EmbedFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}

// `text` stays empty; `classify_failure` only reads `body` for a 500.
EmbedFailure failure_answer(unsigned status, std::string_view body) {
  EmbedFailure f;
  f.kind = EmbedFailure::Kind::Answer;
  f.status = status;
  f.answer = classify_failure(status, body);
  return f;
}

// The vectors of a success answer's body, checked under the rules.
EmbedResult vectors_of(std::string_view body, const EmbedRules& rules) {
  auto vectors = parse_embed_answer(body);
  if (!vectors) return corvanti::err(failure(EmbedFailure::Kind::Unreadable, std::move(vectors).error()));
  // The count is checked before any vector is looked at. For example, with a count of 3 and two
  // vectors back, the result is Count even when one of them is empty.
  if (rules.count && vectors->size() != *rules.count) return corvanti::err(failure(EmbedFailure::Kind::Count));
  if (rules.max_dimensions || rules.refuse_empty_vectors) {
    for (const auto& v : *vectors) {
      // The first offending vector ends the scan. With max_dimensions 768, a 1024-long vector
      // fails as Dimensions, and so does an empty one when refuse_empty_vectors is set.
      if ((rules.refuse_empty_vectors && v.empty()) || (rules.max_dimensions && v.size() > *rules.max_dimensions)) {
        return corvanti::err(failure(EmbedFailure::Kind::Dimensions));
      }
    }
  }
  return std::move(vectors).value();
}

asio::awaitable<EmbedResult> exchange(const client::HttpClient& client, std::string url, JsonValue body,
                                      EmbedRules rules) {
  client::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  // A JSON value holds nothing the writer refuses.
  request.body = wire_types::to_compact(body).value_or(std::string());
  // On this path the reply is streamed, and its body is awaited only after the status shows
  // success.
  if (!rules.read_failure_body) {
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return corvanti::err(failure(EmbedFailure::Kind::NotSent, std::move(reply.error().text)));
    // The body of a failure answer is not read: dropping the reply abandons it.
    if (!reply->is_success()) co_return corvanti::err(failure_answer(reply->status(), {}));
    auto text = co_await reply->read_all();
    if (!text) co_return corvanti::err(failure(EmbedFailure::Kind::Unreadable, std::move(text.error().text)));
    co_return vectors_of(*text, rules);
  }
  // The client's bound on whole reply bodies applies (64 MiB).
  auto reply = co_await client.send_whole(std::move(request));
  // On this path head and body arrive together, so a failure answer's body is already at hand for
  // the classification.
  if (!reply) co_return corvanti::err(failure(EmbedFailure::Kind::NotSent, std::move(reply.error().text)));
  if (!reply->is_success()) {
    // A failure answer whose body could not be read is classified as one with an empty body.
    co_return corvanti::err(failure_answer(reply->status, reply->body ? std::string_view(*reply->body) : ""));
  }
  // A success status whose body could not be read counts as Unreadable, carrying the client's
  // error text.
  if (!reply->body) co_return corvanti::err(failure(EmbedFailure::Kind::Unreadable, std::move(reply->body.error().text)));
  co_return vectors_of(*reply->body, rules);
}

asio::awaitable<EmbedResult> within_limit(asio::awaitable<EmbedResult> call, std::chrono::milliseconds limit) {
  // An empty result means the limit passed before the exchange ended.
  auto result = co_await async_race::within(std::move(call), limit);
  if (!result) co_return corvanti::err(failure(EmbedFailure::Kind::TimedOut));
  co_return std::move(*result);
}

}  // namespace

JsonValue request_body(std::string_view model, JsonValue input, JsonValue keep_alive) {
  wire_types::JsonObject body;
  body.emplace("input", std::move(input));
  body.emplace("keep_alive", std::move(keep_alive));
  body.emplace("model", std::string(model));
  return JsonValue(std::move(body));
}

JsonValue input_array(const std::vector<std::string>& texts, std::size_t first, std::size_t last) {
  wire_types::JsonArray input;
  input.reserve(last - first);
  // Each text in the range is copied; the caller must keep first <= last <= texts.size().
  for (std::size_t i = first; i < last; ++i) input.emplace_back(texts[i]);
  return JsonValue(std::move(input));
}

corvanti::Result<Vectors, std::string> parse_embed_answer(std::string_view body) {
  // The plain form of the answer (what the engine sends) is read straight into the vectors; anything
  // else, errors included, goes through the record reader.
  if (auto rows = wire_types::read_float_rows(body, "embeddings")) return std::move(*rows);
  auto decoded = wire_types::decode_document<wire_types::OllamaEmbedResponse>(body);
  if (!decoded) return corvanti::err(decoded.error().to_string());
  return std::move(decoded.value().embeddings);
}

bool runner_died(std::string_view body) {
  static constexpr std::string_view kRunnerTexts[] = {
      "invalid argument: --load-mode", "llama-server",          "runner process has terminated",
      "runner has terminated",         "runner process has died", "runner has died",
      "runner crashed",                "runner has crashed",    "runner exited",
      "runner has exited",             "inference runner failed",
  };
  // Lower-casing makes the search case-blind, so "Runner Has Crashed" matches "runner has
  // crashed".
  const std::string lower = text::ascii_lower(body);
  for (std::string_view t : kRunnerTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

AnswerFailure classify_failure(unsigned status, std::string_view body) {
  switch (status) {
    case 404: return AnswerFailure::ModelMissing;
    case 429:
    case 503: return AnswerFailure::Busy;
    // For example, 500 with "llama-server exited" gives RunnerDead, a plain 500 gives Temporary,
    // and 502 gives Other.
    case 500: return runner_died(body) ? AnswerFailure::RunnerDead : AnswerFailure::Temporary;
    default: return AnswerFailure::Other;
  }
}

bool is_retryable(AnswerFailure failure) {
  // Retryable are Busy, RunnerDead and Temporary.
  return failure != AnswerFailure::ModelMissing && failure != AnswerFailure::Other;
}

asio::awaitable<EmbedResult> call(const client::HttpClient& client, std::string url, JsonValue body,
                                  EmbedRules rules) {
  // The limit is read before `rules` is moved into `exchange`.
  const std::optional<std::chrono::milliseconds> limit = rules.time_limit;
  asio::awaitable<EmbedResult> exchanged = exchange(client, std::move(url), std::move(body), std::move(rules));
  // With no limit, the exchange is handed back unwrapped, so only the client's own time-outs
  // apply.
  if (!limit) return exchanged;
  return within_limit(std::move(exchanged), *limit);
}

}  // namespace ollama::embed
