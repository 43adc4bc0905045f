#pragma once
// Index jobs of the retrieval index: the registry of each workspace's most recent job, and the
// recovery at start-up of the jobs that the previous process left unfinished.
//
// So far the registry holds no job: jobs are created and registered by the start of an index run.
// A job's handle carries its cancel flag; the progress snapshot and its channel join it with the runs.
// The process has one registry, which start-up makes and hands to whoever uses it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/index_signals.hpp"

namespace rag_store {
class RagPool;
}

namespace index_jobs {

using index_signals::IndexCancelFlag;

// Marks the index jobs that the previous process left unfinished as failed ("backend_restarted"), once,
// before the server listens. A failure is logged at WARN ("could not recover index jobs") and start-up
// goes on. Blocking (SQLite): run it through runtime::run_blocking.
void recover_jobs_at_startup(rag_store::RagPool& db);

// The shared record of one index job.
struct IndexJobHandle {
  IndexCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// The most recent index job of each workspace, by workspace id trimmed of white space, behind one
// plain lock that is held only for a lookup, an insertion or a removal (nothing is awaited under it).
class IndexJobRegistry {
 public:
  IndexJobRegistry() = default;
  IndexJobRegistry(const IndexJobRegistry&) = delete;
  IndexJobRegistry& operator=(const IndexJobRegistry&) = delete;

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

}  // namespace index_jobs
