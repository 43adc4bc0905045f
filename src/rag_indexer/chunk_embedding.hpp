#pragma once
// The embedding stage of the per-file pipeline: a file's chunks become vectors through the batch
// embedding service, 32 chunks per call, one call at a time.
//
// Each call (an attempt) runs beside a watcher that looks at, in this order whenever several are due,
// the cancel flag (every 25 ms), the file's watchdog deadline and the heartbeat ticker (due at once,
// then every 5 s: it checks the cancel flag and the workspace's registration, then publishes the
// Embedding state again). The call itself always comes first: a call that has ended wins over
// anything the watcher found at the same moment. Whatever ends an attempt other than the call
// abandons the call (a terminal cancellation) and waits for it to give back what it holds.
//
// Failures of the call, by kind and code:
//   cancelled                        -> stop Cancelled "cancelled"
//   "system_busy" (any other kind)   -> busy pause: Paused "system_busy" until the machine calms down
//                                       (looked at every 500 ms); the pause moves the deadline
//   final (InvalidInput, Permanent)  -> WARN "direct embedding failed", stop Failed with the code
//   "INTERACTIVE_PREEMPT", "GENERATION_IN_PROGRESS" (retryable)
//                                    -> interactive wait: Paused "interactive", 250, 500, then 1000 ms
//                                       each, without limit; the wait moves the deadline
//   other retryable                  -> retry pause: Paused "ollama_pressure", back-off 250, 500, 1000,
//                                       2000 ms (counts against the deadline); the fifth failure of a
//                                       batch ends with WARN "direct embedding retry budget exhausted"
//                                       and a stop Failed with the code
// The watchdog (or a deadline already passed when an attempt is due) stalls the file: Paused
// "ollama_pressure" / "embed_stalled", then a stop Failed "embed_stalled" (the watchdog also logs WARN
// "embedding watchdog deadline exceeded"). Every wait is asynchronous; the call, the back-offs and the
// interactive waits look at the cancel flag every 25 ms, a busy pause at each of its 500 ms rechecks.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rag_indexer/chunker.hpp"
#include "rag_indexer/index_job.hpp"
#include "rag_indexer/index_run_services.hpp"

namespace rag_indexer {

inline constexpr std::size_t kEmbedBatchChunks = 32;
// Failed attempts of one batch with a retryable error before the batch fails (the fifth fails it).
inline constexpr std::uint32_t kMaxEmbedRetries = 4;

inline constexpr std::string_view kEmbedStalledCode = "embed_stalled";
inline constexpr std::string_view kEmbedCountMismatchCode = "embed_count_mismatch";
inline constexpr std::string_view kPauseSystemBusy = "system_busy";
inline constexpr std::string_view kPauseInteractive = "interactive";
inline constexpr std::string_view kPauseOllamaPressure = "ollama_pressure";

// The wait before retry `retry` (1-based): base * 2^min(retry - 1, 3).
std::chrono::milliseconds retry_backoff(const IndexTimings& timings, std::uint32_t retry);
// The interactive wait number `wait` (1-based): base, 2 * base, then 4 * base.
std::chrono::milliseconds interactive_wait(const IndexTimings& timings, std::uint32_t wait);

using EmbedStageResult = corvanti::Result<EmbedVectors, IndexRunOutcome>;

// The stage: one vector per chunk, in chunk order, or the stop that ends the run. Publishes on the
// job: Embedding (with the path) at the start, even for a file without chunks; heartbeats; the
// pauses and resumptions; the stall. The workspace is the job's. `chunks` must outlive the await.
boost::asio::awaitable<EmbedStageResult> embed_chunks(const IndexRunServices& services, std::span<const TextChunk> chunks,
                                                      std::string model, std::shared_ptr<IndexJob> job,
                                                      std::string path);

// Publishes the stall of a file's embedding: state Paused, phase "embedding", the path, pause reason
// "ollama_pressure", error code "embed_stalled" (a terminal job only announces and persists its copy).
boost::asio::awaitable<void> mark_embed_stalled(IndexJob& job, std::string path);

}  // namespace rag_indexer
