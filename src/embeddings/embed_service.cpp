/*
 * Embeds one batch of texts for the indexer by sending it to the engine's embed endpoint as
 * consecutive sub-batches, strictly one after another. `embed_batch` first validates the whole
 * batch and takes the single batch permit. Then, for each sub-batch, it checks the cancel flag,
 * the load and the preemption test, and passes the traffic gate in the background class. It then
 * races the timed engine call against `watch_traffic`, which polls the same flag and test. Vectors
 * are appended in text order, and the first failure ends the batch. `call_error` and
 * `answer_error` turn engine failures into service errors.
 */
#include "embeddings/embed_service.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/async_race.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "resource_planning/resource_plan.hpp"
#include "path_validation/field_checks.hpp"

namespace embed_service {

using embed_traffic::EmbedTrafficClass;
using wire_types::JsonValue;
using Outcome = corvanti::Result<Vectors, EmbedServiceError>;

namespace {

// The logger is looked up once, on the first call, and shared by every later log line.
const std::shared_ptr<spdlog::logger>& diagnostics_log() {
  static const auto log = logging::get_target("rag_diagnostics");
  return log;
}

// The gate's cancellation signal for a batch: the cancel flag, watched every 25 ms.
class CancelFlagSignal final : public embed_traffic::CancelSignal {
 public:
  explicit CancelFlagSignal(IndexCancelFlag flag) : flag_(std::move(flag)) {}
  bool fired() const noexcept override { return flag_->load(); }
  asio::awaitable<void> wait() const override { return wait_cancelled(flag_); }

