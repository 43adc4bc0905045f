#pragma once
// The batch embedding service of the retrieval indexer.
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
// The engine call is the one of ollama/embed.hpp, through the shared HTTP client, with the failure
// body read, one vector per text of 1 to 8192 numbers, and the call limit; its failures are the
// service's as `call_error` words them.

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
#include "ollama/embed.hpp"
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
using Vectors = ollama::embed::Vectors;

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

// ---- the engine call (ollama/embed.hpp) ----

// The service's failure for a failure answer of the engine: 429 and 503 Transient "embed_http_failed";
// 500 Transient "embed_runner_dead" when the runner died, else Transient "embed_http_failed"; any
// other status Permanent "embed_http_failed".
EmbedServiceError answer_error(ollama::embed::AnswerFailure failure);

// The service's failure for a failure of its engine call: Transient "embed_request_failed" (not sent,
// no answer), the failure answer's (`answer_error`), Permanent "embed_parse_failed" (body unreadable
// or not the answer), "embed_count_mismatch" (not one vector per text), "embed_dimension_invalid" (a
// vector of 0 or more than 8192 numbers), Transient "embed_timeout" (the call limit passed).
EmbedServiceError call_error(const ollama::embed::EmbedFailure& failure);

// ---- the service ----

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
