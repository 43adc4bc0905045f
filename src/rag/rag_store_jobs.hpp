#pragma once
// The records of index runs (rag_index_jobs): the last progress snapshot each run published, kept
// across the run and the process, and the start-up recovery that marks the runs a previous process
// left unfinished as failed ("backend_restarted").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rag_db/rag_store_db.hpp"
#include "wire_types/documents.hpp"

namespace rag_store {

// The name of a state in the `state` column: the value's name in lower case ("queued" ... "failed"),
// not the snapshot's wire name.
std::string_view stored_state_name(wire_types::IndexJobState state);
// The state of a stored name; nothing for any other text.
std::optional<wire_types::IndexJobState> state_from_stored_name(std::string_view name);
// True for the six states of a run that has not ended.
bool is_unfinished_state(wire_types::IndexJobState state);

// Stores the snapshot of a run, unless the row already holds a higher sequence (an equal one
// replaces it). Writer under the pool's write lock.
Done upsert_job(RagPool& db, std::string_view workspace_id, std::string_view run_id, std::int64_t sequence,
                std::string_view state, std::string_view snapshot_json);

// The snapshot text of the run, or with a blank or absent run id that of the workspace's most recently
// created run (insertion order); nothing without such a row.
Outcome<std::optional<std::string>> load_job_snapshot(RagPool& db, std::string_view workspace_id,
                                                      const std::optional<std::string>& run_id);

// Marks every unfinished run failed, in one transaction; returns how many. A row whose snapshot does
// not read is given a minimal failed snapshot instead of blocking the recovery of every other row.
Outcome<std::size_t> fail_unfinished_jobs(RagPool& db);

// The sequence a recovered row gets: the stored one when positive, else 0, plus 1 (saturating).
std::int64_t recovered_sequence(std::int64_t stored);

// The recovered text of a stored snapshot: a JSON object gets "sequence", "state" "error", "phase"
// "terminal", "pause_reason" null and "error_code" "backend_restarted" and is written with sorted keys;
// any other JSON value is written back as it is. Nothing when the text is not JSON.
std::optional<std::string> recovered_snapshot_text(std::string_view stored, std::int64_t sequence);

// The snapshot given to a row whose stored text does not read: every member of a snapshot, the
// counters 0, in the recovered form above.
std::string minimal_failed_snapshot(std::string_view workspace_id, std::string_view run_id, std::int64_t sequence);

}  // namespace rag_store
