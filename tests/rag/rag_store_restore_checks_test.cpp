// A restore of rag.db refuses a backup holding a value that the store could not read back, before
// changing anything: every column of every copied table (memory items and code-graph snapshots
// included), with a value of each storage class in its place, and vectors of another length than the
// identity's dimension. What the store reads back once stored restores, and then every reader of the
// workspace works.

#include <gtest/gtest.h>

#include "memory/graph_store.hpp"
#include "memory/memory_store.hpp"
#include "rag_store_fixture.hpp"
#include "support/costly_schema.hpp"

namespace {

using namespace rag_store;
using rag_test::RagStoreTest;

namespace fs = std::filesystem;

// How the store reads a column back: text, optional text, integer, optional real, the vector, or the
// column naming the workspace.
enum class Kind { Text, OptionalText, Integer, OptionalReal, Vector, Owner };

class RestoreChecks : public RagStoreTest {
 protected:
  void SetUp() override {
    // Another workspace's rows, which no restore of "ws" may touch.
    put("other", "o.rs", {rag_test::chunk("o.rs", 1, 2, "other workspace")});
  }

  // Every row of every table with each value's storage class, and the full-text index's own count.
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    for (const char* table : {"rag_chunks", "rag_embedding_identity", "rag_index_manifest", "graph_snapshots", "memory_items",
                              "rag_index_jobs"}) {
      auto c = raw();
      auto columns = c.prepare("SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM pragma_table_info(?1)");
      columns->bind(1, table);
      EXPECT_TRUE(columns->step().value_or(false));
      for (auto& row : texts("SELECT " + columns->text(0).value() + " FROM " + table + " ORDER BY 1")) {
        out.push_back(std::string(table) + ": " + row);
      }
    }
    for (auto& n : texts("SELECT CAST(count(*) AS TEXT) FROM rag_chunks_fts")) out.push_back("fts: " + n);
    return out;
  }

  // A backup of "ws" with one row in each table (vectors of two floats), in tables whose columns have
  // no declared type, so that each value keeps the storage class it is given; then `change` on it.
  fs::path backup_with(const std::string& change) {
    const fs::path path = home_.path() / ("backup-" + std::to_string(++made_) + ".db");
    auto conn = sqlite::Connection::open(path.string());
    EXPECT_TRUE(conn.ok());
    const std::string sql =
        "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"  // a scratch file
        "CREATE TABLE rag_chunks (id INTEGER PRIMARY KEY, workspace_id, path, root_id, relative_path, language, start_line, "
        "end_line, content, mtime, embed_dim, embedding);"
        "CREATE TABLE rag_embedding_identity (workspace_id, identity_json, identity_key, dimension, updated_at);"
        "CREATE TABLE rag_index_manifest (workspace_id, path, root_id, relative_path, mtime_ns, size_bytes, content_hash, "
        "chunk_hash, chunk_count, last_status, policy_version, policy_fingerprint, updated_at);"
        "CREATE TABLE graph_snapshots (workspace_id, project_path, built_at, file_count, symbol_count, payload_json);"
        "CREATE TABLE memory_items (scope, id, kind, key, value, created_at, last_used_at, use_count, conversation_id);"
        "INSERT INTO rag_chunks (workspace_id, path, root_id, relative_path, language, start_line, end_line, content, mtime, "
        "embed_dim, embedding) VALUES ('ws', 'a.rs', 'r1', 'a.rs', 'rust', 1, 2, 'fn main', 1700000000.5, 2, "
        "x'0000803f00000000');"
        "INSERT INTO rag_embedding_identity VALUES ('ws', '{}', 'key', 2, 5);"
        "INSERT INTO rag_index_manifest VALUES ('ws', 'a.rs', 'r1', 'a.rs', 10, 20, 'h1', 'h2', 1, 'indexed', '1', 'fp', 5);"
        "INSERT INTO graph_snapshots VALUES ('ws', '/p', 5, 1, 2, '{\"nodes\":[],\"edges\":[]}');"
        "INSERT INTO memory_items VALUES ('ws', 'm1', 'fact', 'k1', 'v', 1, 2, 3, NULL);" +
        change;
    EXPECT_TRUE(conn->exec(sql).ok()) << sql << ": " << conn->last_error().message;
    return path;
  }

