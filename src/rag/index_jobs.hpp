#pragma once
// The recovery at start-up of the index jobs that the previous process left unfinished. (The jobs
// themselves, their registry and their runs are the indexer's: src/rag_indexer.)

namespace rag_store {
class RagPool;
}

namespace index_jobs {

// Marks the index jobs that the previous process left unfinished as failed ("backend_restarted"), once,
// before the server listens. A failure is logged at WARN ("could not recover index jobs") and start-up
// goes on. Blocking (SQLite): run it through runtime::run_blocking.
void recover_jobs_at_startup(rag_store::RagPool& db);

}  // namespace index_jobs
