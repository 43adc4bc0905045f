#include "rag_indexer/chunk_embedding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <limits>
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_warnings.hpp"
#include "server_core/api_error.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using embed_traffic::EmbedServiceError;
using embed_traffic::EmbedServiceErrorKind;

namespace {

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleeps for `duration`, looking at the cancel flag at once and then every poll period; true when the
// flag ended the sleep.
asio::awaitable<bool> sleep_unless_cancelled(const IndexJob::CancelFlag& flag, Clock::duration duration,
                                             Clock::duration poll) {
  const Clock::time_point end = Clock::now() + duration;
  for (;;) {
    if (flag->load()) co_return true;
    const Clock::time_point now = Clock::now();
    if (now >= end) co_return false;
    co_await sleep_until(std::min(end, now + poll));
  }
}

// What the watcher of one attempt saw first.
enum class WatchEnd { CallEnded, Cancelled, Invalidated, Watchdog };

// The per-attempt stage state that the watcher and the pauses share.
struct FileStage {
  const IndexRunServices& services;
  IndexJob& job;
  const std::string& path;
  Clock::time_point deadline;

  bool registered() const { return services.workspaces.is_registered(job.workspace_id()); }

  asio::awaitable<void> publish_embedding(bool clear_pause) {
    co_await job.publish([&](IndexProgressSnapshot& s) {
      s.phase = IndexPhase::Embedding;
      s.state = IndexJobState::Embedding;
      s.current_path = path;
      if (clear_pause) {
        s.pause_reason.reset();
        s.error_code.reset();
      }
    });
  }
  asio::awaitable<void> publish_paused(std::string_view reason, std::string_view code) {
    co_await job.publish([&](IndexProgressSnapshot& s) {
      s.state = IndexJobState::Paused;
      s.phase = IndexPhase::Embedding;
      s.current_path = path;
      s.pause_reason = std::string(reason);
      s.error_code = std::string(code);
    });
  }
  // The resumption after a pause: Embedding again, pause reason and code cleared (and the phase, after
  // a busy pause).
  asio::awaitable<void> publish_resumed(bool with_phase) {
    co_await job.publish([&](IndexProgressSnapshot& s) {
      if (with_phase) s.phase = IndexPhase::Embedding;
      s.state = IndexJobState::Embedding;
      s.pause_reason.reset();
      s.error_code.reset();
    });
  }