  // Every reader of the workspace, and the next backup, which reads every copied column.
  void expect_readable(const std::string& what) {
    auto again = backup_workspace(db(), "ws", home_.path() / ("again-" + std::to_string(made_) + ".db"));
    EXPECT_TRUE(again.ok()) << what << ": " << (again ? "" : again.error());
    auto hits = hybrid_search(db(), "ws", std::vector<float>{1, 0}, "main", 8, std::nullopt);
    EXPECT_TRUE(hits.ok()) << what << ": " << (hits ? "" : hits.error());
    EXPECT_TRUE(get_embedding_identity(db(), "ws").ok()) << what;
    EXPECT_TRUE(list_path_mtimes(db(), "ws").ok()) << what;
    for (const auto& path : texts("SELECT path FROM rag_chunks WHERE workspace_id = 'ws'")) {
      EXPECT_TRUE(get_file_chunks(db(), "ws", path, 80).ok()) << what;
      EXPECT_TRUE(path_max_mtime(db(), "ws", path).ok()) << what;
    }
    for (const auto& path : texts("SELECT path FROM rag_index_manifest WHERE workspace_id = 'ws'")) {
      EXPECT_TRUE(get_manifest_entry(db(), "ws", path).ok()) << what;
    }
    EXPECT_TRUE(memory_store::MemoryStore(db()).list_items("ws").ok()) << what;
    EXPECT_TRUE(graph_store::GraphStore(db()).snapshot_stats("ws").ok()) << what;
    expect_fts_consistent();
  }
  int made_ = 0;
};

const std::string Restores = "restores";
const std::string Invalid = "invalid";

TEST_F(RestoreChecks, EveryValueThatCouldNotBeReadBackIsRefused) {
  struct Table {
    std::string name, foreign;  // the refusal of a row of another workspace
    std::vector<std::pair<std::string, Kind>> columns;
  };
  const Table tables[] = {
      {"rag_chunks",
       "backup contains chunks from other workspaces",
       {{"workspace_id", Kind::Owner}, {"path", Kind::Text}, {"root_id", Kind::OptionalText},
        {"relative_path", Kind::OptionalText}, {"language", Kind::OptionalText}, {"start_line", Kind::Integer},
        {"end_line", Kind::Integer}, {"content", Kind::Text}, {"mtime", Kind::OptionalReal}, {"embed_dim", Kind::Integer},
        {"embedding", Kind::Vector}}},
      {"rag_embedding_identity",
       "backup contains identity from other workspaces",
       {{"workspace_id", Kind::Owner}, {"identity_json", Kind::Text}, {"identity_key", Kind::Text},
        {"dimension", Kind::Integer}, {"updated_at", Kind::Integer}}},
      {"rag_index_manifest",
       "backup contains manifest rows from other workspaces",
       {{"workspace_id", Kind::Owner}, {"path", Kind::Text}, {"root_id", Kind::Text}, {"relative_path", Kind::Text},
        {"mtime_ns", Kind::Integer}, {"size_bytes", Kind::Integer}, {"content_hash", Kind::Text}, {"chunk_hash", Kind::Text},
        {"chunk_count", Kind::Integer}, {"last_status", Kind::Text}, {"policy_version", Kind::Text},
        {"policy_fingerprint", Kind::Text}, {"updated_at", Kind::Integer}}},
      {"graph_snapshots",
       "backup contains graph snapshots from other workspaces",
       {{"workspace_id", Kind::Owner}, {"project_path", Kind::Text}, {"built_at", Kind::Integer}, {"file_count", Kind::Integer},
        {"symbol_count", Kind::Integer}, {"payload_json", Kind::Text}}},
      {"memory_items",
       "backup contains memory from other scopes/workspaces",
       {{"scope", Kind::Owner}, {"id", Kind::Text}, {"kind", Kind::Text}, {"key", Kind::Text}, {"value", Kind::Text},
        {"created_at", Kind::Integer}, {"last_used_at", Kind::Integer}, {"use_count", Kind::Integer},
        {"conversation_id", Kind::OptionalText}}},
  };
  // BLOB (one byte), text that is not UTF-8, integer, real, NULL, text (a JSON document, as the graph
  // reader wants), numeric text.
  const std::vector<std::string> values = {"x'6b'", "CAST(x'6bff' AS TEXT)", "42", "1.5", "NULL", "'{}'", "'12'"};
  // NULL is refused by name wherever a value is read, also where the column's NOT NULL would refuse it.
  auto outcomes = [&](Kind kind) -> std::vector<std::string> {
    switch (kind) {
      case Kind::Text: return {Invalid, Invalid, Restores, Restores, Invalid, Restores, Restores};
      case Kind::OptionalText: return {Invalid, Invalid, Restores, Restores, Restores, Restores, Restores};
      case Kind::Integer: return {Invalid, Invalid, Restores, Invalid, Invalid, Invalid, Restores};
      case Kind::OptionalReal: return {Invalid, Invalid, Restores, Restores, Restores, Invalid, Restores};
      case Kind::Vector: return {Invalid, Invalid, Invalid, Invalid, Invalid, Invalid, Invalid};
      case Kind::Owner: break;
    }
    return {};
  };
  struct Case {
    std::string table, column, value, outcome;
  };
  std::vector<Case> cases;
  for (const Table& t : tables) {
    for (const auto& [column, kind] : t.columns) {
      auto expected = outcomes(kind);
      for (std::size_t i = 0; i < values.size(); ++i) {
        // A row of another workspace is refused as such; one of none is not copied.
        const std::string outcome = kind == Kind::Owner ? (values[i] == "NULL" ? Restores : t.foreign) : expected[i];
        cases.push_back({t.name, column, values[i], outcome});
      }
    }
  }
  // Vectors hold as many floats as the identity's dimension says, which reads as an integer.
  const std::string wrong_length = "backup has an invalid value in rag_chunks.embedding";
  for (const Case& c : std::vector<Case>{{"rag_chunks", "embedding", "x'00000000'", wrong_length},
                                         {"rag_chunks", "embedding", "x'0000803f0000803f00000000'", wrong_length},
                                         {"rag_chunks", "embedding", "x'0000803f0000803f'", Restores},
                                         {"rag_embedding_identity", "dimension", "3", wrong_length},
                                         {"rag_embedding_identity", "dimension", "'2'", Restores},
                                         {"rag_embedding_identity", "dimension", "2.0", Restores}}) {
    cases.push_back(c);
  }
  // Without an identity there is no dimension to meet.
  cases.push_back({"rag_embedding_identity", "workspace_id", "NULL; UPDATE rag_chunks SET embedding = x'00'", Restores});

  for (const Case& c : cases) {
    std::string outcome = c.outcome;
    // The dimension as an integer other than 2, and as numeric text, is met by no vector.
    if (c.table == "rag_embedding_identity" && c.column == "dimension" && (c.value == "42" || c.value == "'12'")) {
      outcome = wrong_length;
    }
    const std::string what = c.table + "." + c.column + " = " + c.value;
    const fs::path path = backup_with("UPDATE " + c.table + " SET " + c.column + " = " + c.value + ";");
    const auto before = snapshot();
    auto restored = restore_workspace(db(), "ws", path);
    if (outcome == Restores) {
      ASSERT_TRUE(restored.ok()) << what << ": " << restored.error();
      expect_readable(what);
      continue;
    }
    ASSERT_FALSE(restored.ok()) << what;
    EXPECT_EQ(restored.error(), outcome == Invalid ? "backup has an invalid value in " + c.table + "." + c.column : outcome)
        << what;
    EXPECT_EQ(snapshot(), before) << what;
  }
  EXPECT_EQ(texts("SELECT content FROM rag_chunks WHERE workspace_id = 'other'"), std::vector<std::string>{"other workspace"});
}

