// A restore refuses a backup holding a value that the history could not read back, before changing
// anything: every column of every copied table, with a value of each storage class in its place. What
// the store reads back once stored (a number in a text column becomes its text) restores, and then
// every reader of the workspace works.

#include <gtest/gtest.h>

#include <map>

#include "history/backup.hpp"
#include "history/export.hpp"
#include "history/store.hpp"
#include "history/store_fixture.hpp"
#include "support/costly_schema.hpp"

namespace {

namespace fs = std::filesystem;
using history_test::StoreFixture;

struct RestoreChecks : StoreFixture {
  std::string root, project, outside;
  std::vector<std::string> roots;

  void SetUp() override {
    StoreFixture::SetUp();
    fs::create_directories(dir.path() / "ws" / "a");
    fs::create_directories(dir.path() / "elsewhere");
    root = fs::canonical(dir.path() / "ws").string();
    project = root + "/a";
    outside = fs::canonical(dir.path() / "elsewhere").string();
    roots = {root};
    for (const auto& p : {project, outside}) {
      ASSERT_TRUE(history::append_message(db, p, "user", "kept in " + p, std::nullopt).ok());
    }
  }

  // Every row of the three tables, with each value's storage class.
  std::string snapshot() {
    std::string out;
    for (const char* sql : {"SELECT quote(id) || quote(project_path) || quote(title) || quote(created) || quote(updated) || "
                            "quote(archived) FROM conversations ORDER BY id",
                            "SELECT quote(conv_id) || quote(role) || quote(content) || quote(timestamp) FROM messages ORDER BY id",
                            "SELECT quote(project_path) || quote(conv_id) FROM active_conversations ORDER BY project_path"}) {
      for (auto& row : column(sql)) out += row + "\n";
      out += "--\n";
    }
    return out;
  }

  // A backup of one conversation with one message and its active row, in tables whose columns have no
  // declared type, so that each value keeps the storage class it is given; then `change` on it.
  fs::path backup_with(const std::string& change) {
    const fs::path path = dir.path() / ("backup-" + std::to_string(++made_) + ".db");
    auto conn = sqlite::Connection::open(path.string());
    EXPECT_TRUE(conn.ok());
    const std::string p = "'" + project + "'";
    const std::string sql =
        "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"  // a scratch file
        "CREATE TABLE conversations (id, project_path, title, created, updated, archived);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, conv_id, role, content, timestamp);"
        "CREATE TABLE active_conversations (project_path, conv_id);"
        "INSERT INTO conversations VALUES ('k', " + p + ", 't', 'c', 'u', 0);"
        "INSERT INTO messages (conv_id, role, content, timestamp) VALUES ('k', 'user', 'm', 's');"
        "INSERT INTO active_conversations VALUES (" + p + ", 'k');" + change;
    EXPECT_TRUE(conn->exec(sql).ok()) << sql << ": " << conn->last_error().message;
    return path;
  }

