/*
 * Copies the conversation history of the projects that lie under given workspace roots into a
 * standalone SQLite file, and replaces those projects' history from such a file. Backup reads the
 * candidate projects inside one deferred read transaction, keeps those within the roots, and
 * copies each project's conversations, active rows and messages inside one write transaction on
 * the new file. Restore opens the file read-only and defensive, checks its stored form, its tables
 * and the column types, and refuses any project outside the roots or any conversation id already
 * owned outside them. It then attaches the file to a pooled connection that is discarded
 * afterwards, and runs the deletes and inserts in one immediate transaction.
 */
#include "history/backup.hpp"

#include <system_error>

#include "common/sqlite_backup.hpp"
#include "common/sqlite_restore_checks.hpp"
#include "common/text.hpp"
#include "path_validation/path_containment.hpp"

namespace history {

namespace fs = std::filesystem;

namespace {

// UNION also drops the paths found in both tables, so each project appears once.
constexpr std::string_view kCandidateProjects =
    "SELECT DISTINCT project_path FROM conversations\n"
    "UNION\n"
    "SELECT project_path FROM active_conversations";

// The project paths of a backup file as the history database will hold them (a number copied into a
// text column becomes its text).
constexpr std::string_view kBackupCandidateProjects =
    "SELECT DISTINCT CAST(project_path AS TEXT) AS project_path FROM conversations\n"
    "UNION\n"
    "SELECT CAST(project_path AS TEXT) FROM active_conversations";

// Reads the first column of every row as text; an unreadable value ends the read with its error
// and no list.
sqlite::Result<std::vector<std::string>> candidate_projects(sqlite::Connection& conn,
                                                            std::string_view sql = kCandidateProjects) {
  std::vector<std::string> out;
  auto read = sqlite::for_each_row(conn, sql, [&](const sqlite::Statement& row) -> sqlite::Status {
    auto path = row.text(0);
    if (!path) return corvanti::err(std::move(path).error());
    out.push_back(std::move(path).value());
    return corvanti::ok_unit;
  });
  if (!read) return corvanti::err(std::move(read).error());
  return out;
}

// The tables of a backup file, in the order of their checks.
constexpr std::string_view kBackupTables[] = {"conversations", "messages", "active_conversations"};

bool inside(std::string_view path, std::span<const std::string> roots) {
  return path_containment::path_within_roots(path, roots);
}

// How the store reads back each column that a restore copies: every one as text but `archived`, an
// integer, and none of them NULL (the conversation id and the project of an active row are primary
// keys, which in SQLite would take it; the other columns would refuse it only inside the replacement).
std::vector<restore_checks::Table> restored_tables(bool has_archived) {
  using restore_checks::Affinity;
  using restore_checks::Read;
  // Each copied column except archived is stored with text affinity and must read back as text.
  auto text = [](std::string_view name) { return restore_checks::Column{name, Affinity::Text, Read::Text}; };
  restore_checks::Table conversations{
      "conversations", "", {text("id"), text("project_path"), text("title"), text("created"), text("updated")}};
  // archived is checked only when the file has it; otherwise the restore writes 0.
  if (has_archived) conversations.columns.push_back({"archived", Affinity::Integer, Read::Integer});
  // Messages are checked only when their conv_id matches a conversation in the file, the same
  // filter the restore's insert uses.
  return {std::move(conversations),
          {"messages", "conv_id IN (SELECT id FROM conversations)",
           {text("conv_id"), text("role"), text("content"), text("timestamp")}},
          {"active_conversations", "", {text("project_path"), text("conv_id")}}};
}

// The rows of one project, copied from the history connection into the backup file.
sqlite::Status copy_project(sqlite::Connection& from, sqlite::Connection& to, const std::string& project,
                            BackupCounts& counts) {
  // Conversations, active rows, then messages, each filtered by the exact project path.
  auto conversations = sqlite::for_each_row(
      from,
      "SELECT id, project_path, title, created, updated, archived\n"
      "FROM conversations WHERE project_path = ?1",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        std::string id, project_path, title, created, updated;
        if (auto read = sqlite::read_texts(row, id, project_path, title, created, updated); !read) return read;
        auto archived = row.int64(5);
        if (!archived) return corvanti::err(std::move(archived).error());
        auto written = sqlite::execute(to,
                                       "INSERT OR REPLACE INTO conversations\n"
                                       "(id, project_path, title, created, updated, archived)\n"
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                       id, project_path, title, created, updated, *archived);
        if (!written) return corvanti::err(std::move(written).error());
        ++counts.conversations;
        return corvanti::ok_unit;
      },
      project);
  if (!conversations) return conversations;

