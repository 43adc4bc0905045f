#include "rag/rag_store_backup.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "common/logging.hpp"
#include "common/sqlite_backup.hpp"
#include "common/sqlite_restore_checks.hpp"
#include "common/text.hpp"
#include "rag/rag_store_internal.hpp"

namespace rag_store {

namespace {

// How a copied column is read and written.
enum class ColumnKind { Text, OptionalText, Integer, OptionalReal, Blob };

struct Column {
  std::string_view name;
  ColumnKind kind;
};

// A table as the backup copies it: its rows of the workspace (selected by `owner`), these columns.
struct CopiedTable {
  std::string_view name;
  std::string_view owner;
  std::vector<Column> columns;
};

using K = ColumnKind;

// In the order of the copy.
const std::vector<CopiedTable>& copied_tables() {
  static const std::vector<CopiedTable> tables = {
      {"rag_chunks",
       "workspace_id",
       {{"workspace_id", K::Text},
        {"path", K::Text},
        {"root_id", K::OptionalText},
        {"relative_path", K::OptionalText},
        {"language", K::OptionalText},
        {"start_line", K::Integer},
        {"end_line", K::Integer},
        {"content", K::Text},
        {"mtime", K::OptionalReal},
        {"embed_dim", K::Integer},
        {"embedding", K::Blob}}},
      {"rag_embedding_identity",
       "workspace_id",
       {{"workspace_id", K::Text},
        {"identity_json", K::Text},
        {"identity_key", K::Text},
        {"dimension", K::Integer},
        {"updated_at", K::Integer}}},
      {"rag_index_manifest",
       "workspace_id",
       {{"workspace_id", K::Text},
        {"path", K::Text},
        {"root_id", K::Text},
        {"relative_path", K::Text},
        {"mtime_ns", K::Integer},
        {"size_bytes", K::Integer},
        {"content_hash", K::Text},
        {"chunk_hash", K::Text},
        {"chunk_count", K::Integer},
        {"last_status", K::Text},
        {"policy_version", K::Text},
        {"policy_fingerprint", K::Text},
        {"updated_at", K::Integer}}},
      {"graph_snapshots",
       "workspace_id",
       {{"workspace_id", K::Text},
        {"project_path", K::Text},
        {"built_at", K::Integer},
        {"file_count", K::Integer},
        {"symbol_count", K::Integer},
        {"payload_json", K::Text}}},
      {"memory_items",
       "scope",
       {{"scope", K::Text},
        {"id", K::Text},
        {"kind", K::Text},
        {"key", K::Text},
        {"value", K::Text},
        {"created_at", K::Integer},
        {"last_used_at", K::Integer},
        {"use_count", K::Integer},
        {"conversation_id", K::OptionalText}}},
  };
  return tables;
}

const CopiedTable& table_named(std::string_view name) {
  for (const CopiedTable& t : copied_tables()) {
    if (t.name == name) return t;
  }
  return copied_tables().front();
}

std::string column_list(const CopiedTable& t) {
  std::string out;
  for (const Column& c : t.columns) {
    if (!out.empty()) out.append(", ");
    out.append(c.name);
  }
  return out;
}

std::string select_of(const CopiedTable& t, std::string_view schema) {
  return "SELECT " + column_list(t) + " FROM " + std::string(schema) + std::string(t.name) + " WHERE " +
         std::string(t.owner) + " = ?1";
}

std::string insert_values_of(const CopiedTable& t) {
  std::string values;
  for (std::size_t i = 1; i <= t.columns.size(); ++i) {
    if (i > 1) values.push_back(',');
    values.append("?" + std::to_string(i));
  }
  return "INSERT INTO " + std::string(t.name) + " (" + column_list(t) + ") VALUES (" + values + ")";
}

// Copies column `i` of the current row of `from` to parameter i + 1 of `to`, with the column's type.
sqlite::Status copy_value(const sqlite::Statement& from, sqlite::Statement& to, int i, ColumnKind kind) {
  const int param = i + 1;
  switch (kind) {
    case K::Text: {
      auto v = from.text(i);
      if (!v) return corvanti::err(std::move(v).error());
      to.bind(param, *v);
      break;
    }
    case K::OptionalText: {
      auto v = from.optional_text(i);
      if (!v) return corvanti::err(std::move(v).error());
      if (*v) {
        to.bind(param, **v);
      } else {
        to.bind_null(param);
      }
      break;
    }
    case K::Integer: {
      auto v = from.int64(i);
      if (!v) return corvanti::err(std::move(v).error());
      to.bind(param, *v);
      break;
    }
    case K::OptionalReal: {
      if (from.is_null(i)) {
        to.bind_null(param);
        break;
      }
      auto v = from.real(i);
      if (v) {
        to.bind(param, *v);
        break;
      }
      auto integer = from.int64(i);  // an integer time is written as a real
      if (!integer) return corvanti::err(std::move(v).error());
      to.bind(param, static_cast<double>(*integer));
      break;
    }
    case K::Blob: {
      auto v = from.blob(i);
      if (!v) return corvanti::err(std::move(v).error());
      to.bind_blob(param, *v);
      break;
    }
  }
  if (to.bind_error()) return corvanti::err(*to.bind_error());
  return corvanti::ok_unit;
}

// Streams the workspace's rows of one table from rag.db into the backup; the number of rows copied.
Outcome<std::size_t> copy_table(sqlite::Connection& source, sqlite::Connection& backup, const CopiedTable& t,
                                std::string_view workspace_id) {
  auto select = source.prepare(select_of(t, ""));
  if (!select) return fail(select.error());
  select->bind(1, workspace_id);
  auto insert = backup.prepare(insert_values_of(t));
  if (!insert) return fail(insert.error());
  std::size_t rows = 0;
  for (;;) {
    auto more = select->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    insert->reset();
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      if (auto copied = copy_value(*select, *insert, static_cast<int>(i), t.columns[i].kind); !copied) {
        return fail(copied.error());
      }
    }
    if (auto ran = insert->run(); !ran) return fail(ran.error());
    ++rows;
  }
}

// SQLite's own text for a file name it cannot take (not UTF-8, or holding a NUL character).
constexpr std::string_view kCannotOpen = "unable to open database file";

// How the store reads back a copied column: as the backup reads it (the most any reader takes), from a
// column of rag.db with the affinity of that type; the optional ones are the columns without NOT NULL,
// and only they take NULL.
restore_checks::Column checked(const Column& c) {
  using restore_checks::Affinity;
  using restore_checks::Read;
  switch (c.kind) {
    case K::Text: return {c.name, Affinity::Text, Read::Text};
    case K::OptionalText: return {c.name, Affinity::Text, Read::Text, true};
    case K::Integer: return {c.name, Affinity::Integer, Read::Integer};
    case K::OptionalReal: return {c.name, Affinity::Real, Read::Real, true};
    case K::Blob: break;
  }
  return {c.name, Affinity::Blob, Read::Blob};
}

// Every vector of the workspace holds as many floats as its identity's dimension (none without an
// identity).
constexpr std::string_view kVectorLength =
    "length(embedding) = 4 * (SELECT dimension FROM rag_embedding_identity WHERE workspace_id = ?1)";

// The checks of the rows that a restore copies: the identity first, whose dimension the vectors meet.
std::vector<restore_checks::Table> restored_tables(bool has_manifest) {
  std::vector<restore_checks::Table> out;
  for (std::string_view name :
       {"rag_embedding_identity", "rag_chunks", "rag_index_manifest", "graph_snapshots", "memory_items"}) {
    if (name == "rag_index_manifest" && !has_manifest) continue;
    const CopiedTable& t = table_named(name);
    // The rows of the workspace, as the copy selects them.
    restore_checks::Table table{t.name, t.owner == "scope" ? "scope = ?1" : "workspace_id = ?1", {}};
    for (const Column& c : t.columns) {
      table.columns.push_back(checked(c));
      if (c.name == "embedding") table.columns.back().also = kVectorLength;
    }
    out.push_back(std::move(table));
  }
  return out;
}

// The tables that a restore reads, the manifest among them when the file has one.
constexpr std::string_view kBackupTables[] = {"rag_chunks", "rag_embedding_identity", "rag_index_manifest",
                                              "graph_snapshots", "memory_items"};

// The checks of a backup file on its own connection, under `bounds`, in order; whether it has a
// manifest table.
Outcome<bool> check_backup(sqlite::Connection& b, const restore_checks::Bounds& bounds, std::string_view ws) {
  if (auto sound = restore_checks::check_stored(b, bounds, kBackupTables); !sound) {
    return corvanti::err(std::move(sound).error());
  }
  constexpr std::string_view kHasTable = "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1";
  for (std::string_view name : {"rag_chunks", "rag_embedding_identity", "graph_snapshots", "memory_items"}) {
    auto n = detail::count_rows(b, kHasTable, name);
    if (!n) return corvanti::err(std::move(n).error());
    if (*n == 0) return corvanti::err("backup missing table " + std::string(name));
  }
  auto manifest = detail::count_rows(b, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='rag_index_manifest'");
  if (!manifest) return corvanti::err(std::move(manifest).error());
  const bool has_manifest = *manifest > 0;

  struct Check {
    std::string_view sql;
    std::string_view refusal;
  };
  std::vector<Check> checks = {
      {"SELECT COUNT(*) FROM rag_chunks WHERE workspace_id != ?1", "backup contains chunks from other workspaces"},
      {"SELECT COUNT(*) FROM rag_embedding_identity WHERE workspace_id != ?1",
       "backup contains identity from other workspaces"},
      {"SELECT COUNT(*) FROM graph_snapshots WHERE workspace_id != ?1",
       "backup contains graph snapshots from other workspaces"},
      {"SELECT COUNT(*) FROM memory_items WHERE scope != ?1", "backup contains memory from other scopes/workspaces"},
  };
  if (has_manifest) {
    checks.push_back({"SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id != ?1",
                      "backup contains manifest rows from other workspaces"});
  }
  for (const Check& check : checks) {
    auto n = detail::count_rows(b, check.sql, ws);
    if (!n) return corvanti::err(std::move(n).error());
    if (*n > 0) return fail(check.refusal);
  }
  // Nothing that the store could not read back: such a row would fail every later read of it.
  if (auto valid = restore_checks::check(b, restored_tables(has_manifest), ws); !valid) {
    return corvanti::err(std::move(valid).error());
  }
  return has_manifest;
}

}  // namespace

Done backup_workspace(RagPool& db, std::string_view workspace_id, const std::filesystem::path& destination) {
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  if (auto cleared = sqlite_backup::clear_destination(destination); !cleared) return cleared;

  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& source = conn->get();

  auto opened = sqlite_backup::create_file(destination, {{kSchemaBatch, kTriggerBatch}, 5000});
  if (!opened) return corvanti::err(std::move(opened).error());
  sqlite::Connection backup = std::move(opened).value();

  std::size_t chunk_count = 0;
  {
    // One snapshot of rag.db for the five tables, and one transaction for the whole file.
    auto snapshot = sqlite::Transaction::begin(source, sqlite::Transaction::Kind::Deferred);
    if (!snapshot) return fail(snapshot.error());
    auto written = sqlite::Transaction::begin(backup, sqlite::Transaction::Kind::Immediate);
    if (!written) return fail(written.error());
    for (const CopiedTable& t : copied_tables()) {
      auto copied = copy_table(source, backup, t, ws);
      if (!copied) return corvanti::err(std::move(copied).error());
      if (t.name == "rag_chunks") chunk_count = *copied;
    }
    if (auto committed = written->commit(); !committed) return fail(committed.error());
    snapshot->rollback();  // read only
  }

  static const auto logger = logging::get("rag_store");
  logger->info("[rag] workspace backup workspace_id={} chunks={}", text::loggable(ws), chunk_count);
  // Closing the last connection folds the log back into the file.
  return sqlite_backup::finish_file(backup, destination);
}

Outcome<WorkspaceRestoreCounts> replace_from_attached_backup(sqlite::Connection& conn, std::string_view ws,
                                                             bool has_manifest) {
  auto tx = detail::begin_write(conn);
  if (!tx) return corvanti::err(std::move(tx).error());

  std::vector<const CopiedTable*> restored = {&table_named("rag_chunks"), &table_named("rag_embedding_identity")};
  if (has_manifest) restored.push_back(&table_named("rag_index_manifest"));
  restored.push_back(&table_named("graph_snapshots"));
  restored.push_back(&table_named("memory_items"));

  // The backup's rows are taken into temporary tables while nothing of the backup's schema is trusted;
  // rag.db's own triggers (which write its full-text table) then run with the trust back on, on
  // statements that no longer read the backup.
  if (auto off = conn.exec("PRAGMA trusted_schema=OFF"); !off) return fail(off.error());
  for (const CopiedTable* t : restored) {
    const std::string staged = "restore_" + std::string(t->name);
    if (auto made = conn.exec("CREATE TEMP TABLE " + staged + " (" + column_list(*t) + ")"); !made) return fail(made.error());
    auto copied = sqlite::execute(conn, "INSERT INTO temp." + staged + " " + select_of(*t, "bak."), ws);
    if (!copied) return fail(copied.error());
  }
  if (auto on = conn.exec("PRAGMA trusted_schema=ON"); !on) return fail(on.error());

  for (std::string_view sql : {"DELETE FROM main.rag_chunks WHERE workspace_id = ?1",
                               "DELETE FROM main.rag_embedding_identity WHERE workspace_id = ?1",
                               "DELETE FROM main.graph_snapshots WHERE workspace_id = ?1",
                               "DELETE FROM main.memory_items WHERE scope = ?1",
                               "DELETE FROM main.rag_index_manifest WHERE workspace_id = ?1",
                               "DELETE FROM main.rag_index_jobs WHERE workspace_id = ?1"}) {
    if (auto deleted = sqlite::execute(conn, sql, ws); !deleted) return fail(deleted.error());
  }

  WorkspaceRestoreCounts counts;
  for (const CopiedTable* t : restored) {
    const std::string staged = "temp.restore_" + std::string(t->name);
    const std::string columns = column_list(*t);
    auto inserted = sqlite::execute(
        conn, "INSERT INTO main." + std::string(t->name) + " (" + columns + ") SELECT " + columns + " FROM " + staged);
    if (!inserted) return fail(inserted.error());
    const auto n = static_cast<std::uint64_t>(*inserted);
    if (t->name == "rag_chunks") counts.chunks = n;
    if (t->name == "rag_embedding_identity") counts.identity = n;
    if (t->name == "graph_snapshots") counts.graphs = n;
    if (t->name == "memory_items") counts.memory = n;
    if (auto dropped = conn.exec("DROP TABLE " + staged); !dropped) return fail(dropped.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return counts;
}

Outcome<WorkspaceRestoreCounts> restore_workspace(RagPool& db, std::string_view workspace_id,
                                                  const std::filesystem::path& backup_path) {
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  {
    std::error_code ec;
    (void)std::filesystem::status(backup_path, ec);
    if (ec) return fail("backup file not found");
  }
  const std::string path = backup_path.string();
  // The path travels to SQLite as text (the ATTACH binds it as a text parameter).
  if (!text::is_valid_utf8(path)) return fail("backup path is not valid UTF-8");
  if (!sqlite_backup::usable_file_name(path)) return fail(kCannotOpen);
  // Read-only and immutable: the file is never written, and needs no log files of its own.
  const std::string uri = sqlite::file_uri(path, "mode=ro&immutable=1");

  sqlite::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.uri = true;
  options.defensive = true;
  options.busy_timeout_ms = 5000;
  auto opened = sqlite::Connection::open(uri, options);
  if (!opened) return fail(opened.error());
  sqlite::Connection backup = std::move(opened).value();
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(backup_path, size_error);
  const restore_checks::Bounds bounds(backup, size_error ? 0 : size);
  auto has_manifest = check_backup(backup, bounds, ws);
  if (!has_manifest) return corvanti::err(std::move(has_manifest).error());

  // Runs without the write lock, so it raises the write generation itself once its transaction ends.
  const detail::NoteWriteOnExit noted(db);
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  // This connection's settings change for the restore: it is closed afterwards, never pooled again.
  struct Discard {
    sqlite::PooledConnection& conn;
    ~Discard() { conn.discard(); }
  } discard{*conn};

  if (auto hardened = c.harden(); !hardened) return fail(hardened.error());
  if (auto attached = sqlite::execute(c, "ATTACH DATABASE ?1 AS bak", std::string_view(uri)); !attached) {
    return fail(attached.error());
  }
  auto counts = replace_from_attached_backup(c, ws, *has_manifest);
  (void)c.exec("DETACH DATABASE bak");  // a failure is met by closing the connection
  // The log holds the whole replacement (or what a failed one spilled): it does not keep that size.
  sqlite_backup::truncate_log(c);
  if (!counts) return corvanti::err(std::move(counts).error());

  static const auto logger = logging::get("rag_store");
  logger->info("[rag] workspace restore workspace_id={} chunks={} identity={} graphs={} memory={}",
               text::loggable(ws), counts->chunks, counts->identity, counts->graphs, counts->memory);
  return counts;
}

}  // namespace rag_store