TEST_F(RestoreChecks, ATableWhoseReadsComputeItsValuesIsRefusedBeforeAnyRowIsRead) {
  const std::string identity_row = "INSERT INTO rag_embedding_identity VALUES ('ws', '{}', 'key', 2, 5);";
  struct Case {
    const char* what;
    std::string change;
    std::string table;  // named by the refusal
  } cases[] = {
      // Twenty megabytes of text made anew on every read of a row the file holds in a few bytes.
      {"chunk content generated on every read",
       "ALTER TABLE rag_chunks DROP COLUMN content;"
       "ALTER TABLE rag_chunks ADD COLUMN content GENERATED ALWAYS AS (printf('%.*c', 20000000 + start_line, 'x')) VIRTUAL;",
       "rag_chunks"},
      {"a stored generated column",
       "DROP TABLE memory_items; CREATE TABLE memory_items (scope, id, kind, key, value GENERATED ALWAYS AS (key || '!') "
       "STORED, created_at, last_used_at, use_count, conversation_id);"
       "INSERT INTO memory_items (scope, id, kind, key, created_at, last_used_at, use_count) VALUES ('ws', 'm1', 'fact', "
       "'k1', 1, 2, 3);",
       "memory_items"},
      {"a generated column that the restore does not copy",
       "ALTER TABLE rag_index_manifest ADD COLUMN extra GENERATED ALWAYS AS (path || path) VIRTUAL;", "rag_index_manifest"},
      // The full-text module's own hidden columns.
      {"a virtual table with hidden columns",
       "DROP TABLE rag_embedding_identity; CREATE VIRTUAL TABLE rag_embedding_identity USING fts5(workspace_id, "
       "identity_json, identity_key, dimension, updated_at);" + identity_row,
       "rag_embedding_identity"},
      {"a virtual table without hidden columns",
       "DROP TABLE graph_snapshots; CREATE VIRTUAL TABLE graph_snapshots USING rtree(n, lo, hi, +workspace_id, "
       "+project_path, +built_at, +file_count, +symbol_count, +payload_json);"
       "INSERT INTO graph_snapshots VALUES (1, 0, 1, 'ws', '/p', 5, 1, 2, '{\"nodes\":[],\"edges\":[]}');",
       "graph_snapshots"},
  };
  for (const Case& c : cases) {
    const fs::path path = backup_with(c.change);
    const auto before = snapshot();
    auto restored = restore_workspace(db(), "ws", path);
    EXPECT_EQ(restored ? std::string("restored") : restored.error(), "backup missing table " + c.table) << c.what;
    EXPECT_TRUE(snapshot() == before) << c.what;  // (a table of twenty-megabyte texts prints badly)
  }
  // The same columns stored as plain values restore, next to the full-text table that the store's own
  // schema has.
  const fs::path plain = backup_with("CREATE VIRTUAL TABLE rag_chunks_fts USING fts5(content, path);");
  EXPECT_EQ(restore_workspace(db(), "ws", plain).value(), (WorkspaceRestoreCounts{1, 1, 1, 1}));
  expect_readable("plain columns");
}