  auto active = sqlite::for_each_row(
      from, "SELECT project_path, conv_id FROM active_conversations WHERE project_path = ?1",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        std::string project_path, conv_id;
        if (auto read = sqlite::read_texts(row, project_path, conv_id); !read) return read;
        auto written = sqlite::execute(to, "INSERT OR REPLACE INTO active_conversations (project_path, conv_id) VALUES (?1, ?2)",
                                       project_path, conv_id);
        if (!written) return corvanti::err(std::move(written).error());
        ++counts.active;
        return corvanti::ok_unit;
      },
      project);
  if (!active) return active;

  // Messages are read in source id order and inserted without their id, so the file numbers them
  // anew in the same relative order.
  return sqlite::for_each_row(
      from,
      "SELECT conv_id, role, content, timestamp FROM messages\n"
      "WHERE conv_id IN (SELECT id FROM conversations WHERE project_path = ?1)\n"
      "ORDER BY id ASC",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        std::string conv_id, role, content, timestamp;
        if (auto read = sqlite::read_texts(row, conv_id, role, content, timestamp); !read) return read;
        auto written = sqlite::execute(to, "INSERT INTO messages (conv_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)",
                                       conv_id, role, content, timestamp);
        if (!written) return corvanti::err(std::move(written).error());
        ++counts.messages;
        return corvanti::ok_unit;
      },
      project);
}

// Writes the backup file's rows; the file's connection is closed by the caller.
Outcome<BackupCounts> fill_backup(sqlite::Connection& history, sqlite::Connection& file, std::span<const std::string> roots) {
  BackupCounts counts;
  // One read transaction: the file shows the workspace as it was at one moment, even while other
  // requests write.
  auto reading = sqlite::Transaction::begin(history, sqlite::Transaction::Kind::Deferred);
  // The read transaction is held while every project is read, including the copies below.
  if (!reading) return fail(reading.error());
  auto candidates = candidate_projects(history);
  if (!candidates) return fail(candidates.error());
  std::vector<std::string> projects;
  for (auto& path : *candidates) {
    if (inside(path, roots)) projects.push_back(std::move(path));
  }
  // Immediate takes the file's write lock at once, and every project goes into this one
  // transaction; nothing reaches the file unless the commit below succeeds.
  auto writing = sqlite::Transaction::begin(file, sqlite::Transaction::Kind::Immediate);
  if (!writing) return fail(writing.error());
  for (const auto& project : projects) {
    if (auto copied = copy_project(history, file, project, counts); !copied) return fail(copied.error());
  }
  if (auto committed = writing->commit(); !committed) return fail(committed.error());
  return counts;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw: a path whose status cannot be read counts as absent.
  return fs::exists(fs::status(path, ec));
}

}  // namespace

Outcome<BackupCounts> backup_workspace(HistoryPool& db, std::span<const std::string> roots, const fs::path& destination) {
  // Without roots nothing could pass the containment test, so the call is refused outright.
  if (roots.empty()) return corvanti::err(std::string("roots required"));
  if (auto cleared = sqlite_backup::clear_destination(destination); !cleared) return corvanti::err(std::move(cleared).error());
  auto history = checkout_connection(db);
  if (!history) return corvanti::err(std::move(history).error());

  if (!sqlite_backup::usable_file_name(destination.string())) {
    return corvanti::err(std::string("backup destination is not a valid path"));
  }
  auto file = sqlite_backup::create_file(destination, {{kBackupSchemaBatch}, std::nullopt});
  if (!file) return corvanti::err(std::move(file).error());

  auto counts = fill_backup(history->get(), *file, roots);
  // A failed fill returns its error and finish_file is not run.
  if (!counts) return counts;
  // Every statement of the file is finalised here, so closing folds the write-ahead log into the file.
  if (auto finished = sqlite_backup::finish_file(*file, destination); !finished) return corvanti::err(std::move(finished).error());
  return counts;
}

