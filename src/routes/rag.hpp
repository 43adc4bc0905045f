#pragma once
// The retrieval routes (/rag/...). So far only the call that workspace invalidation makes of them;
// the route group itself joins later. The query-embedding cache is in routes/rag_cache.hpp.

#include <string_view>

namespace index_jobs {
class IndexJobRegistry;
}

namespace routes::rag {

// Raises the cancel flag of the workspace's registered index job (the id is trimmed of white space);
// an unknown id does nothing. Never fails and never waits: takes only the job registry's lock.
void cancel_workspace_index_job(index_jobs::IndexJobRegistry& jobs, std::string_view workspace_id);

}  // namespace routes::rag
