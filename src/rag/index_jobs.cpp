#include "rag/index_jobs.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rag/rag_store_jobs.hpp"

namespace index_jobs {

void recover_jobs_at_startup(rag_store::RagPool& db) {
  auto recovered = rag_store::fail_unfinished_jobs(db);
  if (!recovered) {
    logging::get_target("rag_indexer")->warn("could not recover index jobs error={}", text::loggable(recovered.error()));
  }
}

}  // namespace index_jobs
