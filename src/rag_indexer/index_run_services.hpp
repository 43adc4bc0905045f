#pragma once
// What an index run and its per-file tasks reach outside themselves: rag.db (its pool and write lock),
// the workspace registry, the batch embedding service, the machine's busy reading, the embedding
// endpoint, and the timings of the embedding stage. Start-up fills it with the process's own
// (`process_run_services`); tests build one over their own store and registry, with a fake embedding
// call or shortened timings, so nothing here is a global.
//
// Also the entry point of the per-file pipeline (`index_file`), which the full and the incremental
// run call once per discovered file, and the result it hands back.
//
// Lifetime: the references must outlive every run that holds the services (in the product they are
// members of the process context).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/index_signals.hpp"
#include "common/result.hpp"
#include "embeddings/embed_traffic.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_job.hpp"
#include "rag_indexer/index_policy.hpp"
#include "rag_indexer/run_identity.hpp"

namespace hardware_profiler {
class BusyReadings;  // hardware/hardware_profiler.hpp
}
namespace rag_store {
class RagPool;
}
namespace workspace_registry {
class WorkspaceRegistry;
}
namespace embed_service {
class EmbedBatchService;
}

namespace rag_indexer {

using EmbedVectors = std::vector<std::vector<float>>;
using EmbedBatchResult = corvanti::Result<EmbedVectors, embed_traffic::EmbedServiceError>;

// The batch embedding call: one vector per text, in order, or the service's error (kind and code).
// `texts` stays alive until the returned operation ends. In the product: the process's
// embed_service::EmbedBatchService::embed_batch.
using EmbedBatchCall = std::function<boost::asio::awaitable<EmbedBatchResult>(
    const std::vector<std::string>& texts, std::string model, index_signals::IndexCancelFlag cancel)>;

// The machine's busy flag (the CPU-load monitor's SYSTEM_BUSY reading in the product). Must not wait.
using BusyProbe = std::function<bool()>;

// The embedding endpoint as it stands now (that of the batch embedding service's endpoints in the product).
using EndpointReader = std::function<boost::asio::awaitable<std::string>()>;

// The timings of the embedding stage. The defaults are the product's; tests shorten them.
struct IndexTimings {
  // How long one file's embedding may take, counted from the stage's start (busy and interactive
  // pauses move the deadline, retry back-offs do not).
  std::chrono::milliseconds embed_watchdog{120'000};
  // The heartbeat while an engine call runs: at once, then every period.
  std::chrono::milliseconds heartbeat_period{5'000};
  // How often a waiting stage looks at the cancel flag.
  std::chrono::milliseconds cancel_poll{25};
  // How often a busy pause looks at the machine's busy flag again.
  std::chrono::milliseconds busy_recheck{500};
  // Retry back-off: base * 2^min(n - 1, 3) before the n-th retry (250, 500, 1000, 2000 ms).
  std::chrono::milliseconds retry_backoff_base{250};
  // Interactive waits: base, 2 * base, then 4 * base each (250, 500, 1000 ms).
  std::chrono::milliseconds interactive_wait_base{250};
  friend bool operator==(const IndexTimings&, const IndexTimings&) = default;
};

struct IndexRunServices {
  rag_store::RagPool& db;                            // rag.db: pool, schema and write lock
  workspace_registry::WorkspaceRegistry& workspaces;  // registration tests and the roots' containment
  EmbedBatchCall embed_batch;                        // the batch embedding service
  BusyProbe system_busy;                             // read every busy_recheck during a busy pause
  EndpointReader embed_endpoint;                     // read by the runtime configuration event only
  IndexTimings timings;
};

// The services of the running process: the store, registry, batch embedding service and CPU-load
// readings given (the references must outlive the services), the embedding endpoint of the service's
// endpoints and the product's timings.
IndexRunServices process_run_services(rag_store::RagPool& db, workspace_registry::WorkspaceRegistry& workspaces,
                                      const embed_service::EmbedBatchService& embeddings,
                                      std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load);

// ---- the per-file pipeline ----

// The success result of one file, which the run adds to its counters: processed_files + 1,
// changed_files + 1 when `changed`, skipped_files + 1 when `skipped`, chunks + chunk_count.
struct FileOutcome {
  std::string path;  // the file's key (its path text, invalid UTF-8 replaced by U+FFFD)
  std::uint64_t chunk_count = 0;
  bool changed = false;
  bool skipped = false;
  friend bool operator==(const FileOutcome&, const FileOutcome&) = default;
};

// A file's outcome, or the stop (Cancelled or Failed with its code) that ends the whole run.
using FileResult = corvanti::Result<FileOutcome, IndexRunOutcome>;

// Handles one discovered file of a run: the status record of an excluded or too-large file; else the
// manifest lookup, the metadata shortcut, the read (the path resolved, then read through a descriptor
// opened without following a link and checked inside the policy's roots; a file gone since discovery
// is removed from the index and the run goes on), the binary test, the content shortcut, chunking,
// embedding (publishing the stage's snapshots on the job), the run's identity and the chunk write.
// The workspace is the job's. Blocking steps run on the blocking pool with copies of what they need;
// a step that has started finishes even when the awaiting task is abandoned, and its result is then
// dropped (a chunk write under way still commits).
boost::asio::awaitable<FileResult> index_file(const IndexRunServices& services, std::shared_ptr<IndexJob> job,
                                              DiscoveredFile file, std::shared_ptr<const IndexPolicy> policy,
                                              std::string model, std::shared_ptr<RunIdentitySlot> identity);

}  // namespace rag_indexer
