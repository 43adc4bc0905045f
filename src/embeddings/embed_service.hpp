#pragma once
// The batch embedding service of the retrieval indexer, and the engine's embedding call.
//
// `EmbedBatchService::embed_batch` embeds the texts of one batch of chunks: one batch at a time per
// service, and the process has one (a single-permit semaphore, waited for in arrival order), split into sub-batches of at most 32 texts
// and 32,768 bytes (a sub-batch always takes its first text, whatever its size). Before each
// sub-batch it checks the cancel flag, the machine's load and the gate's preemption test, then passes
// the embed traffic gate in the background class; while the engine request runs, a watcher looks at
// the cancel flag and at the preemption test every 25 ms and abandons the request (its connection is
// closed) as soon as either asks for it. Between sub-batches it holds only the batch permit. Every
// failure ends the whole batch; retrying is the indexer's business (it gets the kind and the code).
//
// The engine call. One POST of {"input", "keep_alive", "model"} (keys in byte order) to
// <base>/api/embed through the shared HTTP client; the answer {"embeddings": [[...], ...]} is read
// whole (at most the client's 64 MiB reply bound) and its numbers narrowed to 32-bit floats. A
// transport failure before the answer's status line and a failure while its body is read are told
// apart: the first means the request did not get through, the second that the answer is unusable.
// The route side of the same call lives in routes/embed.hpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_semaphore.hpp"
#include "common/index_signals.hpp"
#include "common/result.hpp"
#include "embeddings/embed_service_options.hpp"
#include "embeddings/embed_traffic.hpp"
#include "ollama/http_client.hpp"
#include "wire_types/json/json_value.hpp"

namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}

namespace embed_service {

namespace asio = boost::asio;
using embed_traffic::EmbedServiceError;
using embed_traffic::EmbedServiceErrorKind;
using index_signals::IndexCancelFlag;
using Vectors = std::vector<std::vector<float>>;

// ---- limits ----

inline constexpr std::size_t kMaxBatchTexts = 256;
inline constexpr std::uint64_t kMaxBatchBytes = 2'097'152;
inline constexpr std::uint64_t kMaxTextBytes = 100'000;
inline constexpr std::size_t kSubBatchTexts = 32;
inline constexpr std::uint64_t kSubBatchBytes = 32'768;
inline constexpr std::size_t kMaxDimensions = 8192;
// The polling period of the watchers (the time limits: embed_service_options.hpp).
inline constexpr std::chrono::milliseconds kPollPeriod{25};

// The sum of the byte lengths of texts[first, last); the largest 64-bit value when it overflows.
std::uint64_t byte_total(const std::vector<std::string>& texts, std::size_t first, std::size_t last);
inline std::uint64_t byte_total(const std::vector<std::string>& texts) { return byte_total(texts, 0, texts.size()); }

// The end of the sub-batch that starts at `first` (< texts.size()): it takes texts[first] whatever
// its size, then each following text while it holds fewer than 32 texts and the bytes, that text
// included, stay at or below 32,768.
std::size_t sub_batch_end(const std::vector<std::string>& texts, std::size_t first);

// ---- the engine call (shared by both sides) ----

// The request body {"input": input, "keep_alive": keep_alive, "model": model} (written in key order).
wire_types::JsonValue request_body(std::string_view model, wire_types::JsonValue input,
                                   wire_types::JsonValue keep_alive);
// `input` as the JSON array of texts[first, last).
wire_types::JsonValue input_array(const std::vector<std::string>& texts, std::size_t first, std::size_t last);

// The answer of one POST to the embedding endpoint.
struct EngineAnswer {
  unsigned status = 0;
  std::string body;  // the whole body; empty for a failure answer whose body could not be read
  bool is_success() const { return status >= 200 && status <= 299; }
};
// Why no usable answer came: before the status line (`after_status` false: the request did not get
// through), or while a success answer's body was read.
struct ExchangeFailure {
  bool after_status = false;
  std::string text;  // the HTTP client's error text (credentials of the URL left out)
};
// Sends the body (compact JSON) and reads the whole answer. A cancellation of the awaiting coroutine abandons the
// transfer (its connection is closed) and ends with operation_aborted.
asio::awaitable<corvanti::Result<EngineAnswer, ExchangeFailure>> post_embed(const ollama::client::HttpClient& client,
                                                                             std::string url,
                                                                             const wire_types::JsonValue& body);

// The vectors of a success answer's body ({"embeddings": [...]}: required, once; other keys skipped),
// or the reader's error text.
corvanti::Result<Vectors, std::string> parse_embed_answer(std::string_view body);

// ---- the service ----

// The service-side call: the vectors, or Transient "embed_request_failed" (not sent, no answer),
// Permanent "embed_parse_failed" (body unreadable or not the answer), "embed_count_mismatch" (not
// one vector per text), "embed_dimension_invalid" (a vector of 0 or more than 8192 numbers), or the
// classification of a failure answer. No time limit of its own.
asio::awaitable<corvanti::Result<Vectors, EmbedServiceError>> call_ollama_embed(const ollama::client::HttpClient& client,
                                                                                std::string url,
                                                                                wire_types::JsonValue body,
                                                                                std::size_t text_count);

// Completes when the flag is set: looks at once, then after every 25 ms.
asio::awaitable<void> wait_cancelled(IndexCancelFlag flag);

// The batch embedding service. The gate must outlive it, and it every batch under way.
class EmbedBatchService {
 public:
  // `options.system_busy` must be set. The batches go to the embedding endpoint of `endpoints`; the gate
  // and the endpoints outlive the service.
  EmbedBatchService(embed_traffic::EmbedTrafficGate& gate, const ollama::client::Endpoints& endpoints,
                    EmbedServiceOptions options);
  EmbedBatchService(const EmbedBatchService&) = delete;
  EmbedBatchService& operator=(const EmbedBatchService&) = delete;

