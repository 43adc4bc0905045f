#pragma once
// Index jobs of the retrieval index: the process-wide registry of each workspace's most recent job.
//
// So far the registry holds no job: jobs are created and registered by the start of an index run.
// A job's handle carries its cancel flag; the progress snapshot and its channel join it with the runs.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rag_store {
class RagPool;
}

namespace rag_indexer {

// The cancel flag of one index run: raised by a cancel request or the invalidation of the
// workspace, never lowered again. Shared on its own, so that a blocking task or the batch embedding
// service can hold it without the job's handle.
using IndexCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Marks the index jobs that the previous process left unfinished as failed ("backend_restarted"), once,
// before the server listens. A failure is logged at WARN ("could not recover index jobs") and start-up
// goes on. Blocking (SQLite): run it through runtime::run_blocking.
void recover_jobs_at_startup();
void recover_jobs_at_startup(rag_store::RagPool& db);

// The shared record of one index job.
struct IndexJobHandle {
  IndexCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// The diagnostics switch of indexing: CORVANTI_RAG_DIAGNOSTICS, read at every call; on when its value,
// trimmed of white space and ASCII-lower-cased, is "1", "on", "yes" or "true".
inline constexpr std::string_view kDiagnosticsVariable = "CORVANTI_RAG_DIAGNOSTICS";
bool rag_diagnostics_enabled();

// The most recent index job of each workspace, by workspace id trimmed of white space, behind one
// plain lock that is held only for a lookup, an insertion or a removal (nothing is awaited under it).
class IndexJobRegistry {
 public:
  IndexJobRegistry() = default;
  IndexJobRegistry(const IndexJobRegistry&) = delete;
  IndexJobRegistry& operator=(const IndexJobRegistry&) = delete;

  // The process-wide registry, created empty on first use.
  static IndexJobRegistry& instance();

  // Makes `handle` the job of the workspace, replacing an earlier one.
  void insert(std::string_view workspace_id, std::shared_ptr<IndexJobHandle> handle);
  // The workspace's job, or null.
  std::shared_ptr<IndexJobHandle> find(std::string_view workspace_id) const;
  // Raises the cancel flag of the workspace's job; false when the workspace has none.
  bool cancel(std::string_view workspace_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<IndexJobHandle>> jobs_;
};

}  // namespace rag_indexer
