#include "routes/rag.hpp"

#include "rag/rag_indexer.hpp"

namespace routes::rag {

void cancel_workspace_index_job(std::string_view workspace_id) {
  rag_indexer::IndexJobRegistry::instance().cancel(workspace_id);
}

}  // namespace routes::rag
