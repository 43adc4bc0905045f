#pragma once
// The most recent index job of each workspace: the registry through which the index routes start,
// read and cancel jobs, and through which workspace invalidation raises a job's cancel flag.
//
// - Keyed by the workspace id trimmed of white space. A workspace has at most one unfinished job.
// - A job stays registered after it has ended (with its terminal snapshot and its channel) until the
//   next accepted start for its workspace replaces it; nothing else removes an entry, except a start
//   whose first persist fails.
// - One plain lock, held only for a lookup, an insertion, a removal or the start's test; nothing is
//   awaited under it. Inside it the start only tries the old job's snapshot lock, never waits for it:
//   a snapshot lock held at that instant (the old job publishing) counts as an unfinished job.
// The process has one registry, a member of the process context.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rag_indexer/index_job.hpp"

namespace rag_indexer {

class IndexJobRegistry {
 public:
  IndexJobRegistry() = default;
  IndexJobRegistry(const IndexJobRegistry&) = delete;
  IndexJobRegistry& operator=(const IndexJobRegistry&) = delete;

  // Registers `job` under its workspace id: inserted when the workspace has no job, replacing the old
  // one when the old job's snapshot lock is free at once and its snapshot is terminal. False (nothing
  // changed, the old job untouched) when the old job is unfinished or its lock was busy.
  bool register_job(const std::shared_ptr<IndexJob>& job);

  // Removes the workspace's entry when it is still `job` (the start whose first persist failed).
  void remove(const std::shared_ptr<IndexJob>& job);

  // The workspace's job (running or ended), or null.
  std::shared_ptr<IndexJob> find(std::string_view workspace_id) const;

  // Raises the cancel flag of the workspace's job, touching nothing else; false when it has none.
  bool cancel(std::string_view workspace_id);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<IndexJob>> jobs_;
};

// The workspace id as the registry keys it: trimmed of Unicode white space (of ASCII white space when
// the text is not valid UTF-8).
std::string registry_key(std::string_view workspace_id);

}  // namespace rag_indexer
