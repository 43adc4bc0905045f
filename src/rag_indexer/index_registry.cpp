#include "rag_indexer/index_registry.hpp"

#include "common/text.hpp"

namespace rag_indexer {

std::string registry_key(std::string_view workspace_id) {
  return std::string(text::trim_lenient(workspace_id));
}

bool IndexJobRegistry::register_job(const std::shared_ptr<IndexJob>& job) {
  std::string key = registry_key(job->workspace_id());
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) {
    jobs_.emplace(std::move(key), job);
    return true;
  }
  // Only a try: a snapshot lock held at this instant counts as an unfinished job.
  const std::optional<IndexProgressSnapshot> old = it->second->try_copy();
  if (!old || !is_terminal(old->state)) return false;
  it->second = job;
  return true;
}

void IndexJobRegistry::remove(const std::shared_ptr<IndexJob>& job) {
  const std::string key = registry_key(job->workspace_id());
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  if (it != jobs_.end() && it->second == job) jobs_.erase(it);
}

std::shared_ptr<IndexJob> IndexJobRegistry::find(std::string_view workspace_id) const {
  const std::string key = registry_key(workspace_id);
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : it->second;
}

bool IndexJobRegistry::cancel(std::string_view workspace_id) {
  const std::string key = registry_key(workspace_id);
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return false;
  it->second->raise_cancel();
  return true;
}

std::size_t IndexJobRegistry::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace rag_indexer
