/*
 * Reads and maintains a workspace's chunk rows in rag_chunks and its manifest rows in
 * rag_index_manifest, each call on a connection checked out of RagPool. The readers and rename
 * trim ids and paths leniently and reject blanks before any query; get_manifest_entry only trims.
 * Writes run in begin_write transactions: rename_path takes no write lock and notes its write
 * through NoteWriteOnExit, while clear_workspace_index holds the pool's write lock. index_stats
 * reads the pool's write generation to serve and refill its per-workspace count cache, so the
 * cache follows only writes that raise that generation.
 */
#include "rag/rag_store_paths.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "rag/rag_store_internal.hpp"

namespace rag_store {

namespace {

using detail::begin_write;
using detail::kDeleteFileChunks;

// A REAL column that may also hold an integer; nothing for NULL. Any other class is an error.
Outcome<std::optional<double>> optional_time(const sqlite::Statement& stmt, int column) {
  // NULL is checked first so that an absent time is returned as nothing rather than as a reader
  // error.
  if (stmt.is_null(column)) return std::optional<double>();
  auto real = stmt.real(column);
  if (real) return std::optional<double>(*real);
  // The integer reader is tried only after the REAL one fails, so a time held as the integer 1700
  // comes back as 1700.0.
  auto integer = stmt.int64(column);
  if (integer) return std::optional<double>(static_cast<double>(*integer));
  // When neither reader accepts the value (a TEXT or BLOB), the error of the REAL reader is the
  // one returned.
  return fail(real.error());
}

}  // namespace

Outcome<std::optional<double>> path_max_mtime(RagPool& db, std::string_view workspace_id, std::string_view path) {
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  const std::string_view p = text::trim_lenient(path);
  if (p.empty()) return fail("path required");
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  // MAX skips NULL mtimes, and an aggregate without GROUP BY yields one row, NULL when the path
  // has no timed chunk, which optional_time turns into nothing.
  auto stmt = conn->get().prepare_cached("SELECT MAX(mtime) FROM rag_chunks WHERE workspace_id = ?1 AND path = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, ws).bind(2, p);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<double>();
  return optional_time(*stmt, 0);
}

Outcome<std::vector<PathMtime>> list_path_mtimes(RagPool& db, std::string_view workspace_id) {
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  std::vector<PathMtime> out;
  auto listed = sqlite::for_each_row(
      conn->get(), "SELECT path, MAX(mtime) FROM rag_chunks\nWHERE workspace_id = ?1 AND mtime IS NOT NULL\nGROUP BY path",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        auto path = row.text(0);
        if (!path) return corvanti::err(std::move(path).error());
        auto time = optional_time(row, 1);
        // optional_time fails with text, so it is wrapped in an sqlite::Error with code 1 to fit
        // the row callback's status type.
        if (!time) return corvanti::err(sqlite::Error{1, std::move(time).error()});
        // The SQL already drops NULL mtimes, so each group's maximum reads as a value and the 0.0
        // default is not normally reached.
        out.push_back({std::move(path).value(), time->value_or(0.0)});
        return corvanti::ok_unit;
      },
      ws);
  if (!listed) return fail(listed.error());
  return out;
}

Outcome<std::vector<RagSearchHit>> get_file_chunks(RagPool& db, std::string_view workspace_id, std::string_view path,
                                                   std::size_t limit) {
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  const std::string_view p = text::trim_lenient(path);
  if (p.empty()) return fail("path required");
  // Worked: a limit of 0 becomes 1, 500 becomes 80 and 20 stays 20; the result is cast to int64
  // for binding as ?3.
  const auto clamped = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, kMaxFileChunksListed));
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  std::vector<RagSearchHit> out;
  auto listed = sqlite::for_each_row(
      conn->get(),
      "SELECT path, root_id, relative_path, language, start_line, end_line, content\nFROM rag_chunks\n"
      "WHERE workspace_id = ?1 AND path = ?2\nORDER BY start_line ASC\nLIMIT ?3",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        RagSearchHit hit;
        auto path_text = row.text(0);
        if (!path_text) return corvanti::err(std::move(path_text).error());
        auto root = row.optional_text(1);
        if (!root) return corvanti::err(std::move(root).error());
        auto relative = row.optional_text(2);
        if (!relative) return corvanti::err(std::move(relative).error());
        auto language = row.optional_text(3);
        if (!language) return corvanti::err(std::move(language).error());
        auto start = row.int64(4);
        if (!start) return corvanti::err(std::move(start).error());
        auto end = row.int64(5);
        if (!end) return corvanti::err(std::move(end).error());
        auto content = row.text(6);
        if (!content) return corvanti::err(std::move(content).error());
        out.push_back(RagSearchHit{std::move(path_text).value(), std::move(root).value(), std::move(relative).value(),
                                   std::move(language).value(), *start, *end, std::move(content).value(), 1.0f});
        return corvanti::ok_unit;
      },
      ws, p, clamped);
  if (!listed) return fail(listed.error());
  return out;
}

