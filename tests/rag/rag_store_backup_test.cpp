// Workspace backup and restore: the backup file's content and form, the round trip, and every refusal
// of a restore (hostile files included) leaving rag.db as it was.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

#include "common/logging.hpp"
#include "common/sqlite_backup.hpp"
#include "rag_store_fixture.hpp"
#include "support/wait.hpp"

namespace {

using namespace rag_store;
using rag_test::chunk;
using rag_test::entry;
using rag_test::identity;
using rag_test::RagStoreTest;

namespace fs = std::filesystem;

sqlite::Connection open_file(const fs::path& path) {
  sqlite::OpenOptions o;
  o.uri = false;
  return sqlite::Connection::open(path.string(), o).value();
}

void run(const fs::path& path, std::string_view sql) {
  auto c = open_file(path);
  auto done = c.exec(sql);
  ASSERT_TRUE(done.ok()) << done.error().message << " in " << sql;
}

// Every row of every table of a file, in a stable text form.
std::vector<std::string> dump(const fs::path& path, std::string_view where = "1") {
  auto c = open_file(path);
  std::vector<std::string> out;
  for (const char* table : {"rag_chunks", "rag_embedding_identity", "rag_index_manifest", "graph_snapshots",
                            "memory_items", "rag_index_jobs"}) {
    auto stmt = c.prepare("SELECT * FROM " + std::string(table) + " WHERE " + std::string(where) + " ORDER BY 1, 2, 3");
    if (!stmt) {
      out.push_back(std::string(table) + ": " + stmt.error().message);
      continue;
    }
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      std::string line = table;
      for (int i = 0; i < stmt->column_count(); ++i) {
        const auto* v = sqlite3_column_text(stmt->handle(), i);
        line += "|" + std::to_string(sqlite3_column_type(stmt->handle(), i)) + ":" +
                (v ? std::string(reinterpret_cast<const char*>(v), static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), i)))
                   : "NULL");
      }
      out.push_back(line);
    }
  }
  return out;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The workspace's rows of every table but the chunk ids, as a restore must give them back.
