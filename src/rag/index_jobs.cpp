#include "rag/index_jobs.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rag/rag_store_jobs.hpp"

namespace index_jobs {

namespace {

// Workspace ids come from JSON texts (valid UTF-8); anything else is trimmed of ASCII white space.
std::string_view trim_id(std::string_view id) {
  return text::is_valid_utf8(id) ? text::trim(id) : text::trim_ascii(id);
}

}  // namespace

void IndexJobRegistry::insert(std::string_view workspace_id, std::shared_ptr<IndexJobHandle> handle) {
  std::string key(trim_id(workspace_id));
  std::lock_guard lock(mutex_);
  jobs_.insert_or_assign(std::move(key), std::move(handle));
}

std::shared_ptr<IndexJobHandle> IndexJobRegistry::find(std::string_view workspace_id) const {
  const std::string key(trim_id(workspace_id));
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : it->second;
}

bool IndexJobRegistry::cancel(std::string_view workspace_id) {
  const std::string key(trim_id(workspace_id));
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return false;
  it->second->cancel->store(true);
  return true;
}

void recover_jobs_at_startup(rag_store::RagPool& db) {
  auto recovered = rag_store::fail_unfinished_jobs(db);
  if (!recovered) {
    logging::get("rag_indexer")->warn("could not recover index jobs error={}", text::loggable(recovered.error()));
  }
}

}  // namespace index_jobs
