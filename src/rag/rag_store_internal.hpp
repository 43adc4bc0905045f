#pragma once
// Pieces shared by the writers of rag_store (not part of its interface).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite_extras.hpp"
#include "common/text.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag/rag_store_writes.hpp"

namespace rag_store::detail {

inline constexpr std::string_view kDeleteFileChunks = "DELETE FROM rag_chunks WHERE workspace_id = ?1 AND path = ?2";

// The one integer of a COUNT statement (0 without a row).
template <class... A>
Outcome<std::int64_t> count_rows(sqlite::Connection& conn, std::string_view sql, const A&... values) {
  auto n = sqlite::first_int64(conn, sql, values...);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

// A write transaction that takes SQLite's write lock at once, so that no writer outside the pool's write
// lock can commit between this transaction's first read and its first write (which would fail that
// write with "database is locked" at once, whatever the busy time-out).
inline Outcome<sqlite::Transaction> begin_write(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  return std::move(tx).value();
}

// For the writers that run without the write lock: declared before the pooled connection (so after
// the transaction and the connection have ended, on every path out), it raises the pool's write
// generation.
class NoteWriteOnExit {
 public:
  explicit NoteWriteOnExit(RagPool& db) : db_(db) {}
  NoteWriteOnExit(const NoteWriteOnExit&) = delete;
  NoteWriteOnExit& operator=(const NoteWriteOnExit&) = delete;
  ~NoteWriteOnExit() { db_.note_write(); }

 private:
  RagPool& db_;
};

// A delete batch under the write lock: the workspace id required, at most 500 entries (blank ones
// counted, then skipped), one transaction; `per_path(conn, workspace_id, trimmed_path)` returns the
// rows it counts, and the call returns their sum.
template <class PerPath>
Outcome<std::size_t> delete_batch(RagPool& db, std::string_view workspace_id, const std::vector<std::string>& paths,
                                  PerPath per_path) {
  std::lock_guard lock(db.write_lock());
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  if (paths.empty()) return std::size_t{0};
  if (paths.size() > kMaxDeleteBatch) return fail("delete batch exceeds 500 paths");
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  auto tx = begin_write(c);
  if (!tx) return corvanti::err(std::move(tx).error());
  std::size_t total = 0;
  for (const std::string& raw : paths) {
    const std::string_view path = text::trim_lenient(raw);
    if (path.empty()) continue;
    Outcome<std::int64_t> counted = per_path(c, ws, path);
    if (!counted) return corvanti::err(std::move(counted).error());
    total += static_cast<std::size_t>(*counted);
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return total;
}

}  // namespace rag_store::detail
