#pragma once
// Backup and restore of a workspace's conversations. The projects of a workspace are the project paths
// of the history database that lie inside its roots; a backup is a standalone SQLite file with the
// three history tables of those projects, and a restore replaces all of them by what such a file
// holds. Blocking.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "history/database.hpp"

namespace history {

struct BackupCounts {
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::uint64_t active = 0;
  friend bool operator==(const BackupCounts&, const BackupCounts&) = default;
};

// Writes the workspace's rows into a new file at `destination` (an existing file is replaced). The
// file is created with mode 0600, filled in one transaction from one consistent read of the history
// database, and closed so that the whole database is in that one file.
Outcome<BackupCounts> backup_workspace(HistoryPool& db, std::span<const std::string> roots,
                                       const std::filesystem::path& destination);

// Checks the file at `backup` (opened read-only and hardened against hostile schemas; refused with
// "backup has an invalid value in {table}.{column}" when a copied value is one that the history could
// not read back once stored: a BLOB, NULL or text that is not UTF-8 where text is read, an `archived`
// that does not become an integer; "backup missing table {}", before any row is read, when one of its
// three tables is a virtual table or has a generated or hidden column, a partial index or an index on
// an expression; the integrity check covers these three tables), then replaces every project of
// the workspace with the file's rows in one transaction. Nothing changes unless that transaction
// commits. Once the replacement has run, the history database's write-ahead log is folded back and
// truncated. The checks' work and the values they make are bounded by the file's size
// (restore_checks::Bounds, restore_checks::integrity: "backup integrity_check failed: {}" past them).
Outcome<BackupCounts> restore_workspace(HistoryPool& db, std::span<const std::string> roots,
                                        const std::filesystem::path& backup);

// The replacement inside one transaction on a history connection where the backup is attached as
// `bak`: clears `projects`, then copies the backup's conversations, their messages (in the backup's
// id order) and its active rows.
sqlite::Result<BackupCounts> replace_from_attached_backup(sqlite::Connection& conn, const std::vector<std::string>& projects,
                                                          bool has_archived);

// True when the backup's `conversations` table has an `archived` column.
bool backup_has_archived_column(sqlite::Connection& backup);

}  // namespace history