std::vector<std::string> workspace_rows(const fs::path& path, std::string_view ws) {
  auto rows = dump(path);
  std::vector<std::string> out;
  for (auto& r : rows) {
    if (r.find("|3:" + std::string(ws) + "|") == std::string::npos) continue;
    if (r.rfind("rag_chunks|", 0) == 0) r.erase(11, r.find('|', 11) - 11);  // drop the id
    if (r.rfind("rag_index_jobs|", 0) == 0) continue;
    out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Backups : public RagStoreTest {
 protected:
  // A workspace's rows in every table that a backup carries, and some that it does not.
  void fill(RagPool& p, const fs::path& file, std::string_view ws, std::string_view tag) {
    const std::string t(tag);
    auto e = entry("src/a.rs");
    ASSERT_TRUE(upsert_file_chunks(p, ws, e,
                                   {chunk("src/a.rs", 1, 10, "fn " + t + "() {} // caf\xC3\xA9 \xEF\xBF\xBD", {1, 0, 0, 0}),
                                    chunk("src/a.rs", 11, 20, "second " + t, {0, 1, 0, 0}, std::nullopt)},
                                   identity())
                    .ok());
    ASSERT_TRUE(upsert_file_chunks(p, ws, entry("b.rs"), {chunk("b.rs", 1, 2, "bee " + t, {0, 0, 1, 0})}, identity()).ok());
    ASSERT_TRUE(upsert_job(p, ws, "run-" + t, 3, "completed", "{}").ok());
    const std::string w(ws);
    run(file, "INSERT INTO graph_snapshots VALUES ('" + w + "', '/p/" + t + "', 5, 2, 9, '{\"g\":1}');"
              "INSERT INTO memory_items VALUES ('" + w + "', 'm1', 'fact', 'k1', '" + t + "', 1, 2, 3, NULL);"
              "INSERT INTO memory_items VALUES ('" + w + "', 'm2', 'fact', 'k2', 'v', 1, 2, 3, 'conv');"
              "INSERT OR IGNORE INTO memory_items VALUES ('global', 'g1', 'fact', 'k', 'global item', 1, 2, 3, NULL);");
  }

  // A backup of `ws` made from a database of its own (under HOME/source-<tag>).
  fs::path make_backup(std::string_view ws, std::string_view tag) {
    RagOptions o;
    o.path = home_.path() / ("source-" + std::string(tag)) / "rag.db";
    RagPool source(o);
    EXPECT_TRUE(index_stats(source, std::nullopt).ok());
    fill(source, o.path, ws, tag);
    fs::path out = home_.path() / "backups" / (std::string(tag) + ".db");
    auto done = backup_workspace(source, ws, out);
    EXPECT_TRUE(done.ok()) << done.error();
    return out;
  }
};

TEST_F(Backups, TheFileHoldsTheWorkspaceOnly) {
  fill(db(), db_path(), "ws", "A");
  fill(db(), db_path(), "other", "O");
  exec("UPDATE rag_chunks SET mtime = NULL WHERE path = 'b.rs'; UPDATE rag_chunks SET mtime = 7 WHERE start_line = 11;");
  logging::Capture capture;
  const fs::path file = home_.path() / "deep" / "er" / "backup.db";
  ASSERT_TRUE(backup_workspace(db(), "  ws ", file).ok());
  EXPECT_EQ(capture.count("[rag] workspace backup workspace_id=ws chunks=3", logging::Level::Info), 1u);

  // Complete on disk, private, no log files left.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_bytes(file).substr(0, 16), std::string("SQLite format 3\0", 16));

  auto rows = dump(file);
  for (const auto& r : rows) {
    EXPECT_EQ(r.find("other"), std::string::npos) << r;
    EXPECT_EQ(r.rfind("rag_index_jobs", 0), std::string::npos) << r;
    EXPECT_EQ(r.find("global item"), std::string::npos) << r;
  }
  EXPECT_EQ(rows.size(), 3u + 1 + 2 + 1 + 2);  // chunks, identity, manifest, graph, memory
  auto c = open_file(file);
  auto ids = c.prepare("SELECT group_concat(id) FROM (SELECT id FROM rag_chunks ORDER BY id)");
  ASSERT_TRUE(ids->step().value_or(false));
  EXPECT_EQ(ids->text(0).value(), "1,2,3");
  EXPECT_TRUE(c.exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')").ok());
  auto found = c.prepare("SELECT count(*) FROM rag_chunks_fts WHERE rag_chunks_fts MATCH 'bee'");
  ASSERT_TRUE(found->step().value_or(false));
  EXPECT_EQ(found->int64(0).value(), 1);
  auto times = c.prepare("SELECT group_concat(typeof(mtime) || ' ' || coalesce(mtime, '')) FROM "
                         "(SELECT mtime FROM rag_chunks ORDER BY start_line, path)");
  ASSERT_TRUE(times->step().value_or(false));
  EXPECT_EQ(times->text(0).value(), "null ,real 1700000000.0,real 7.0");  // the integer 7 arrives as 7.0
  // The backup is itself a rag.db of one workspace.
  EXPECT_EQ(dump(file, "0").size(), 0u);
  auto schema = c.prepare("SELECT count(*) FROM sqlite_master WHERE type IN ('table','index','trigger')");
  ASSERT_TRUE(schema->step().value_or(false));
  EXPECT_GE(schema->int64(0).value(), 16);
}

TEST_F(Backups, DestinationsThatExist) {
  fill(db(), db_path(), "ws", "A");
  const fs::path file = home_.path() / "b.db";
  { std::ofstream(file) << "an old file"; }
  { std::ofstream(file.string() + "-wal") << "a stale log that must not be replayed"; }
  ASSERT_TRUE(backup_workspace(db(), "ws", file).ok());
  EXPECT_EQ(workspace_rows(file, "ws"), workspace_rows(db_path(), "ws"));

  // A link at the destination is replaced by a file; its target is left alone.
  const fs::path target = home_.path() / "target";
  { std::ofstream(target) << "precious"; }
  const fs::path link = home_.path() / "link.db";
  fs::create_symlink(target, link);
  ASSERT_TRUE(backup_workspace(db(), "ws", link).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(file_bytes(target), "precious");

  // A directory stays and fails the backup.
  const fs::path dir = home_.path() / "dir.db";
  fs::create_directories(dir);
  auto refused = backup_workspace(db(), "ws", dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir));

  // A relative name that looks like a URI is still the file of that name.
  {
    const fs::path cwd = fs::current_path();
    fs::current_path(home_.path());
    auto done = backup_workspace(db(), "ws", "file:rel.db");
    fs::current_path(cwd);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(workspace_rows(home_.path() / "file:rel.db", "ws"), workspace_rows(db_path(), "ws"));
    EXPECT_FALSE(fs::exists(home_.path() / "rel.db"));
  }

  EXPECT_EQ(backup_workspace(db(), " ", file).error(), "workspace_id required");
  // An empty workspace: the whole schema, no rows.
  ASSERT_TRUE(backup_workspace(db(), "nobody", file).ok());
  EXPECT_TRUE(dump(file).empty());
}

TEST_F(Backups, RestoreReplacesTheWorkspaceAndRoundTrips) {
  fill(db(), db_path(), "ws", "A");
  fill(db(), db_path(), "other", "O");
  const fs::path file = make_backup("ws", "B");
  const auto expected = workspace_rows(file, "ws");
  const auto other_before = workspace_rows(db_path(), "other");
  const std::string backup_before = file_bytes(file);

  logging::Capture capture;
  auto counts = restore_workspace(db(), " ws ", file);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts.value(), (WorkspaceRestoreCounts{3, 1, 1, 2}));
  EXPECT_EQ(capture.count("[rag] workspace restore workspace_id=ws chunks=3 identity=1 graphs=1 memory=2",
                          logging::Level::Info),
            1u);
  EXPECT_EQ(workspace_rows(db_path(), "ws"), expected);
  EXPECT_EQ(workspace_rows(db_path(), "other"), other_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_jobs WHERE workspace_id = 'ws'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_items WHERE scope = 'global'"), 1);
  // Found by the full-text index under their new ids, and by the search.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks_fts JOIN rag_chunks c ON c.id = rag_chunks_fts.rowid "
                  "WHERE rag_chunks_fts MATCH 'bee' AND c.workspace_id = 'ws' AND c.content = 'bee B'"),
            1);
  auto hits = hybrid_search(db(), "ws", std::vector<float>{1, 0, 0, 0}, "caf\xC3\xA9", 1, std::nullopt).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].content, "fn B() {} // caf\xC3\xA9 \xEF\xBF\xBD");
  expect_fts_consistent();
  // The file was only read.
  EXPECT_EQ(file_bytes(file), backup_before);
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));

  // Again: the same counts, other ids.
  const auto first_ids = texts("SELECT group_concat(id) FROM rag_chunks WHERE workspace_id = 'ws'");
  EXPECT_EQ(restore_workspace(db(), "ws", file).value(), (WorkspaceRestoreCounts{3, 1, 1, 2}));
  EXPECT_NE(texts("SELECT group_concat(id) FROM rag_chunks WHERE workspace_id = 'ws'"), first_ids);
  EXPECT_EQ(workspace_rows(db_path(), "ws"), expected);

  // A later write of the workspace goes on from the restored identity.
  EXPECT_EQ(put("ws", "c.rs", {chunk("c.rs", 1, 1, "after")}), 1u);
  expect_fts_consistent();
}