 private:
  IndexCancelFlag flag_;
};

// The engine call of one sub-batch under the call limit: one vector per text, each of 1 to 8192 numbers.
asio::awaitable<Outcome> timed_call(const ollama::client::HttpClient& client, std::string url, JsonValue body,
                                    std::size_t text_count, std::chrono::milliseconds limit) {
  // These rules make the engine call refuse an answer whose vector count differs from the
  // sub-batch's text count, any empty vector, and any vector longer than kMaxDimensions.
  ollama::embed::EmbedRules rules;
  rules.count = text_count;
  rules.max_dimensions = kMaxDimensions;
  rules.refuse_empty_vectors = true;
  rules.time_limit = limit;
  auto result = co_await ollama::embed::call(client, std::move(url), std::move(body), rules);
  if (!result) co_return corvanti::err(call_error(result.error()));
  co_return std::move(result).value();
}

// True for the outcomes of the race that came from the call or its time limit (those are logged).
bool ended_by_call(const Outcome& outcome) {
  if (outcome) return true;
  const EmbedServiceError& e = outcome.error();
  // A Cancelled outcome comes from the cancel watcher, never from the engine call, so it is not
  // logged.
  if (e.kind == EmbedServiceErrorKind::Cancelled) return false;
  // The two preemption codes can only come from `watch_traffic`. Any other failure (timeout,
  // answer, parse, count) was produced by the call itself.
  return e.code != embed_traffic::code(embed_traffic::EmbedTrafficRejection::GenerationInProgress) &&
         e.code != embed_traffic::code(embed_traffic::EmbedTrafficRejection::InteractivePreempt);
}

void log_request(const Outcome& outcome, std::string_view model, std::size_t items, std::uint64_t bytes,
                 std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The model name comes from the client, so it is cut and escaped before it reaches the log line.
  const std::string shown = text::loggable(model);
  if (outcome) {
    diagnostics_log()->info(
        "RAG embedding batch completed model={} batch_items={} batch_bytes={} elapsed_ms={} embedding_count={} "
        "outcome=ok",
        shown, items, bytes, ms, outcome->size());
  } else {
    diagnostics_log()->info(
        "RAG embedding batch failed model={} batch_items={} batch_bytes={} elapsed_ms={} error_code={} outcome=error",
        shown, items, bytes, ms, outcome.error().code_or_kind());
  }
}

// The embedding base without its trailing "/" (and white space), followed by the path.
std::string service_url(std::string_view base) { return ollama::client::api_url(base, "/api/embed"); }

}  // namespace

std::uint64_t byte_total(const std::vector<std::string>& texts, std::size_t first, std::size_t last) {
  std::uint64_t total = 0;
  for (std::size_t i = first; i < last; ++i) {
    const std::uint64_t n = texts[i].size();
    // The sum saturates rather than wrapping. With total = max − 5 and n = 10 it returns max,
    // which is above every batch limit, so the size check still refuses the batch.
    if (n > std::numeric_limits<std::uint64_t>::max() - total) return std::numeric_limits<std::uint64_t>::max();
    total += n;
  }
  return total;
}

std::size_t sub_batch_end(const std::vector<std::string>& texts, std::size_t first) {
  // Requires first < texts.size(). The first text is always taken, so a 100,000-byte text becomes
  // a sub-batch of its own.
  std::size_t end = first + 1;
  std::uint64_t bytes = texts[first].size();
  // For texts of 20,000 and 15,000 bytes, 35,000 > 32,768, so the sub-batch ends after the first.
  // Forty texts of 100 bytes stop at 32 texts.
  while (end < texts.size() && end - first < kSubBatchTexts && bytes + texts[end].size() <= kSubBatchBytes) {
    bytes += texts[end].size();
    ++end;
  }
  return end;
}

EmbedServiceError answer_error(ollama::embed::AnswerFailure failure) {
  // Only the runner-died case gets its own code. Whether the error is Transient or Permanent is
  // decided by `is_retryable`.
  const std::string_view code =
      failure == ollama::embed::AnswerFailure::RunnerDead ? "embed_runner_dead" : "embed_http_failed";
  return ollama::embed::is_retryable(failure) ? EmbedServiceError::transient(code) : EmbedServiceError::permanent(code);
}

EmbedServiceError call_error(const ollama::embed::EmbedFailure& failure) {
  using Kind = ollama::embed::EmbedFailure::Kind;
  switch (failure.kind) {
    case Kind::NotSent: return EmbedServiceError::transient("embed_request_failed");
    case Kind::Answer: return answer_error(failure.answer);
    case Kind::Unreadable: return EmbedServiceError::permanent("embed_parse_failed");
    case Kind::Count: return EmbedServiceError::permanent("embed_count_mismatch");
    case Kind::Dimensions: return EmbedServiceError::permanent("embed_dimension_invalid");
    case Kind::TimedOut: return EmbedServiceError::transient("embed_timeout");
  }
  // This line is reached only by a kind value outside the listed enumerators.
  return EmbedServiceError::permanent("embed_parse_failed");
}

// The flag is polled, not notified, so a cancellation is noticed up to one poll period late.
asio::awaitable<void> wait_cancelled(IndexCancelFlag flag) {
  while (!flag->load()) co_await async_race::sleep_for(kPollPeriod);
}

// ---- the service ----

EmbedBatchService::EmbedBatchService(embed_traffic::EmbedTrafficGate& gate, const ollama::client::Endpoints& endpoints,
                                     EmbedServiceOptions options)
    : gate_(gate), endpoints_(endpoints), options_(std::move(options)), batch_semaphore_(async_semaphore::Semaphore::create(1)) {}

// The cancel flag first, then the gate's preemption test; none while the request may go on.
std::optional<EmbedServiceError> EmbedBatchService::stop_reason(const IndexCancelFlag& flag) const {
  // The cancel flag is tested before preemption, so a cancelled batch reports Cancelled even while
  // the gate would also stop it.
  if (flag->load()) return EmbedServiceError::cancelled();
  if (const auto reason = gate_.preemption_reason()) return EmbedServiceError::transient(embed_traffic::code(*reason));
  return std::nullopt;
}

// The loop ends only with a stop reason. Otherwise the race is decided by the timed call.
asio::awaitable<EmbedServiceError> EmbedBatchService::watch_traffic(IndexCancelFlag flag) const {
  for (;;) {
    if (auto reason = stop_reason(flag)) co_return *reason;
    co_await async_race::sleep_for(kPollPeriod);
  }
}

asio::awaitable<Outcome> EmbedBatchService::race_preemption(IndexCancelFlag flag, asio::awaitable<Outcome> timed) const {
  // Alternative 0 is the watcher, so a stop reason that wins becomes the sub-batch's error and
  // abandons the call.
  auto raced = co_await async_race::first_of(watch_traffic(flag), std::move(timed));
  if (raced.index() == 0) co_return corvanti::err(std::get<0>(raced));
  co_return std::move(std::get<1>(raced));
}

asio::awaitable<Outcome> EmbedBatchService::embed_batch(const std::vector<std::string>& texts, std::string model,
                                                         IndexCancelFlag cancel) const {
  using E = EmbedServiceError;
  // An empty batch returns before taking the permit or looking up the URL.
  if (texts.empty()) co_return Vectors{};
  if (texts.size() > kMaxBatchTexts) co_return corvanti::err(E::invalid_input("embed_batch_too_large"));
  if (!path_validation::validate_model_name(model)) co_return corvanti::err(E::invalid_input("invalid_embed_model"));
  // `byte_total` saturates on overflow, so an overflowing sum fails here as too large.
  if (byte_total(texts) > kMaxBatchBytes) co_return corvanti::err(E::invalid_input("embed_batch_bytes_too_large"));
  if (std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.size() > kMaxTextBytes; })) {
    co_return corvanti::err(E::invalid_input("embed_item_too_large"));
  }

  // The batch permit, held until the batch returns; the cancel flag is looked at first.
  if (cancel->load()) co_return corvanti::err(E::cancelled());
  // The permit is tried without suspending first. A wait that the cancel flag can end happens only
  // when another batch holds it.
  async_semaphore::OwnedPermit batch_permit = batch_semaphore_->try_acquire();
  if (!batch_permit) {
    auto raced = co_await async_race::first_of(wait_cancelled(cancel), batch_semaphore_->acquire());
    // The flag is tested again after a won permit, so a batch cancelled as its permit arrives does
    // not start. The permit goes back when the coroutine returns.
    if (raced.index() == 0 || cancel->load()) co_return corvanti::err(E::cancelled());
    batch_permit = std::move(std::get<1>(raced));
  }

  // The URL is read once per batch, so the sub-batches of one batch all go to the same endpoint.
  const std::string url = service_url(co_await endpoints_.get_embed_ollama_url());
  const ollama::client::HttpClient& client = endpoints_.http_client();
  const JsonValue keep_alive = resource_plan::keep_alive_for_role(resource_plan::WorkloadRole::Index);
  // One signal serves every gate pass of this batch, letting the gate's wait for the engine permit
  // end on the cancel flag.
  const CancelFlagSignal signal(cancel);
  Vectors result;
  result.reserve(texts.size());

  for (std::size_t first = 0; first < texts.size();) {
    const std::size_t last = sub_batch_end(texts, first);
    // These tests are repeated before each sub-batch because interactive traffic or generation may
    // have started while the previous one ran.
    if (cancel->load()) co_return corvanti::err(E::cancelled());
    if (options_.system_busy()) co_return corvanti::err(E::transient("system_busy"));
    if (const auto reason = gate_.preemption_reason()) {
      co_return corvanti::err(E::transient(embed_traffic::code(*reason)));
    }
    // The background class is refused at once while generation or other embed traffic is counted.
    // Only the wait for the engine permit can suspend here.
    auto admitted = co_await gate_.acquire(EmbedTrafficClass::BackgroundIndex, signal);
    if (!admitted) {
      if (admitted.error() == embed_traffic::EmbedTrafficRejection::Cancelled) co_return corvanti::err(E::cancelled());
      co_return corvanti::err(E::transient(embed_traffic::code(admitted.error())));
    }
    embed_traffic::EmbedTrafficGuard guard = std::move(admitted).value();

    // The byte count is taken only for the diagnostics line.
    const std::uint64_t batch_bytes = byte_total(texts, first, last);
    const auto started = std::chrono::steady_clock::now();
    JsonValue body = ollama::embed::request_body(model, ollama::embed::input_array(texts, first, last), keep_alive);
    Outcome outcome = co_await race_preemption(
        cancel, timed_call(client, url, std::move(body), last - first, options_.call_time_limit));
    // Outcomes made by the watcher are not logged.
    if (ended_by_call(outcome) && index_signals::rag_diagnostics_enabled()) {
      log_request(outcome, model, last - first, batch_bytes, std::chrono::steady_clock::now() - started);
    }
    // The class slot and engine permit go back before the error test and before the next
    // iteration. While this background slot is still counted, the next gate pass would be refused
    // as InteractivePreempt.
    guard.release();
    if (!outcome) co_return corvanti::err(outcome.error());
    // Sub-batches run in order, and each answer holds one vector per text, so `result` follows the
    // order of `texts`.
    for (auto& v : *outcome) result.push_back(std::move(v));
    first = last;
  }
  co_return result;
}

}  // namespace embed_service