  // Every reader of the project and the next backup.
  void expect_readable(const std::string& what) {
    EXPECT_TRUE(history::list_conversations(db, project).ok()) << what;
    EXPECT_TRUE(history::get_active_conversation(db, project).ok()) << what;
    auto messages = history::load_messages(db, project, std::nullopt);
    EXPECT_TRUE(messages.ok()) << what << ": " << (messages ? "" : messages.error());
    for (const auto& c : history::list_conversations(db, project).value_or(std::vector<history::ConversationSummary>{})) {
      EXPECT_TRUE(history::load_messages(db, project, c.id).ok()) << what;
      EXPECT_TRUE(history::export_conversation(db, project, c.id, "json").ok()) << what;
    }
    EXPECT_TRUE(history::export_all(db, project).ok()) << what;
    auto again = history::backup_workspace(db, roots, dir.path() / ("again-" + std::to_string(made_) + ".db"));
    EXPECT_TRUE(again.ok()) << what << ": " << (again ? "" : again.error());
  }
  int made_ = 0;
};

// What a restore answers: Restores (and reads back), Invalid (the refusal naming the column), or the
// text of another refusal.
const std::string Restores = "restores";
const std::string Invalid = "invalid";

TEST_F(RestoreChecks, EveryValueThatCouldNotBeReadBackIsRefused) {
  const std::string outside_roots = "backup contains conversations outside workspace roots";
  // The values in the order of each row's outcomes below.
  const std::vector<std::string> values = {"x'6b'", "CAST(x'6bff' AS TEXT)", "42", "1.5", "NULL"};
  struct Column {
    std::string table, column;
    std::vector<std::string> outcomes;  // for BLOB, text that is not UTF-8, integer, real, NULL
  } columns[] = {
      // NULL is refused by name in every column, primary keys (which would take it) included.
      {"conversations", "id", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"conversations", "project_path", {Invalid, Invalid, outside_roots, outside_roots, Invalid}},
      {"conversations", "title", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"conversations", "created", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"conversations", "updated", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"conversations", "archived", {Invalid, Invalid, Restores, Invalid, Invalid}},
      // A message of no conversation of the backup is not copied, whatever it holds.
      {"messages", "conv_id", {Restores, Restores, Restores, Restores, Restores}},
      {"messages", "role", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"messages", "content", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"messages", "timestamp", {Invalid, Invalid, Restores, Restores, Invalid}},
      {"active_conversations", "project_path", {Invalid, Invalid, outside_roots, outside_roots, Invalid}},
      {"active_conversations", "conv_id", {Invalid, Invalid, Restores, Restores, Invalid}},
  };
  struct Case {
    std::string table, column, value, outcome;
  };
  std::vector<Case> cases;
  for (const Column& c : columns) {
    for (std::size_t i = 0; i < values.size(); ++i) cases.push_back({c.table, c.column, values[i], c.outcomes[i]});
  }
  // A number as the id of a conversation, its message and its active row: all three become its text,
  // and the message is still the conversation's.
  cases.push_back({"conversations", "id", "42; UPDATE messages SET conv_id = 42; UPDATE active_conversations SET conv_id = 42",
                   Restores});
  // Texts where an integer is read: numeric ones become integers.
  for (const auto& [value, outcome] : std::map<std::string, std::string>{
           {"'yes'", Invalid}, {"'1'", Restores}, {"' 1 '", Restores}, {"'1.0'", Restores}, {"2.0", Restores}, {"'0x1'", Invalid}}) {
    cases.push_back({"conversations", "archived", value, outcome});
  }

  for (const Case& c : cases) {
    const std::string what = c.table + "." + c.column + " = " + c.value;
    const fs::path path = backup_with("UPDATE " + c.table + " SET " + c.column + " = " + c.value + ";");
    const std::string before = snapshot();
    auto restored = history::restore_workspace(db, roots, path);
    if (c.outcome == Restores) {
      ASSERT_TRUE(restored.ok()) << what << ": " << restored.error();
      expect_readable(what);
      continue;
    }
    ASSERT_FALSE(restored.ok()) << what;
    EXPECT_EQ(restored.error(), c.outcome == Invalid ? "backup has an invalid value in " + c.table + "." + c.column : c.outcome)
        << what;
    EXPECT_EQ(snapshot(), before) << what;
  }
  // The neighbour outside the roots was never touched.
  EXPECT_EQ(history::load_messages(db, outside, std::nullopt).value().front().content, "kept in " + outside);
}

TEST_F(RestoreChecks, ATableWhoseReadsComputeItsValuesIsRefusedBeforeAnyRowIsRead) {
  const std::string p = "'" + project + "'";
  struct Case {
    const char* what;
    std::string change;
    std::string table;  // named by the refusal
  } cases[] = {
      // Twenty megabytes of text made anew on every read of a row the file holds in a few bytes.
      {"message content generated on every read",
       "ALTER TABLE messages DROP COLUMN content;"
       "ALTER TABLE messages ADD COLUMN content GENERATED ALWAYS AS (printf('%.*c', 20000000 + id, 'x')) VIRTUAL;",
       "messages"},
      {"a stored generated column",
       "DROP TABLE conversations; CREATE TABLE conversations (id, project_path, title GENERATED ALWAYS AS (id || '!') "
       "STORED, created, updated, archived);"
       "INSERT INTO conversations (id, project_path, created, updated, archived) VALUES ('k', " + p + ", 'c', 'u', 0);",
       "conversations"},
      {"a generated column that the restore does not copy",
       "ALTER TABLE conversations ADD COLUMN extra GENERATED ALWAYS AS (title || title) VIRTUAL;", "conversations"},
      // The full-text module's own hidden columns.
      {"a virtual table with hidden columns",
       "DROP TABLE active_conversations; CREATE VIRTUAL TABLE active_conversations USING fts5(project_path, conv_id);"
       "INSERT INTO active_conversations VALUES (" + p + ", 'k');",
       "active_conversations"},
  };
  for (const Case& c : cases) {
    const fs::path path = backup_with(c.change);
    const std::string before = snapshot();
    auto restored = history::restore_workspace(db, roots, path);
    EXPECT_EQ(restored ? std::string("restored") : restored.error(), "backup missing table " + c.table) << c.what;
    EXPECT_TRUE(snapshot() == before) << c.what;  // (a table of twenty-megabyte texts prints badly)
  }
  // The same columns stored as plain values restore, next to a full-text table of the file's own.
  const fs::path plain = backup_with("CREATE VIRTUAL TABLE notes USING fts5(body);");
  EXPECT_EQ(history::restore_workspace(db, roots, plain).value(), (history::BackupCounts{1, 1, 1}));
  expect_readable("plain columns");
}

// The integrity check computes the SQL of a table's partial indexes and indexes on expressions for
// every row (the CHECK constraints of a file opened read-only never run): a table that the restore
// reads is refused with them before anything changes, and those of the file's other tables are never
// looked at.
TEST_F(RestoreChecks, TheCheckComputesNothingOfTheFilesSchema) {
  const std::string messages =
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO messages (conv_id, role, content, timestamp) SELECT 'k', 'user', 'm' || i, i FROM n;";
  const auto cases = test_support::computed_index_cases(messages, "messages", "content", "conv_id", "timestamp");
  for (const test_support::SchemaCase& c : cases) {
    const fs::path path = backup_with(c.change);
    const std::string before = snapshot();
    auto restored = history::restore_workspace(db, roots, path);
    EXPECT_EQ(restored ? std::string("restored") : restored.error(), "backup missing table messages") << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // Costly tables of the file's own, which nothing reads, and indexes of the copied tables on plain
  // columns: they restore.
  const fs::path others = backup_with(std::string(test_support::kCostlyOtherTables) +
                                      "CREATE INDEX plain ON messages(conv_id, id); CREATE UNIQUE INDEX ids ON conversations(id);");
  EXPECT_EQ(history::restore_workspace(db, roots, others).value(), (history::BackupCounts{1, 1, 1}));
  expect_readable("other tables' indexes and checks");
}

TEST_F(RestoreChecks, OnlyCopiedRowsAreLookedAtAndTheFirstBadColumnIsNamed) {
  // A message of no conversation of the backup may hold anything; the first bad row names its first
  // bad column.
  const fs::path orphan = backup_with("INSERT INTO messages (conv_id, role, content, timestamp) VALUES ('gone', x'00', x'00', 1)");
  EXPECT_EQ(history::restore_workspace(db, roots, orphan).value(), (history::BackupCounts{1, 1, 1}));
  const fs::path two = backup_with("INSERT INTO messages (conv_id, role, content, timestamp) VALUES ('k', 'user', x'00', x'00')");
  EXPECT_EQ(history::restore_workspace(db, roots, two).error(), "backup has an invalid value in messages.content");
  // Without the archived column, nothing of it is read.
  const fs::path old = backup_with(
      "CREATE TABLE c2 AS SELECT id, project_path, title, created, updated FROM conversations;"
      "DROP TABLE conversations; ALTER TABLE c2 RENAME TO conversations;");
  EXPECT_EQ(history::restore_workspace(db, roots, old).value(), (history::BackupCounts{1, 1, 1}));
  // Numbers as ids: the message stays with its conversation, and the active row names it.
  const fs::path numbered = backup_with(
      "UPDATE conversations SET id = 42; UPDATE messages SET conv_id = 42; UPDATE active_conversations SET conv_id = 42");
  EXPECT_EQ(history::restore_workspace(db, roots, numbered).value(), (history::BackupCounts{1, 1, 1}));
  EXPECT_EQ(history::load_messages(db, project, std::string_view("42")).value().size(), 1u);
  EXPECT_EQ(history::get_active_conversation(db, project).value(), std::optional<std::string>("42"));
  // A backup made by the store itself passes.
  ASSERT_TRUE(history::backup_workspace(db, roots, dir.path() / "own.db").ok());
  EXPECT_TRUE(history::restore_workspace(db, roots, dir.path() / "own.db").ok());
  expect_readable("own backup");
}

}  // namespace