bool backup_has_archived_column(sqlite::Connection& backup) {
  bool found = false;
  auto read = sqlite::for_each_row(backup, "PRAGMA table_info(conversations)", [&](const sqlite::Statement& row) -> sqlite::Status {
    auto name = row.text(1);
    if (name && *name == "archived") found = true;
    return corvanti::ok_unit;
  });
  (void)read;
  return found;
}

// Expects the backup attached as bak. Messages are deleted before their conversations because the
// subquery finds them through those rows; then every row of the file is inserted, and the commit
// comes only after all three inserts.
sqlite::Result<BackupCounts> replace_from_attached_backup(sqlite::Connection& conn, const std::vector<std::string>& projects,
                                                          bool has_archived) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!tx) return corvanti::err(std::move(tx).error());
  for (const auto& project : projects) {
    for (std::string_view sql : {std::string_view("DELETE FROM messages WHERE conv_id IN (\n"
                                                  "SELECT id FROM conversations WHERE project_path = ?1\n"
                                                  ")"),
                                 std::string_view("DELETE FROM conversations WHERE project_path = ?1"),
                                 std::string_view("DELETE FROM active_conversations WHERE project_path = ?1")}) {
      if (auto r = sqlite::execute(conn, sql, project); !r) return corvanti::err(std::move(r).error());
    }
  }
  BackupCounts counts;
  auto conversations = sqlite::execute(conn, has_archived
                                                 ? "INSERT INTO conversations (id, project_path, title, created, updated, archived)\n"
                                                   "SELECT id, project_path, title, created, updated, archived FROM bak.conversations"
                                                 : "INSERT INTO conversations (id, project_path, title, created, updated, archived)\n"
                                                   "SELECT id, project_path, title, created, updated, 0 FROM bak.conversations");
  if (!conversations) return corvanti::err(std::move(conversations).error());
  // The result of each insert becomes the count of the rows it reports.
  counts.conversations = static_cast<std::uint64_t>(*conversations);
  auto messages = sqlite::execute(conn,
                                  "INSERT INTO messages (conv_id, role, content, timestamp)\n"
                                  "SELECT conv_id, role, content, timestamp FROM bak.messages\n"
                                  "WHERE conv_id IN (SELECT id FROM bak.conversations)\n"
                                  "ORDER BY id ASC");
  if (!messages) return corvanti::err(std::move(messages).error());
  counts.messages = static_cast<std::uint64_t>(*messages);
  auto active = sqlite::execute(conn,
                                "INSERT INTO active_conversations (project_path, conv_id)\n"
                                "SELECT project_path, conv_id FROM bak.active_conversations");
  if (!active) return corvanti::err(std::move(active).error());
  counts.active = static_cast<std::uint64_t>(*active);
  if (auto committed = tx->commit(); !committed) return corvanti::err(std::move(committed).error());
  return counts;
}