Outcome<std::optional<FileManifestEntry>> get_manifest_entry(RagPool& db, std::string_view workspace_id,
                                                             std::string_view path) {
  // The connection is taken before trimming, and blank ids or paths are not rejected; they are
  // bound as they are.
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  const std::string_view ws = text::trim_lenient(workspace_id);
  const std::string_view p = text::trim_lenient(path);
  auto stmt = conn->get().prepare_cached(
      "SELECT workspace_id, path, root_id, relative_path, mtime_ns, size_bytes,\n"
      "content_hash, chunk_hash, chunk_count, last_status, policy_version,\n"
      "policy_fingerprint, updated_at\n"
      "FROM rag_index_manifest WHERE workspace_id = ?1 AND path = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, ws).bind(2, p);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<FileManifestEntry>();
  FileManifestEntry e;
  // read_texts fills columns 0 to 3 in the order given, and the loops below read columns 4 to 12
  // at fixed offsets, so the SELECT's column order must stay in step with these indexes.
  if (auto read = sqlite::read_texts(*stmt, e.workspace_id, e.path, e.root_id, e.relative_path); !read) return fail(read.error());
  std::int64_t* integers[] = {&e.mtime_ns, &e.size_bytes};
  for (int i = 0; i < 2; ++i) {
    auto v = stmt->int64(4 + i);
    if (!v) return fail(v.error());
    *integers[i] = *v;
  }
  std::string* texts[] = {&e.content_hash, &e.chunk_hash};
  for (int i = 0; i < 2; ++i) {
    auto v = stmt->text(6 + i);
    if (!v) return fail(v.error());
    *texts[i] = std::move(v).value();
  }
  auto chunk_count = stmt->int64(8);
  if (!chunk_count) return fail(chunk_count.error());
  e.chunk_count = *chunk_count;
  std::string* more[] = {&e.last_status, &e.policy_version, &e.policy_fingerprint};
  for (int i = 0; i < 3; ++i) {
    auto v = stmt->text(9 + i);
    if (!v) return fail(v.error());
    *more[i] = std::move(v).value();
  }
  auto updated = stmt->int64(12);
  if (!updated) return fail(updated.error());
  e.updated_at = *updated;
  return std::optional<FileManifestEntry>(std::move(e));
}

Outcome<std::size_t> rename_path(RagPool& db, std::string_view workspace_id, std::string_view old_path,
                                 std::string_view new_path, const std::optional<std::string>& relative_path,
                                 const std::optional<std::string>& root_id) {
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  const std::string_view from = text::trim_lenient(old_path);
  const std::string_view to = text::trim_lenient(new_path);
  if (from.empty() || to.empty()) return fail("old_path and new_path required");
  // Equal paths after trimming return 0 before the write note, connection or transaction exist, so
  // nothing is written or noted.
  if (from == to) return std::size_t{0};
  const std::string_view relative = relative_path ? text::trim_lenient(*relative_path) : std::string_view();
  const std::string_view root = root_id ? text::trim_lenient(*root_id) : std::string_view();

  // Runs without the write lock, so it raises the write generation itself once its transaction ends.
  const detail::NoteWriteOnExit noted(db);
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  // Begins with a write, so an immediate or a deferred start behave alike.
  auto tx = begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());
  // new_path's chunks go first so the moved rows do not mix with what was there; renaming a.cpp
  // onto b.cpp leaves only a.cpp's former chunks under b.cpp.
  if (auto deleted = sqlite::execute(c, kDeleteFileChunks, ws, to); !deleted) return fail(deleted.error());
  sqlite::Result<std::int64_t> moved = std::int64_t{0};
  // A root id is written only together with a relative path; a root id given alone falls to the
  // last branch and only the path changes.
  if (!relative.empty() && !root.empty()) {
    moved = sqlite::execute(c, "UPDATE rag_chunks\nSET path = ?1, relative_path = ?2, root_id = ?3\nWHERE workspace_id = ?4 AND path = ?5",
                            to, relative, root, ws, from);
  } else if (!relative.empty()) {
    moved = sqlite::execute(c, "UPDATE rag_chunks\nSET path = ?1, relative_path = ?2\nWHERE workspace_id = ?3 AND path = ?4",
                            to, relative, ws, from);
  } else {
    moved = sqlite::execute(c, "UPDATE rag_chunks SET path = ?1 WHERE workspace_id = ?2 AND path = ?3", to, ws, from);
  }
  if (!moved) return fail(moved.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // The count is that of the UPDATE alone; rows deleted from new_path are not included.
  return static_cast<std::size_t>(*moved);
}

Outcome<std::size_t> delete_paths(RagPool& db, std::string_view workspace_id, const std::vector<std::string>& paths) {
  // The chunks only: the manifest rows stay.
  return detail::delete_batch(db, workspace_id, paths,
                              [](sqlite::Connection& c, std::string_view ws, std::string_view path) -> Outcome<std::int64_t> {
                                // Gives back this path's deleted chunk rows as the count for this
                                // path.
                                auto deleted = sqlite::execute(c, kDeleteFileChunks, ws, path);
                                if (!deleted) return fail(deleted.error());
                                return *deleted;
                              });
}

Outcome<std::size_t> clear_workspace_index(RagPool& db, std::string_view workspace_id) {
  // The lock is taken before the id is checked and is held through the commit until return.
  std::lock_guard lock(db.write_lock());
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  // One transaction: a reset that fails part-way must not leave manifest rows of chunks it removed.
  auto tx = begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());
  // Only this first delete's count is kept and returned; the counts of the identity, manifest and
  // job deletes are discarded.
  auto chunks = sqlite::execute(c, "DELETE FROM rag_chunks WHERE workspace_id = ?1", ws);
  if (!chunks) return fail(chunks.error());
  for (std::string_view sql : {"DELETE FROM rag_embedding_identity WHERE workspace_id = ?1",
                               "DELETE FROM rag_index_manifest WHERE workspace_id = ?1",
                               "DELETE FROM rag_index_jobs WHERE workspace_id = ?1"}) {
    if (auto deleted = sqlite::execute(c, sql, ws); !deleted) return fail(deleted.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return static_cast<std::size_t>(*chunks);
}

Outcome<IndexStats> index_stats(RagPool& db, const std::optional<std::string>& workspace_id) {
  const std::string_view ws = workspace_id ? text::trim_lenient(*workspace_id) : std::string_view();
  IndexStats stats;
  // One workspace's counts come from the pool's cache while no write has ended since they were counted,
  // by this pool or by anyone else (noticed first). The generation is loaded before the connection is
  // taken and the query runs (why that order keeps the cache exact: WorkspaceCounts in rag_store_db.hpp).
  if (!ws.empty()) db.notice_other_writes();
  const std::uint64_t generation = db.write_generation();
  if (!ws.empty()) {
    // A cached entry is returned only when it was stored under this same generation, so any noted
    // write since then forces a fresh count.
    if (auto cached = db.workspace_counts().find(ws, generation)) {
      stats.chunk_count = cached->chunk_count;
      stats.path_count = cached->path_count;
      stats.workspace_count = 1;
      return stats;
    }
  }
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  if (!ws.empty()) {
    auto stmt = c.prepare_cached("SELECT COUNT(*), COUNT(DISTINCT path) FROM rag_chunks WHERE workspace_id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, ws);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // COUNT always gives one row; if none came, the counts stay 0 and are still cached below.
    if (*row) {
      auto chunks = stmt->int64(0);
      if (!chunks) return fail(chunks.error());
      auto paths = stmt->int64(1);
      if (!paths) return fail(paths.error());
      stats.chunk_count = *chunks;
      stats.path_count = *paths;
    }
    stats.workspace_count = 1;
    // The entry is stored under the generation loaded before the query, not one read after it.
    db.workspace_counts().keep(ws, generation, {stats.chunk_count, stats.path_count});
    return stats;
  }
  // The whole-table counts bypass the cache entirely. COUNT(DISTINCT path) spans every workspace,
  // so a path indexed in two workspaces counts once.
  auto chunks = detail::count_rows(c, "SELECT COUNT(*) FROM rag_chunks");
  if (!chunks) return corvanti::err(std::move(chunks).error());
  auto workspaces = detail::count_rows(c, "SELECT COUNT(DISTINCT workspace_id) FROM rag_chunks");
  if (!workspaces) return corvanti::err(std::move(workspaces).error());
  auto paths = detail::count_rows(c, "SELECT COUNT(DISTINCT path) FROM rag_chunks");
  if (!paths) return corvanti::err(std::move(paths).error());
  stats.chunk_count = *chunks;
  stats.workspace_count = *workspaces;
  stats.path_count = *paths;
  return stats;
}

}  // namespace rag_store
