#pragma once
// The link between a job's live progress snapshot and its stored copy in rag_index_jobs: every
// published copy is written there, and the status of a workspace without a live job is read back from
// there (after the run ended, or after a restart).
//
// Both operations run their store work as one task on the blocking pool and wait for it without
// blocking the caller's thread; they take no worker permit of the retrieval routes. Persists of one
// run may overlap and finish in any order: the store keeps the copy with the highest sequence.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rag_indexer/index_progress.hpp"
#include "server_core/api_error.hpp"

namespace rag_store {
class RagPool;
}

namespace rag_indexer {

// The outcomes of a status load that found no readable snapshot; the detail is not reported.
inline constexpr std::string_view kStatusFailed = api_error::code::index_status_failed;
inline constexpr std::string_view kSnapshotInvalid = api_error::code::index_snapshot_invalid;

// A status load: no stored run (nothing), the stored snapshot, or one of the two codes above.
using StatusLoad = corvanti::Result<std::optional<IndexProgressSnapshot>, std::string_view>;

// The text of a persist whose blocking task itself failed: "RAG SQLite worker failed: <description>".
std::string worker_failed_text(std::string_view description);

class IndexSnapshotStore {
 public:
  // The pool outlives the store.
  explicit IndexSnapshotStore(rag_store::RagPool& db) : db_(db) {}
  IndexSnapshotStore(const IndexSnapshotStore&) = delete;
  IndexSnapshotStore& operator=(const IndexSnapshotStore&) = delete;

  // Writes the copy under its workspace and run id, its sequence and its stored state name. Fails with
  // the JSON writer's message (nothing stored), the worker text above, or the store's message. A copy
  // that the store drops because it holds a higher sequence counts as written. A sequence beyond the
  // column's signed range is stored as the largest signed value.
  boost::asio::awaitable<corvanti::Status<std::string>> persist_snapshot(IndexProgressSnapshot snapshot) const;

  // The stored snapshot of the run, or with a blank or absent run id that of the workspace's latest
  // run. kStatusFailed when the store or its task fails, kSnapshotInvalid when the stored text is not
  // a snapshot (read_snapshot_text).
  boost::asio::awaitable<StatusLoad> load_status_snapshot(std::string workspace_id,
                                                          std::optional<std::string> run_id) const;

 private:
  rag_store::RagPool& db_;
};

}  // namespace rag_indexer