  // The cancel watch, the watchdog and the ticker of one attempt, looked at in that order whenever
  // several are due; `call_ended` (set by the call as it ends) makes the watcher step aside.
  asio::awaitable<WatchEnd> watch(const std::atomic<bool>& call_ended) {
    const IndexTimings& t = services.timings;
    Clock::time_point now = Clock::now();
    Clock::time_point next_poll = now;
    Clock::time_point next_tick = now;
    for (;;) {
      const Clock::time_point wake = std::min({next_poll, deadline, next_tick});
      if (wake > now) co_await sleep_until(wake);
      if (call_ended.load()) co_return WatchEnd::CallEnded;
      now = Clock::now();
      if (now >= next_poll) {
        if (job.cancel_requested()) co_return WatchEnd::Cancelled;
        next_poll = now + t.cancel_poll;
      }
      if (now >= deadline) co_return WatchEnd::Watchdog;
      if (now >= next_tick) {
        if (job.cancel_requested()) co_return WatchEnd::Cancelled;
        if (!registered()) {
          job.raise_cancel();
          co_return WatchEnd::Invalidated;
        }
        co_await publish_embedding(true);
        now = Clock::now();
        next_tick += t.heartbeat_period;
        if (next_tick <= now) next_tick = now + t.heartbeat_period;
      }
    }
  }
};

// One call of the batch embedding service against the watcher: the call's result, or what the
// watcher saw first. A watcher that wins abandons the call and waits for it to end.
struct AttemptEnd {
  std::optional<EmbedBatchResult> call;  // set when the call ended first
  WatchEnd watched = WatchEnd::CallEnded;
};

asio::awaitable<AttemptEnd> run_attempt(FileStage& stage, std::shared_ptr<const std::vector<std::string>> texts,
                                        const std::string& model) {
  auto ex = co_await asio::this_coro::executor;
  auto call_ended = std::make_shared<std::atomic<bool>>(false);
  auto call = [embed = stage.services.embed_batch, texts, model, flag = stage.job.cancel_flag(),
               call_ended]() -> asio::awaitable<std::optional<EmbedBatchResult>> {
    struct MarkEnded {
      std::atomic<bool>& ended;
      ~MarkEnded() { ended.store(true); }
    } mark{*call_ended};
    co_return co_await embed(*texts, model, flag);
  };
  auto watcher = [&stage, call_ended]() -> asio::awaitable<WatchEnd> { co_return co_await stage.watch(*call_ended); };
  auto outcome = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(call), asio::deferred),
                                                                  asio::co_spawn(ex, std::move(watcher), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto& [order, call_error, call_value, watch_error, watch_value] = outcome;
  AttemptEnd end;
  if (order[0] == 0) {
    if (call_error) std::rethrow_exception(call_error);
    end.call = std::move(call_value);
    co_return end;
  }
  if (watch_error) std::rethrow_exception(watch_error);
  if (watch_value == WatchEnd::CallEnded) {
    // The watcher stepped aside for a call that had ended: the call's result counts.
    if (call_error) std::rethrow_exception(call_error);
    end.call = std::move(call_value);
    co_return end;
  }
  end.watched = watch_value;
  co_return end;
}

bool is_interactive_code(std::string_view code) {
  return code == api_error::code::interactive_preempt.text || code == api_error::code::generation_in_progress.text;
}

std::uint32_t add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

}  // namespace

std::chrono::milliseconds retry_backoff(const IndexTimings& timings, std::uint32_t retry) {
  const std::uint32_t shift = std::min<std::uint32_t>(retry == 0 ? 0 : retry - 1, 3);
  return timings.retry_backoff_base * (1 << shift);
}

std::chrono::milliseconds interactive_wait(const IndexTimings& timings, std::uint32_t wait) {
  if (wait <= 1) return timings.interactive_wait_base;
  if (wait == 2) return timings.interactive_wait_base * 2;
  return timings.interactive_wait_base * 4;
}

asio::awaitable<void> mark_embed_stalled(IndexJob& job, std::string path) {
  co_await job.publish([&](IndexProgressSnapshot& s) {
    s.state = IndexJobState::Paused;
    s.phase = IndexPhase::Embedding;
    s.current_path = path;
    s.pause_reason = std::string(kPauseOllamaPressure);
    s.error_code = std::string(kEmbedStalledCode);
  });
}

