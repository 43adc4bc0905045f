#pragma once
// Workspace backups: everything rag.db holds for one workspace (chunks with their vectors, identity,
// manifest, code-graph snapshot, memory items; never job records) copied into a standalone SQLite file
// with rag.db's own schema, and the restore that replaces the workspace's rows with a backup's.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "rag_db/rag_store_db.hpp"

namespace rag_store {

// What a restore inserted (manifest rows are not counted).
struct WorkspaceRestoreCounts {
  std::uint64_t chunks = 0;
  std::uint64_t identity = 0;
  std::uint64_t graphs = 0;
  std::uint64_t memory = 0;
  friend bool operator==(const WorkspaceRestoreCounts&, const WorkspaceRestoreCounts&) = default;
};

// Writes the backup of the workspace to `destination`, replacing a file there (never a directory) and
// creating missing parent folders. The file is created afresh, private to the user (0600) and without
// following a link, before SQLite opens it; the five tables are read from one snapshot of rag.db and
// written in one transaction; the file is complete (its log folded back) when the call returns. A
// failure may leave a partial file, which the caller removes.
Done backup_workspace(RagPool& db, std::string_view workspace_id, const std::filesystem::path& destination);

// Replaces every row of the workspace with those of the backup file, in one transaction, after
// checking that the file is a sound database with the tables of a backup (ordinary tables of stored
// columns and plain indexes: a virtual table, or one with a generated or hidden column, a partial index
// or an index on an expression, is refused as "backup missing table {}" before any row is read; only
// the tables that the restore reads are checked for integrity), nothing of another
// workspace, and no copied value that the store could not read back ("backup has an invalid value in
// {table}.{column}": a storage class that its readers do not take once stored, NULL where they read a
// value, text that is not UTF-8, a vector whose length is not 4 × the identity's dimension). The file is
// only read (opened read-only and immutable, with SQLite's defensive settings and untrusted schema); it
// is never changed or removed. Takes no write lock; raises the pool's write generation on its way out.
// Once the replacement has run, rag.db's write-ahead log is folded back and truncated. The checks'
// work and the values they make are bounded by the file's size (restore_checks::Bounds,
// restore_checks::integrity: "backup integrity_check failed: {}" past them).
Outcome<WorkspaceRestoreCounts> restore_workspace(RagPool& db, std::string_view workspace_id,
                                                  const std::filesystem::path& backup_path);

// The replacement step: on a rag.db connection with the backup attached as `bak`, inside one
// transaction; the backup's rows are read with the connection's schema trust off.
Outcome<WorkspaceRestoreCounts> replace_from_attached_backup(sqlite::Connection& conn, std::string_view workspace_id,
                                                             bool has_manifest);

}  // namespace rag_store
