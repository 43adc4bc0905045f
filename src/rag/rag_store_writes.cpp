/*
 * Writes indexed files to SQLite: their chunk rows with encoded embeddings and one manifest row
 * per path. Each public function takes the pool's write lock, checks out one connection, opens a
 * transaction with begin_write and commits only after every statement has succeeded; any failure
 * returns before the commit. upsert_file_chunks replaces a file's chunks range by range,
 * record_file_status stores a status with an optional removal of chunks, and
 * delete_paths_with_manifest and prune_manifest remove both kinds of rows path by path. All of
 * them end in upsert_manifest_row or delete_file_rows.
 */
#include "rag/rag_store_writes.hpp"

#include <mutex>
#include <unordered_set>

#include "common/sqlite_extras.hpp"
#include "common/text.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_internal.hpp"
#include "rag/rag_store_vector.hpp"

namespace rag_store {

namespace {

using detail::begin_write;
using detail::kDeleteFileChunks;

// The conflict key is the line range within a path, so rewriting a range updates its row in place
// and keeps its id.
constexpr std::string_view kUpsertChunk =
    "INSERT INTO rag_chunks (workspace_id, path, root_id, relative_path, language, start_line, end_line, content, "
    "mtime, embed_dim, embedding)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)\n"
    "ON CONFLICT(workspace_id, path, start_line, end_line) DO UPDATE SET\n"
    "root_id=excluded.root_id, relative_path=excluded.relative_path, language=excluded.language, "
    "content=excluded.content, mtime=excluded.mtime, embed_dim=excluded.embed_dim, embedding=excluded.embedding";

// One manifest row per workspace and path; a later write replaces every column but the key.
constexpr std::string_view kUpsertManifest =
    "INSERT INTO rag_index_manifest (workspace_id, path, root_id, relative_path, mtime_ns, size_bytes, content_hash, "
    "chunk_hash, chunk_count, last_status, policy_version, policy_fingerprint, updated_at)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)\n"
    "ON CONFLICT(workspace_id, path) DO UPDATE SET\n"
    "root_id=excluded.root_id, relative_path=excluded.relative_path, mtime_ns=excluded.mtime_ns, "
    "size_bytes=excluded.size_bytes, content_hash=excluded.content_hash, chunk_hash=excluded.chunk_hash, "
    "chunk_count=excluded.chunk_count, last_status=excluded.last_status, policy_version=excluded.policy_version, "
    "policy_fingerprint=excluded.policy_fingerprint, updated_at=excluded.updated_at";

constexpr std::string_view kSelectFileRanges =
    "SELECT id, start_line, end_line FROM rag_chunks\nWHERE workspace_id = ?1 AND path = ?2";

constexpr std::string_view kDeleteChunk = "DELETE FROM rag_chunks WHERE id = ?1";

constexpr std::string_view kDeleteManifestRow = "DELETE FROM rag_index_manifest WHERE workspace_id = ?1 AND path = ?2";

// The multiplier makes the order of the pair matter, so a range and its reverse do not simply
// cancel out.
struct RangeHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& r) const noexcept {
    return std::hash<std::int64_t>{}(r.first) * 1000003u ^ std::hash<std::int64_t>{}(r.second);
  }
};
using RangeSet = std::unordered_set<std::pair<std::int64_t, std::int64_t>, RangeHash>;

// A chunk row of a file as stored: its id and line range.
struct StoredRange {
  std::int64_t id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// An absent optional text is stored as SQL NULL.
void bind_optional(sqlite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind_null(index);
  }
}

// Runs a prepared statement to its end; the rows it changed.
Outcome<std::int64_t> run_changes(sqlite::Connection& conn, sqlite::Statement& stmt) {
  // A failed bind is reported before the statement runs; the count comes from the connection's
  // last change.
  if (stmt.bind_error()) return fail(*stmt.bind_error());
  if (auto ran = stmt.run(); !ran) return fail(ran.error());
  return conn.changes();
}

// Deletes the chunks and the manifest row of one path; the number of manifest rows deleted.
Outcome<std::int64_t> delete_file_rows(sqlite::Connection& conn, std::string_view workspace_id, std::string_view path) {
  // Chunks go before the manifest row, and only manifest rows are counted, so a caller's total
  // counts paths rather than chunks.
  if (auto chunks = sqlite::execute(conn, kDeleteFileChunks, workspace_id, path); !chunks) return fail(chunks.error());
  auto manifest = sqlite::execute(conn, kDeleteManifestRow, workspace_id, path);
  if (!manifest) return fail(manifest.error());
  return *manifest;
}

}  // namespace