TEST_F(Backups, EmptyTablesAndNoManifest) {
  fill(db(), db_path(), "ws", "A");
  // All tables there and empty: restoring it leaves ws without any row.
  const fs::path file = home_.path() / "empty.db";
  ASSERT_TRUE(backup_workspace(db(), "nobody", file).ok());
  EXPECT_EQ(restore_workspace(db(), "ws", file).value(), (WorkspaceRestoreCounts{}));
  EXPECT_TRUE(workspace_rows(db_path(), "ws").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_items WHERE scope = 'ws'"), 0);

  const fs::path b = make_backup("ws", "M");
  run(b, "DROP TABLE rag_index_manifest");
  fill(db(), db_path(), "ws", "A");
  EXPECT_EQ(restore_workspace(db(), "ws", b).value(), (WorkspaceRestoreCounts{3, 1, 1, 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = 'ws'"), 0);
}

TEST_F(Backups, RefusalsLeaveTheDatabaseUnchanged) {
  fill(db(), db_path(), "ws", "A");
  const fs::path good = make_backup("ws", "B");
  const fs::path dir = home_.path() / "cases";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the file to restore
    std::string workspace;
    std::string error;               // exact, or the start of the text when `prefix`
    bool prefix = false;
  };
  auto altered = [&](const char* name, std::string sql) {
    return [&, name, sql] {
      fs::path p = dir / (std::string(name) + ".db");
      fs::copy_file(good, p, fs::copy_options::overwrite_existing);
      run(p, sql);
      return p;
    };
  };
  auto written = [&](const char* name, std::string bytes) {
    return [&, name, bytes] {
      fs::path p = dir / name;
      std::ofstream(p, std::ios::binary) << bytes;
      return p;
    };
  };
  const std::string whole = file_bytes(good);
  std::string flipped = whole;
  // The type byte of every b-tree page but the first.
  for (std::size_t i = 4096; i < flipped.size(); i += 4096) flipped[i] = static_cast<char>(~flipped[i]);

  const Case cases[] = {
      {"blank workspace", [&] { return good; }, " ", "workspace_id required"},
      {"no file", [&] { return dir / "missing.db"; }, "ws", "backup file not found"},
      {"a path that is not UTF-8",
       [&] {
         const fs::path p = dir / "sound-but-named-\xff.db";
         fs::copy_file(good, p, fs::copy_options::overwrite_existing);
         return p;
       },
       "ws", "backup path is not valid UTF-8"},
      {"not SQLite", written("text.db", std::string(5000, 'x')), "ws", "file is not a database"},
      {"empty file", written("empty.db", ""), "ws", "backup missing table rag_chunks"},
      {"truncated", written("truncated.db", whole.substr(0, whole.size() / 2)), "ws", "", true},
      {"flipped bytes", written("flipped.db", flipped), "ws", "", true},
      {"no graph table", altered("nograph", "DROP TABLE graph_snapshots"), "ws", "backup missing table graph_snapshots"},
      {"two tables missing", altered("two", "DROP TABLE memory_items; DROP TABLE rag_embedding_identity"), "ws",
       "backup missing table rag_embedding_identity"},
      {"a view in place of a table", altered("view", "DROP TABLE memory_items; CREATE VIEW memory_items AS SELECT 1"),
       "ws", "backup missing table memory_items"},
      {"another workspace's backup", [&] { return good; }, "elsewhere", "backup contains chunks from other workspaces"},
      {"untrimmed ids in the rows", altered("untrimmed", "UPDATE rag_chunks SET workspace_id = ' ws'"), "ws",
       "backup contains chunks from other workspaces"},
      {"foreign identity", altered("identity", "UPDATE rag_embedding_identity SET workspace_id = 'x'"), "ws",
       "backup contains identity from other workspaces"},
      {"foreign graph", altered("graph", "INSERT INTO graph_snapshots VALUES ('x', '/p', 1, 1, 1, '{}')"), "ws",
       "backup contains graph snapshots from other workspaces"},
      {"global memory", altered("memory", "UPDATE memory_items SET scope = 'global' WHERE id = 'm2'"), "ws",
       "backup contains memory from other scopes/workspaces"},
      {"foreign manifest", altered("manifest", "UPDATE rag_index_manifest SET workspace_id = 'x' WHERE path = 'b.rs'"),
       "ws", "backup contains manifest rows from other workspaces"},
      {"a copied column missing",
       altered("column", "DROP TABLE graph_snapshots; CREATE TABLE graph_snapshots (workspace_id TEXT, payload_json TEXT)"),
       "ws", "no such column: project_path"},
      {"a generated column calling a function that an untrusted schema may not use",
       altered("unsafe", "DROP TABLE graph_snapshots; CREATE TABLE graph_snapshots (workspace_id TEXT, project_path TEXT, "
                         "built_at INT, file_count INT, symbol_count INT, payload_json TEXT GENERATED ALWAYS AS "
                         "(json_quote(symbol_count))); INSERT INTO graph_snapshots (workspace_id, project_path, "
                         "built_at, file_count, symbol_count) VALUES ('ws', '/p', 1, 1, 4)"),
       "ws", "malformed database schema (graph_snapshots) - unsafe use of json_quote()"},
      {"a constraint broken",
       altered("constraint", "CREATE TABLE m2 AS SELECT * FROM memory_items; DROP TABLE memory_items; "
                             "ALTER TABLE m2 RENAME TO memory_items; INSERT INTO memory_items SELECT * FROM memory_items"),
       "ws", "UNIQUE constraint failed: memory_items.scope, memory_items.key"},
  };
  const auto before = dump(db_path());
  for (const Case& c : cases) {
    const fs::path p = c.make();
    const bool existed = fs::exists(p);
    const std::string bytes = existed ? file_bytes(p) : "";
    auto refused = restore_workspace(db(), c.workspace, p);
    ASSERT_FALSE(refused.ok()) << c.name;
    if (c.prefix) {
      EXPECT_FALSE(refused.error().empty()) << c.name;
    } else {
      EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    EXPECT_EQ(dump(db_path()), before) << c.name;
    if (existed) {
      EXPECT_EQ(file_bytes(p), bytes) << c.name << ": the file is never written";
    }
    EXPECT_FALSE(fs::exists(p.string() + "-wal")) << c.name;
  }
  // The pool is still whole afterwards (no connection left with the backup attached).
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(index_stats(db(), std::nullopt).ok());
  EXPECT_TRUE(restore_workspace(db(), "ws", good).ok());
}

TEST_F(Backups, WhatAHostileFileHoldsStaysData) {
  fill(db(), db_path(), "ws", "A");
  const fs::path p = make_backup("ws", "H");
  // Triggers and views of the file never run; paths are data the store never opens.
  run(p, "CREATE TABLE log (x); "
         "CREATE TRIGGER t AFTER INSERT ON rag_chunks BEGIN INSERT INTO log VALUES (1); END; "
         "CREATE TRIGGER t2 AFTER DELETE ON rag_chunks BEGIN DELETE FROM memory_items; END; "
         "CREATE VIEW v AS SELECT load_extension('/nonexistent/evil'); "
         "UPDATE rag_chunks SET path = '/etc/passwd' WHERE path = 'b.rs'; "
         "UPDATE rag_chunks SET path = '../../outside.rs' WHERE start_line = 11; "
         "UPDATE rag_chunks SET workspace_id = 'ws' WHERE workspace_id = 'ws';");
  // A generated column, however harmless its expression, holds no value of the backup: the file is
  // refused before anything changes. The same column stored is read like any value.
  const fs::path generated = home_.path() / "generated.db";
  fs::copy_file(p, generated);
  run(generated, "DROP TABLE graph_snapshots; CREATE TABLE graph_snapshots (workspace_id TEXT, project_path TEXT, built_at INT, "
                 "file_count INT, symbol_count INT, payload_json TEXT GENERATED ALWAYS AS ('{\"n\":' || symbol_count || '}')); "
                 "INSERT INTO graph_snapshots (workspace_id, project_path, built_at, file_count, symbol_count) "
                 "VALUES ('ws', '/p', 1, 1, 4)");
  const auto before = dump(db_path());
  EXPECT_EQ(restore_workspace(db(), "ws", generated).error(), "backup missing table graph_snapshots");
  EXPECT_EQ(dump(db_path()), before);
  run(p, "DROP TABLE graph_snapshots; CREATE TABLE graph_snapshots (workspace_id TEXT, project_path TEXT, built_at INT, "
         "file_count INT, symbol_count INT, payload_json TEXT); "
         "INSERT INTO graph_snapshots VALUES ('ws', '/p', 1, 1, 4, '{\"n\":4}')");
  const std::string bytes = file_bytes(p);
  auto counts = restore_workspace(db(), "ws", p);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->chunks, 3u);
  EXPECT_EQ(texts("SELECT path FROM rag_chunks WHERE workspace_id = 'ws' ORDER BY path"),
            (std::vector<std::string>{"../../outside.rs", "/etc/passwd", "src/a.rs"}));
  EXPECT_EQ(texts("SELECT payload_json FROM graph_snapshots"), std::vector<std::string>{"{\"n\":4}"});
  EXPECT_EQ(file_bytes(p), bytes);
  expect_fts_consistent();
}

// Some eight megabytes of chunks of the workspace "ws", each of its own text.
constexpr const char* kEightMegabytesOfChunks =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO rag_chunks (workspace_id, path, start_line, end_line, content, embed_dim, embedding) "
    "SELECT 'ws', 'big.rs', i, i, hex(randomblob(2048)), 4, x'0000803f000000000000000000000000' FROM n";

TEST_F(Backups, TheLogDoesNotKeepTheSizeOfALargeRestore) {
  fill(db(), db_path(), "ws", "A");
  const fs::path good = make_backup("ws", "L");
  run(good, kEightMegabytesOfChunks);
  // The same rows, then a memory row twice: the replacement fails after writing the chunks.
  const fs::path failing = home_.path() / "failing.db";
  fs::copy_file(good, failing);
  run(failing, "CREATE TABLE m2 AS SELECT * FROM memory_items; DROP TABLE memory_items; "
               "ALTER TABLE m2 RENAME TO memory_items; INSERT INTO memory_items SELECT * FROM memory_items");
  const fs::path wal = db_path().string() + "-wal";
  auto log_size = [&] { return fs::exists(wal) ? fs::file_size(wal) : 0u; };
  for (const auto& [path, restores] : {std::pair{good, true}, std::pair{failing, false}}) {
    auto restored = restore_workspace(db(), "ws", path);
    ASSERT_EQ(restored.ok(), restores) << path << ": " << (restored ? "" : restored.error());
    // The pool's other connections keep rag.db open, so the log is not removed by a last close.
    EXPECT_LT(log_size(), 1u << 20) << path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = 'ws'"), 2003);
  expect_fts_consistent();
}

TEST_F(Backups, ARestoreNextToAReaderOfOlderRowsWaitsForNoOneAndTheLogShrinksLater) {
  fill(db(), db_path(), "ws", "A");
  const fs::path big = make_backup("ws", "L");
  run(big, kEightMegabytesOfChunks);
  // A reader of the rows from before the restore (a long search, a backup's copy), still reading.
  sqlite::Connection reader = raw();
  ASSERT_TRUE(reader.exec("BEGIN").ok());
  auto seen = reader.prepare("SELECT COUNT(*) FROM rag_chunks");
  ASSERT_TRUE(seen.ok());
  ASSERT_TRUE(seen->step().value_or(false));
  seen->reset();

  // The restore ends without waiting for that reader (and without keeping the write lock meanwhile).
  auto restored = std::async(std::launch::async, [&] { return restore_workspace(db(), "ws", big); });
  const bool ended = test_support::eventually([&] { return restored.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ASSERT_TRUE(reader.exec("COMMIT").ok());
  ASSERT_TRUE(ended) << "the restore waited for the reader";
  auto counts = restored.get();
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->chunks, 2003u);

  // The log could not be truncated then; once writers go on, it comes back to the connections' limit.
  auto conn = db().checkout();
  ASSERT_TRUE(conn.ok()) << conn.error();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->get().exec("UPDATE rag_chunks SET mtime = " + std::to_string(i) + " WHERE path = 'big.rs' AND start_line = 1").ok());
  }
  const fs::path wal = db_path().string() + "-wal";
  EXPECT_LE(fs::exists(wal) ? fs::file_size(wal) : 0u, static_cast<std::uintmax_t>(sqlite_backup::kJournalSizeLimit));
  expect_fts_consistent();
}

}  // namespace