  // Embeds the texts for the indexer, one vector per text in their order. `texts` must outlive the
  // await. Checks, in order: no texts (an empty list at once), more than 256 texts
  // ("embed_batch_too_large"), the model name ("invalid_embed_model"), more than 2 MiB in all
  // ("embed_batch_bytes_too_large"), a text over 100,000 bytes ("embed_item_too_large"), all
  // InvalidInput. Then the batch permit (cancellable), and per sub-batch the cancel flag (Cancelled),
  // the machine's load (Transient "system_busy"), the preemption test and the gate (Transient with the
  // rejection's code, or Cancelled), and the request under the call limit (Transient "embed_timeout")
  // inside `race_preemption`. With CORVANTI_RAG_DIAGNOSTICS on, each request that ended with its
  // answer or its time limit logs "RAG embedding batch completed" or "... failed" under the target
  // "rag_diagnostics".
  asio::awaitable<corvanti::Result<Vectors, EmbedServiceError>> embed_batch(const std::vector<std::string>& texts,
                                                                            std::string model,
                                                                            IndexCancelFlag cancel) const;

  // Runs the timed engine call of one sub-batch against two watchers, looked at in this order every
  // 25 ms: the cancel flag (-> Cancelled) and the gate's preemption test (-> Transient
  // "GENERATION_IN_PROGRESS" or "INTERACTIVE_PREEMPT"). A watcher that wins abandons the call.
  asio::awaitable<corvanti::Result<Vectors, EmbedServiceError>> race_preemption(
      IndexCancelFlag flag, asio::awaitable<corvanti::Result<Vectors, EmbedServiceError>> timed_call) const;

  // The single-permit semaphore that serialises the batches.
  const std::shared_ptr<async_semaphore::Semaphore>& batch_semaphore() const noexcept { return batch_semaphore_; }
  embed_traffic::EmbedTrafficGate& gate() const noexcept { return gate_; }
  // The endpoints whose embedding endpoint the batches go to.
  const ollama::client::Endpoints& endpoints() const noexcept { return endpoints_; }
  // The limits in force (the product's: kCallTimeLimit and kBatchRequestTimeLimit).
  std::chrono::milliseconds call_time_limit() const noexcept { return options_.call_time_limit; }
  std::chrono::milliseconds batch_time_limit() const noexcept { return options_.batch_time_limit; }

 private:
  std::optional<EmbedServiceError> stop_reason(const IndexCancelFlag& flag) const;
  asio::awaitable<EmbedServiceError> watch_traffic(IndexCancelFlag flag) const;

  embed_traffic::EmbedTrafficGate& gate_;
  const ollama::client::Endpoints& endpoints_;
  const EmbedServiceOptions options_;
  const std::shared_ptr<async_semaphore::Semaphore> batch_semaphore_;
};

}  // namespace embed_service