// The chunk count is taken from the caller rather than from `entry`, and updated_at is the current
// time in seconds.
Done upsert_manifest_row(sqlite::Connection& conn, std::string_view workspace_id, const ManifestEntryIn& entry,
                         std::size_t chunk_count) {
  auto done = sqlite::execute(conn, kUpsertManifest, workspace_id, entry.path, entry.root_id, entry.relative_path,
                              entry.mtime_ns, entry.size_bytes, entry.content_hash, entry.chunk_hash,
                              static_cast<std::int64_t>(chunk_count), entry.last_status, entry.policy_version,
                              entry.policy_fingerprint, now_seconds());
  if (!done) return fail(done.error());
  return corvanti::ok_unit;
}

KindedOutcome<std::size_t> upsert_file_chunks(RagPool& db, std::string_view workspace_id, const ManifestEntryIn& entry,
                                        const std::vector<RagChunkIn>& chunks,
                                        const std::optional<wire_types::EmbedIdentityIn>& identity) {
  std::lock_guard lock(db.write_lock());
  const std::string_view ws = text::trim_lenient(workspace_id);
  // The trimmed workspace id is the one stored; the path fields are only checked trimmed and are
  // bound as given.
  if (ws.empty()) return fail("workspace_id required");
  if (text::trim_lenient(entry.path).empty() || text::trim_lenient(entry.root_id).empty() || text::trim_lenient(entry.relative_path).empty()) {
    return fail("file manifest path, root_id, and relative_path are required");
  }
  // Rejected before a connection is checked out.
  if (chunks.size() > kMaxChunksPerFile) return fail("file chunk count exceeds 2048");

  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  auto tx = begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());

  // A file with no chunks needs no identity; expected_dimension then stays 0 and no chunk is
  // compared with it.
  if (!chunks.empty() && !identity) {
    return corvanti::err(Error("REINDEX_REQUIRED: embedding identity required on upsert", ErrorKind::ReindexRequired));
  }
  std::int64_t expected_dimension = 0;
  if (identity) {
    if (auto ensured = ensure_embedding_identity(c, ws, *identity); !ensured) return corvanti::err(std::move(ensured).error());
    expected_dimension = identity->dimension;
  }
  db.after_first_read();

  // The rows the file had before this write, read before the inserts (for a file stored for the first
  // time, one probe of the index that finds nothing); those whose range is not written now are deleted
  // after the inserts. Their order is the listing's, which the inserts do not change. A failed listing
  // is reported where a listing after the inserts would have failed: once they have all succeeded.
  std::vector<StoredRange> before;
  // A failure here is held in `listed` and checked only after the inserts.
  auto listed = sqlite::for_each_row(
      c, kSelectFileRanges,
      [&](const sqlite::Statement& row) -> sqlite::Status {
        auto id = row.int64(0);
        if (!id) return corvanti::err(std::move(id).error());
        auto start = row.int64(1);
        if (!start) return corvanti::err(std::move(start).error());
        auto end = row.int64(2);
        if (!end) return corvanti::err(std::move(end).error());
        before.push_back(StoredRange{*id, *start, *end});
        return corvanti::ok_unit;
      },
      ws, std::string_view(entry.path));

  RangeSet written;
  written.reserve(chunks.size());
  std::size_t count = 0;
  if (!chunks.empty()) {
    auto stmt = c.prepare_cached(kUpsertChunk);
    if (!stmt) return fail(stmt.error());
    std::string blob;
    for (const RagChunkIn& chunk : chunks) {
      // Skipped chunks are not counted and their ranges are not marked written, so a stored row
      // with the same range is deleted below.
      if (chunk.path != entry.path || chunk.content.empty() || chunk.content.size() > kMaxChunkContentBytes ||
          chunk.embedding.empty()) {
        continue;
      }
      // For a repeated range, the first valid chunk wins; later ones are skipped before their
      // dimension is checked.
      if (!written.emplace(chunk.start_line, chunk.end_line).second) continue;
      const auto dimension = static_cast<std::int64_t>(chunk.embedding.size());
      // One bad chunk ends the whole write: with identity dimension 768, a chunk of 384 floats
      // gives "chunk vector dimension 384 != identity dimension 768".
      if (dimension != expected_dimension) {
        return corvanti::err(Error("REINDEX_REQUIRED: chunk vector dimension " + std::to_string(dimension) +
                                       " != identity dimension " + std::to_string(expected_dimension),
                                   ErrorKind::ReindexRequired));
      }
      blob = encode_embedding(chunk.embedding);
      // The cached statement still holds the previous chunk's run, so it is reset before being
      // bound again.
      stmt->reset();
      stmt->bind(1, ws).bind(2, entry.path);
      bind_optional(*stmt, 3, chunk.root_id);
      bind_optional(*stmt, 4, chunk.relative_path);
      bind_optional(*stmt, 5, chunk.language);
      // The content is bound without a copy: `chunks` outlives the statement, which clears its bindings
      // when it goes back to the cache, and every run binds its own.
      stmt->bind(6, chunk.start_line).bind(7, chunk.end_line).bind_unowned(8, chunk.content).bind(9, entry.mtime);
      stmt->bind(10, dimension).bind_blob(11, blob);
      if (auto ran = run_changes(c, *stmt); !ran) return corvanti::err(std::move(ran).error());
      // Counts each upsert, whether it inserted a row or updated one.
      ++count;
    }
  }

  // The ranges stored before and not written now.
  if (!listed) return fail(listed.error());
  // Rows are deleted by id. With stored ranges (1,10) and (11,20) and written ranges (1,10) and
  // (21,30), only the row of (11,20) goes.
  for (const StoredRange& range : before) {
    if (written.contains({range.start, range.end})) continue;
    if (auto deleted = sqlite::execute(c, kDeleteChunk, range.id); !deleted) return fail(deleted.error());
  }

  // The manifest records the chunks written, not the number of chunks received.
  if (auto manifest = upsert_manifest_row(c, ws, entry, count); !manifest) return corvanti::err(std::move(manifest).error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return count;
}

