#include "routes/rag.hpp"

#include "rag/index_jobs.hpp"

namespace routes::rag {

void cancel_workspace_index_job(index_jobs::IndexJobRegistry& jobs, std::string_view workspace_id) {
  jobs.cancel(workspace_id);
}

}  // namespace routes::rag