Outcome<BackupCounts> restore_workspace(HistoryPool& db, std::span<const std::string> roots, const fs::path& backup) {
  if (roots.empty()) return corvanti::err(std::string("roots required"));
  std::error_code ec;
  (void)fs::status(backup, ec);
  // A status error and a missing file both report "backup file not found".
  if (ec || !file_exists(backup)) return corvanti::err(std::string("backup file not found"));

  // The file comes from outside: read-only, defensive, and no schema function trusted.
  const std::string path = backup.string();
  // Read-only is asked twice, in the URI and in the open options.
  const std::string uri = sqlite::file_uri(path, "mode=ro");
  sqlite::OpenOptions read_only;
  read_only.read_only = true;
  read_only.defensive = true;
  auto file = sqlite::Connection::open(uri, read_only);
  if (!file) return fail(file.error());
  const std::uintmax_t size = fs::file_size(backup, ec);
  // A size that cannot be read is given to the bounds as 0.
  const restore_checks::Bounds bounds(*file, ec ? 0 : size);

  if (auto sound = restore_checks::check_stored(*file, bounds, kBackupTables); !sound) {
    return corvanti::err(std::move(sound).error());
  }
  // Each of the three tables must exist by name in sqlite_master; a step with no row counts as 0.
  for (std::string_view table : kBackupTables) {
    auto stmt = file->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, table);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    auto count = *row ? stmt->int64(0) : sqlite::Result<std::int64_t>(0);
    if (!count) return fail(count.error());
    if (*count == 0) return corvanti::err("backup missing table " + std::string(table));
  }
  const bool has_archived = backup_has_archived_column(*file);
  // Nothing that the history could not read back: such a row would fail every later read of its project.
  if (auto valid = restore_checks::check(*file, restored_tables(has_archived), std::nullopt); !valid) {
    return corvanti::err(std::move(valid).error());
  }
  {
    // Paths are compared as text, the form the history's text column would give them; one path
    // outside the roots refuses the whole file.
    auto paths = candidate_projects(*file, kBackupCandidateProjects);
    if (!paths) return fail(paths.error());
    for (const auto& p : *paths) {
      if (!inside(p, roots)) return corvanti::err(std::string("backup contains conversations outside workspace roots"));
    }
  }
  if (!text::is_valid_utf8(path)) return corvanti::err(std::string("backup path is not valid UTF-8"));

  auto history = checkout_connection(db);
  if (!history) return corvanti::err(std::move(history).error());
  sqlite::Connection& conn = history->get();
  // This connection is about to hold a foreign file: it never goes back to the pool.
  struct Discard {
    sqlite::PooledConnection& c;
    ~Discard() { c.discard(); }
  } discard{*history};

  // The projects to clear are the history's own in-root ones, so a restore also empties in-root
  // projects that the file lacks.
  std::vector<std::string> projects;
  {
    auto candidates = candidate_projects(conn);
    if (!candidates) return fail(candidates.error());
    for (auto& p : *candidates) {
      if (inside(p, roots)) projects.push_back(std::move(p));
    }
  }
  {
    // An id in the file already owned by a project outside the roots is refused: the deletes below
    // would leave that row in place for the insert to meet.
    std::vector<std::string> ids;
    auto read = sqlite::for_each_row(*file, "SELECT CAST(id AS TEXT) AS id FROM conversations",
                                     [&](const sqlite::Statement& row) -> sqlite::Status {
      auto id = row.text(0);
      if (!id) return corvanti::err(std::move(id).error());
      ids.push_back(std::move(id).value());
      return corvanti::ok_unit;
    });
    if (!read) return fail(read.error());
    for (const auto& id : ids) {
      auto owner = sqlite::first_text(conn, "SELECT project_path FROM conversations WHERE id = ?1", id);
      if (!owner) return fail(owner.error());
      if (*owner && !inside(**owner, roots)) {
        return corvanti::err(std::string("backup conversation id collides with another project"));
      }
    }
  }

  // The connection is hardened before the foreign file is attached to it.
  if (auto hardened = conn.harden(); !hardened) return fail(hardened.error());
  {
    // The read-only URI is bound as a parameter rather than built into the statement.
    auto attach = conn.prepare("ATTACH DATABASE ?1 AS bak");
    if (!attach) return fail(attach.error());
    attach->bind(1, uri);
    if (auto attached = attach->run(); !attached) return fail(attached.error());
  }
  // The result is held while the attachment is removed and the log truncated, so that cleanup runs
  // whether the replacement succeeded or failed.
  auto replaced = replace_from_attached_backup(conn, projects, has_archived);
  (void)conn.exec("DETACH DATABASE bak");
  // The log holds the whole replacement (or what a failed one spilled): it does not keep that size.
  sqlite_backup::truncate_log(conn);
  (void)file->close();
  if (!replaced) return fail(replaced.error());
  return std::move(replaced).value();
}

}  // namespace history