Done record_file_status(RagPool& db, std::string_view workspace_id, const ManifestEntryIn& entry,
                        std::string_view last_status, bool delete_chunks) {
  std::lock_guard lock(db.write_lock());
  const std::string_view ws = text::trim_lenient(workspace_id);
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  auto tx = begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());

  std::int64_t chunk_count = 0;
  // Deleting leaves chunk_count at 0; otherwise the stored rows are counted, and a missing result
  // counts as 0.
  if (delete_chunks) {
    if (auto deleted = sqlite::execute(c, kDeleteFileChunks, ws, entry.path); !deleted) return fail(deleted.error());
  } else {
    auto n = sqlite::first_int64(c, "SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = ?1 AND path = ?2", ws,
                                 std::string_view(entry.path));
    if (!n) return fail(n.error());
    chunk_count = n->value_or(0);
    db.after_first_read();
  }

  // A copy, so the caller's entry keeps its own status.
  ManifestEntryIn row = entry;
  row.last_status = std::string(last_status);
  if (auto manifest = upsert_manifest_row(c, ws, row, static_cast<std::size_t>(chunk_count)); !manifest) {
    return corvanti::err(std::move(manifest).error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return corvanti::ok_unit;
}

Outcome<std::size_t> delete_paths_with_manifest(RagPool& db, std::string_view workspace_id,
                                                const std::vector<std::string>& paths) {
  // delete_file_rows is the step for each path; it reports manifest rows deleted.
  return detail::delete_batch(db, workspace_id, paths, delete_file_rows);
}

Outcome<std::size_t> prune_manifest(RagPool& db, std::string_view workspace_id, const std::vector<std::string>& kept_paths,
                                    const std::optional<std::vector<std::string>>& root_ids) {
  std::lock_guard lock(db.write_lock());
  const std::string_view ws = text::trim_lenient(workspace_id);
  // The sets hold views into the caller's vectors and are used only while those vectors live.
  const std::unordered_set<std::string_view> kept(kept_paths.begin(), kept_paths.end());
  std::optional<std::unordered_set<std::string_view>> roots;
  // Without root_ids every root matches; an empty list matches none, so nothing is deleted.
  if (root_ids) roots.emplace(root_ids->begin(), root_ids->end());

  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  auto tx = begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());

  // Paths are gathered during the listing and deleted only after it ends, so no row is deleted
  // while the select is still reading.
  std::vector<std::string> doomed;
  auto listed = sqlite::for_each_row(
      c, "SELECT path, root_id FROM rag_index_manifest WHERE workspace_id = ?1",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        auto path = row.text(0);
        if (!path) return corvanti::err(std::move(path).error());
        // A kept path stays whatever its root is.
        if (kept.contains(*path)) return corvanti::ok_unit;
        if (roots) {
          auto root = row.text(1);
          if (!root) return corvanti::err(std::move(root).error());
          if (!roots->contains(*root)) return corvanti::ok_unit;
        }
        doomed.push_back(std::move(path).value());
        return corvanti::ok_unit;
      },
      ws);
  if (!listed) return fail(listed.error());
  db.after_first_read();

  std::size_t total = 0;
  for (const std::string& path : doomed) {
    auto deleted = delete_file_rows(c, ws, path);
    if (!deleted) return corvanti::err(std::move(deleted).error());
    // Adds the manifest rows deleted, at most one per path.
    total += static_cast<std::size_t>(*deleted);
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return total;
}

}  // namespace rag_store
