#pragma once
// The file of a database backup: a standalone SQLite file, written afresh by one private connection,
// that holds the store's schema in write-ahead-log mode and is complete in that one file once closed.
// The history and the retrieval database make their backups with it.
//
//   if (auto cleared = sqlite_backup::clear_destination(path); !cleared) ...  // folders, old files
//   auto file = sqlite_backup::create_file(path, {{kSchemaBatch}});            // new, private, WAL
//   ... copy the rows in one transaction on *file ...
//   if (auto done = sqlite_backup::finish_file(*file, path); !done) ...      // closed, log folded in
//
// Failures are one text: the file system's or SQLite's. Blocking.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace sqlite_backup {

// Makes room for a new file at `destination`: creates the missing parent folders and removes the
// file that is there, with the -wal and -shm files of an earlier database of that name (SQLite would
// take them for the new file's own). A directory there is never removed: it fails the call.
corvanti::Status<std::string> clear_destination(const std::filesystem::path& destination);

// True when SQLite can take the name (valid UTF-8 without a NUL character).
bool usable_file_name(std::string_view path);

struct FileSettings {
  // Run in order after "PRAGMA journal_mode=WAL;".
  std::vector<std::string_view> schema;
  std::optional<int> busy_timeout_ms;
};

// Creates the file new and private (0600, O_CREAT|O_EXCL|O_NOFOLLOW: never a file or a link that
// someone else put there) and opens it by its escaped "file:" URI, so that any name (one beginning
// with "file:" or holding "?", "#" or "%" included) is that very file; then sets write-ahead logging
// and runs the schema. A name SQLite cannot take fails with its "unable to open database file".
corvanti::Result<sqlite::Connection, std::string> create_file(const std::filesystem::path& destination,
                                                              const FileSettings& settings);

// Closes the file's connection, which folds the log back into the file: SQLite's text when it refuses
// (a statement still open), "backup file was not closed completely" when a -wal file is left.
corvanti::Status<std::string> finish_file(sqlite::Connection& file, const std::filesystem::path& destination);

// After a restore has written on `live`, a connection of the live database: copies its write-ahead
// log back into the database and truncates the log file to nothing. SQLite starts a log over from its
// beginning but never shrinks the file by itself, so a log once as large as a restore's transaction
// would stay that large. Runs on a connection of its own that never waits: while a writer, or a
// reader of rows older than the restore's, is at work, the log stays as it is, and the journal size
// limit of the database's connections (kJournalSizeLimit) shrinks it when the next writer starts it
// over.
void truncate_log(sqlite::Connection& live);

// The journal size limit ("PRAGMA journal_size_limit") of the connections of a database that
// truncate_log is used on: the size of the log that its automatic checkpoints keep.
inline constexpr int kJournalSizeLimit = 4 * 1024 * 1024;

}  // namespace sqlite_backup
