#pragma once
// The engine's embedding call, which the embedding routes, the query embedding of the retrieval
// routes and the batch embedding service all make.
//
// One POST of {"input", "keep_alive", "model"} (keys in byte order) to the full endpoint URL
// (<base>/api/embed) through the caller's HTTP client; the answer {"embeddings": [[...], ...]} is read
// whole (at most the client's 64 MiB reply bound) and its numbers narrowed to 32-bit floats. What
// went wrong is told apart (`EmbedFailure`), and each caller words it in its own replies: a transport
// failure before the answer's status line (the request did not get through), a failure answer with
// its classification, a success answer whose body could not be read or was not the answer, the
// checks on the vectors that the caller asked for, and the caller's time limit.
//
// Where the callers differ, `EmbedRules` says: whether the body of a failure answer is read (for
// the classification) or dropped unread, how many vectors the answer must hold, the largest vector
// and whether an empty one is refused, and the time limit. The call logs nothing.
//
// Cancellation: a terminal cancellation of the awaiting coroutine abandons the transfer (its
// connection is closed) and ends with operation_aborted, as does a time limit that passes first
// (the call then ends with TimedOut).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ollama/http_client.hpp"
#include "wire_types/json/json_value.hpp"

namespace ollama::embed {

namespace asio = boost::asio;
using Vectors = std::vector<std::vector<float>>;

// ---- the request ----

// The request body {"input": input, "keep_alive": keep_alive, "model": model} (written in key order).
wire_types::JsonValue request_body(std::string_view model, wire_types::JsonValue input,
                                   wire_types::JsonValue keep_alive);
// `input` as the JSON array of texts[first, last).
wire_types::JsonValue input_array(const std::vector<std::string>& texts, std::size_t first, std::size_t last);

// ---- the answer ----

// The vectors of a success answer's body ({"embeddings": [...]}: required, once; other keys skipped),
// or the reader's error text.
corvanti::Result<Vectors, std::string> parse_embed_answer(std::string_view body);

// True when a failure answer's body tells that the engine's inference runner died while loading the
// model: its ASCII-lower-cased text holds one of the runner texts ("runner process has terminated",
// "llama-server", ...).
bool runner_died(std::string_view body);

// What a failure answer (a status outside 200..299) means.
enum class AnswerFailure {
  ModelMissing,  // 404: the model is not installed
  Busy,          // 429 or 503: the engine is under pressure
  RunnerDead,    // 500 whose body tells that the runner died
  Temporary,     // any other 500
  Other,         // any other status
};
// Only the body of a 500 answer is looked at.
AnswerFailure classify_failure(unsigned status, std::string_view body);
// Whether the engine may answer a retry: all but ModelMissing and Other.
bool is_retryable(AnswerFailure failure);

// ---- the call ----

struct EmbedFailure {
  enum class Kind {
    NotSent,     // no answer: the request did not get through (`text`: the client's error text)
    Answer,      // a failure answer: `status`, and `answer` its classification
    Unreadable,  // a success answer whose body could not be read (`text`: the client's error text) or
                 // was not the answer (`text`: the reader's error text)
    Count,       // not as many vectors as `EmbedRules::count` asks
    Dimensions,  // a vector over `EmbedRules::max_dimensions`, or an empty one that the rules refuse
    TimedOut,    // `EmbedRules::time_limit` passed first
  };
  Kind kind = Kind::NotSent;
  std::string text;
  unsigned status = 0;
  AnswerFailure answer = AnswerFailure::Other;
};

struct EmbedRules {
  // Whether the body of a failure answer is read, so that its classification looks at it; when not,
  // the reply is dropped unread (its connection closed) and the classification sees an empty body.
  bool read_failure_body = true;
  // The number of vectors the answer must hold (checked first); none: any number.
  std::optional<std::size_t> count;
  // The largest vector (checked over every vector, after the count); none: any size.
  std::optional<std::size_t> max_dimensions;
  bool refuse_empty_vectors = false;
  // The whole call's time limit; none: the client's own time-outs only.
  std::optional<std::chrono::milliseconds> time_limit;
};

using EmbedResult = corvanti::Result<Vectors, EmbedFailure>;

// Sends `body` (compact JSON) to the full endpoint `url` and reads the answer under `rules`: every
// vector of the answer in its order, or the failure.
asio::awaitable<EmbedResult> call(const client::HttpClient& client, std::string url, wire_types::JsonValue body,
                                  EmbedRules rules);

}  // namespace ollama::embed
