/*
 * Keeps the index-job records of rag_index_jobs, one row per workspace and run. upsert_job writes
 * a run's snapshot under the pool's write lock, and an older sequence never replaces a newer one.
 * load_job_snapshot reads one run's snapshot, or the snapshot of the run inserted last.
 * fail_unfinished_jobs rewrites every row whose state is still queued, running, embedding,
 * writing, paused or cancelling as 'failed', all in one immediate transaction. Each row gets its
 * recovered snapshot, or a minimal failed snapshot when its record cannot be read.
 */
#include "rag/rag_store_jobs.hpp"

#include <mutex>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rag/rag_store_internal.hpp"

namespace rag_store {

namespace {

// A row of an unfinished run as read for the recovery. Its columns are read leniently: a value of the
// wrong kind makes the row unreadable rather than failing every other row's recovery.
struct UnfinishedRow {
  // The row's own rowid is the key of the later UPDATE, so the row is found again whatever its
  // other columns hold.
  std::int64_t rowid = 0;
  std::string workspace_id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::optional<std::string> snapshot_json;  // nothing: not a text
};

// A column that cannot be read as text gives "", and recovery goes on with that value for logging
// and the minimal snapshot.
std::string text_or_empty(const sqlite::Statement& stmt, int column) {
  auto t = stmt.text(column);
  return t ? std::move(t).value() : std::string();
}

}  // namespace

Done upsert_job(RagPool& db, std::string_view workspace_id, std::string_view run_id, std::int64_t sequence,
                std::string_view state, std::string_view snapshot_json) {
  std::lock_guard lock(db.write_lock());
  const std::string_view ws = text::trim_lenient(workspace_id);
  const std::string_view run = text::trim_lenient(run_id);
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  // The conflict update runs only when the incoming sequence is at least the stored one. With 7
  // stored, sequence 5 leaves the row unchanged and 7 replaces it, and the call succeeds either
  // way.
  auto done = sqlite::execute(conn->get(),
                              "INSERT INTO rag_index_jobs (workspace_id, run_id, sequence, state, snapshot_json, "
                              "updated_at)\nVALUES (?1,?2,?3,?4,?5,?6)\n"
                              "ON CONFLICT(workspace_id, run_id) DO UPDATE SET\n"
                              "sequence=excluded.sequence, state=excluded.state, snapshot_json=excluded.snapshot_json, "
                              "updated_at=excluded.updated_at\n"
                              "WHERE excluded.sequence >= rag_index_jobs.sequence",
                              ws, run, sequence, state, snapshot_json, now_seconds());
  if (!done) return fail(done.error());
  return corvanti::ok_unit;
}

Outcome<std::optional<std::string>> load_job_snapshot(RagPool& db, std::string_view workspace_id,
                                                      const std::optional<std::string>& run_id) {
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  const std::string_view ws = text::trim_lenient(workspace_id);
  // A run id that trims to empty counts as no run id, so the latest-run query is chosen.
  const std::string_view run = run_id ? text::trim_lenient(*run_id) : std::string_view();
  // Without a run id: the run whose row was inserted last. A row keeps its rowid when a later snapshot
  // of the same run replaces it, so a new run's rows (low sequences) win over the previous run's final
  // row, and re-persists of an ended run do not make it the latest again.
  auto text = run.empty()
                  ? sqlite::first_text(conn->get(),
                                       "SELECT snapshot_json FROM rag_index_jobs\nWHERE workspace_id = ?1\n"
                                       "ORDER BY rowid DESC LIMIT 1",
                                       ws)
                  : sqlite::first_text(conn->get(),
                                       "SELECT snapshot_json FROM rag_index_jobs\nWHERE workspace_id = ?1 AND run_id = ?2",
                                       ws, run);
  // No matching row gives nothing rather than a failure.
  if (!text) return fail(text.error());
  return std::move(text).value();
}

Outcome<std::size_t> fail_unfinished_jobs(RagPool& db) {
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  // The listing and every update share this transaction, and any failure returns before the
  // commit.
  auto tx = detail::begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());

  std::vector<UnfinishedRow> rows;
  // All rows are gathered before any is updated, so no UPDATE runs while the listing statement is
  // still stepping over the same table.
  auto listed = sqlite::for_each_row(
      c,
      "SELECT rowid, workspace_id, run_id, sequence, snapshot_json\nFROM rag_index_jobs\n"
      "WHERE state IN ('queued','running','embedding','writing','paused','cancelling')",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        UnfinishedRow r;
        // The rowid is the only column read strictly, because a row without it cannot be
        // addressed, so its failure fails the whole recovery.
        auto rowid = row.int64(0);
        if (!rowid) return corvanti::err(std::move(rowid).error());
        r.rowid = *rowid;
        r.workspace_id = text_or_empty(row, 1);
        r.run_id = text_or_empty(row, 2);
        auto sequence = row.int64(3);
        // A sequence of the wrong kind counts as 0 before it is recovered.
        r.sequence = sequence ? *sequence : 0;
        // A snapshot that is not text stays empty, which leads to the minimal snapshot below.
        if (auto snapshot = row.text(4)) r.snapshot_json = std::move(snapshot).value();
        rows.push_back(std::move(r));
        return corvanti::ok_unit;
      });
  if (!listed) return fail(listed.error());

  static const auto logger = logging::get("rag_store");
  std::size_t count = 0;
  for (const UnfinishedRow& row : rows) {
    // The same recovered sequence goes into both the row and its snapshot text, so the two agree.
    const std::int64_t sequence = recovered_sequence(row.sequence);
    std::optional<std::string> text;
    if (row.snapshot_json) text = recovered_snapshot_text(*row.snapshot_json, sequence);
    // This branch covers a missing snapshot and one that recovered_snapshot_text could not
    // rebuild.
    if (!text) {
      logger->warn("[rag] index job record unreadable, marked failed workspace_id={} run_id={}",
                   text::loggable(row.workspace_id), text::loggable(row.run_id));
      text = minimal_failed_snapshot(row.workspace_id, row.run_id, sequence);
    }
    auto updated = sqlite::execute(c,
                                   "UPDATE rag_index_jobs\nSET sequence = ?1, state = 'failed', snapshot_json = ?2, "
                                   "updated_at = ?3\nWHERE rowid = ?4",
                                   sequence, *text, now_seconds(), row.rowid);
    if (!updated) return fail(updated.error());
    // The count includes rows whose record was unreadable and was replaced by the minimal
    // snapshot.
    ++count;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return count;
}

}  // namespace rag_store