asio::awaitable<EmbedStageResult> embed_chunks(const IndexRunServices& services, std::span<const TextChunk> chunks,
                                               std::string model, std::shared_ptr<IndexJob> job, std::string path) {
  const IndexTimings& t = services.timings;
  FileStage stage{services, *job, path, Clock::now() + t.embed_watchdog};
  const auto cancelled = [] { return corvanti::err(IndexRunOutcome::cancelled(kCancelledCode)); };
  const auto invalidated = [&] {
    job->raise_cancel();
    return corvanti::err(IndexRunOutcome::cancelled(kWorkspaceInvalidatedCode));
  };
  auto stall = [&]() -> asio::awaitable<EmbedStageResult> {
    co_await mark_embed_stalled(*job, path);
    co_return corvanti::err(IndexRunOutcome::failed(kEmbedStalledCode));
  };

  co_await stage.publish_embedding(false);

  EmbedVectors vectors;
  vectors.reserve(chunks.size());
  for (std::size_t first = 0; first < chunks.size(); first += kEmbedBatchChunks) {
    if (job->cancel_requested()) co_return cancelled();
    if (!stage.registered()) co_return invalidated();
    const std::size_t count = std::min(kEmbedBatchChunks, chunks.size() - first);
    auto texts = std::make_shared<const std::vector<std::string>>(batch_texts(chunks.subspan(first, count)));
    std::uint32_t retry_attempts = 0;
    std::uint32_t interactive_waits = 0;

    for (;;) {
      if (Clock::now() >= stage.deadline) co_return co_await stall();
      AttemptEnd attempt = co_await run_attempt(stage, texts, model);
      if (!attempt.call) {
        switch (attempt.watched) {
          case WatchEnd::Cancelled:
            co_return cancelled();
          case WatchEnd::Invalidated:
            co_return corvanti::err(IndexRunOutcome::cancelled(kWorkspaceInvalidatedCode));
          case WatchEnd::Watchdog:
            warn_watchdog_deadline(path);
            co_return co_await stall();
          case WatchEnd::CallEnded:
            break;  // not reached: run_attempt hands over the call's result then
        }
        co_return corvanti::err(IndexRunOutcome::failed(kEmbedStalledCode));
      }
      EmbedBatchResult& result = *attempt.call;
      if (result) {
        for (auto& v : *result) vectors.push_back(std::move(v));
        break;
      }
      const EmbedServiceError error = result.error();
      if (error.kind == EmbedServiceErrorKind::Cancelled) co_return cancelled();

      if (error.code == kPauseSystemBusy) {
        // Busy pause: wait for the machine to calm down; the pause does not count against the watchdog.
        const Clock::time_point pause_started = Clock::now();
        co_await stage.publish_paused(kPauseSystemBusy, error.code);
        // The flag and the machine are looked at once per recheck period; a cancel is seen at the next.
        bool stopped = false;
        for (;;) {
          if (job->cancel_requested()) {
            stopped = true;
            break;
          }
          if (!services.system_busy()) break;
          co_await sleep_until(Clock::now() + t.busy_recheck);
        }
        if (stopped) co_return cancelled();
        stage.deadline += Clock::now() - pause_started;
        if (job->cancel_requested()) co_return cancelled();
        if (!stage.registered()) co_return invalidated();
        co_await stage.publish_resumed(true);
        continue;
      }

      const bool final_error =
          error.kind == EmbedServiceErrorKind::InvalidInput || error.kind == EmbedServiceErrorKind::Permanent;
      if (final_error) {
        warn_direct_embedding_failed(error.code);
        co_return corvanti::err(IndexRunOutcome::failed(error.code));
      }

      if (is_interactive_code(error.code)) {
        // Interactive work holds the engine: wait and try again, without limit; the wait moves the deadline.
        interactive_waits = add_one(interactive_waits);
        co_await stage.publish_paused(kPauseInteractive, error.code);
        const Clock::time_point pause_started = Clock::now();
        if (co_await sleep_unless_cancelled(job->cancel_flag(), interactive_wait(t, interactive_waits), t.cancel_poll)) {
          co_return cancelled();
        }
        stage.deadline += Clock::now() - pause_started;
        co_await stage.publish_resumed(false);
        continue;
      }

      // Any other retryable failure: back off and try again, at most four times per batch.
      retry_attempts = add_one(retry_attempts);
      if (retry_attempts > kMaxEmbedRetries) {
        warn_retry_budget_exhausted(error.code, retry_attempts);
        co_return corvanti::err(IndexRunOutcome::failed(error.code));
      }
      co_await stage.publish_paused(kPauseOllamaPressure, error.code);
      if (co_await sleep_unless_cancelled(job->cancel_flag(), retry_backoff(t, retry_attempts), t.cancel_poll)) {
        co_return cancelled();
      }
      co_await stage.publish_resumed(false);
    }
  }
  if (vectors.size() != chunks.size()) co_return corvanti::err(IndexRunOutcome::failed(kEmbedCountMismatchCode));
  co_return vectors;
}

}  // namespace rag_indexer