TEST_F(RestoreChecks, OnlyCopiedRowsAreLookedAtAndAnOwnBackupPasses) {
  // A backup's table without the manifest is not looked at; rows of no workspace are not copied.
  const fs::path no_manifest = backup_with(
      "DROP TABLE rag_index_manifest;"
      "INSERT INTO memory_items VALUES (NULL, x'00', x'00', x'00', x'00', 'x', 'x', 'x', x'00');");
  EXPECT_EQ(restore_workspace(db(), "ws", no_manifest).value(), (WorkspaceRestoreCounts{1, 1, 1, 1}));
  expect_readable("no manifest");
  // A second chunk of another length than the first names the vector.
  const fs::path mixed = backup_with(
      "INSERT INTO rag_chunks (workspace_id, path, start_line, end_line, content, embed_dim, embedding) "
      "VALUES ('ws', 'b.rs', 1, 1, 'b', 3, x'000000000000000000000000')");
  EXPECT_EQ(restore_workspace(db(), "ws", mixed).error(), "backup has an invalid value in rag_chunks.embedding");
  // The store's own backup restores.
  const fs::path own = home_.path() / "own.db";
  ASSERT_TRUE(backup_workspace(db(), "ws", own).ok());
  EXPECT_EQ(restore_workspace(db(), "ws", own).value(), (WorkspaceRestoreCounts{1, 1, 1, 1}));
  expect_readable("own backup");
}

// The integrity check computes the SQL of a table's partial indexes and indexes on expressions for
// every row (the CHECK constraints of a file opened read-only never run): a table that the restore
// reads is refused with them before anything changes, and those of the file's other tables are never
// looked at.
TEST_F(RestoreChecks, TheCheckComputesNothingOfTheFilesSchema) {
  const std::string items = "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                            "INSERT INTO memory_items SELECT 'ws', 'm' || i, 'fact', 'k' || i, 'v', 1, 2, i, NULL FROM n;";
  const auto cases = test_support::computed_index_cases(items, "memory_items", "key", "key", "use_count");
  for (const test_support::SchemaCase& c : cases) {
    const fs::path path = backup_with(c.change);
    const auto before = snapshot();
    auto restored = restore_workspace(db(), "ws", path);
    EXPECT_EQ(restored ? std::string("restored") : restored.error(), "backup missing table memory_items") << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // Costly tables of the file's own, which nothing reads, and indexes of the copied tables on plain
  // columns: they restore.
  const fs::path others = backup_with(std::string(test_support::kCostlyOtherTables) +
                                      "CREATE INDEX plain ON rag_chunks(workspace_id, path); CREATE UNIQUE INDEX keys ON memory_items(scope, key);");
  EXPECT_EQ(restore_workspace(db(), "ws", others).value(), (WorkspaceRestoreCounts{1, 1, 1, 1}));
  expect_readable("other tables' indexes and checks");
}

}  // namespace
