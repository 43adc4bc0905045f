// Backup files of a workspace and their restore at the store level: what a file holds, the
// replacement of the workspace's projects, and hostile files (every refusal leaves history as it was).

#include "history/backup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "common/sqlite_backup.hpp"
#include "history/store.hpp"
#include "history/store_fixture.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using history_test::StoreFixture;

// Sets up a workspace root ws holding projects a and b, plus a folder elsewhere outside it. roots
// holds only the workspace root.
struct Backup : StoreFixture {
  std::string root;
  std::string p1, p2, outside;
  std::vector<std::string> roots;

  void SetUp() override {
    StoreFixture::SetUp();
    fs::create_directories(dir.path() / "ws" / "a");
    fs::create_directories(dir.path() / "ws" / "b");
    fs::create_directories(dir.path() / "elsewhere");
    // The paths are made canonical, so p1, p2 and outside are absolute with any symlink in the
    // temporary folder resolved.
    root = fs::canonical(dir.path() / "ws").string();
    p1 = root + "/a";
    p2 = root + "/b";
    outside = fs::canonical(dir.path() / "elsewhere").string();
    roots = {root};
  }

  // Every row of the three tables (message ids left out), in a stable order.
  std::string snapshot() {
    // A -- line follows each table's rows, so a row cannot move from one table to the next
    // unnoticed. Two equal snapshots mean no row changed.
    std::string out;
    for (const char* sql :
         {"SELECT id || '|' || project_path || '|' || title || '|' || created || '|' || updated || '|' || archived "
          "FROM conversations ORDER BY id",
          "SELECT conv_id || '|' || role || '|' || content || '|' || timestamp FROM messages ORDER BY id",
          "SELECT project_path || '|' || conv_id FROM active_conversations ORDER BY project_path"}) {
      for (auto& row : column(sql)) out += row + "\n";
      out += "--\n";
    }
    return out;
  }
  void seed() {
    // Each of p1, p2 and outside gets one titled conversation with three user messages, and p1
    // also gets an empty archived conversation. The workspace thus holds three conversations and
    // six messages, while outside's rows are what a restore must leave alone.
    for (const auto& project : {p1, p2, outside}) {
      auto c = history::create_conversation(db, project, "T " + project).value();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(history::append_message(db, project, "user", project + " #" + std::to_string(i), c.id).ok());
      }
    }
    auto archived = history::create_conversation(db, p1, "archived").value();
    // The archived flag is set directly in the table, so a backup has an archived row to carry.
    exec("UPDATE conversations SET archived = 1 WHERE id = '" + archived.id + "'");
  }
  fs::path file(const std::string& name) { return dir.path() / name; }

  // A backup file made by hand from SQL.
  fs::path craft(const std::string& sql) {
    // Each crafted file gets a fresh numbered name, so the cases within one test never reuse a
    // file.
    const fs::path path = file("crafted-" + std::to_string(++crafted_) + ".db");
    auto conn = sqlite::Connection::open(path.string());
    EXPECT_TRUE(conn.ok());
    // The whole batch runs at once. On failure, the SQL and SQLite's message are printed, but the
    // path is still returned.
    EXPECT_TRUE(conn->exec(sql).ok()) << sql << ": " << conn->last_error().message;
    return path;
  }
  int crafted_ = 0;
};

TEST_F(Backup, TheFileHoldsTheWorkspaceOnlyWholeAndPrivate) {
  seed();
  // p2's first listed conversation becomes its active one. The active count of 2 below also takes
  // in an active row for p1 left by seeding.
  ASSERT_TRUE(history::set_active_conversation(db, p2, history::list_conversations(db, p2).value()[0].id).ok());
  // The out folder does not exist yet, so the backup has to create the folder it writes into.
  const fs::path out = file("out/backup.db");
  auto counts = history::backup_workspace(db, roots, out);
  ASSERT_TRUE(counts.ok()) << counts.error();
  // The counts are 3 conversations (two in p1, one in p2), 6 messages and 2 active rows, with
  // nothing from outside.
  EXPECT_EQ(*counts, (history::BackupCounts{3, 6, 2}));
  // No -wal file is left next to the finished file, although the file keeps wal as its journal
  // mode, as checked below.
  EXPECT_FALSE(fs::exists(out.string() + "-wal"));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto conn = sqlite::Connection::open(out.string());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite::first_text(*conn, "PRAGMA journal_mode").value(), "wal");
  EXPECT_NE(sqlite::first_text(*conn, "SELECT sql FROM sqlite_master WHERE name = 'conversations'")
                .value()
                ->find("archived INTEGER NOT NULL DEFAULT 0"),
            std::string::npos);
  // Reading id and content together lists the messages in id order. The first is p1's first
  // message, with id 1.
  std::vector<std::string> ids;
  ASSERT_TRUE(sqlite::for_each_row(*conn, "SELECT CAST(id AS TEXT) || ':' || content FROM messages ORDER BY id",
                                   [&](const sqlite::Statement& row) {
                                     ids.push_back(row.text(0).value());
                                     return sqlite::Status(corvanti::ok_unit);
                                   })
                  .ok());
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.front(), "1:" + p1 + " #0");
  // The archived flag is carried into the file.
  EXPECT_EQ(sqlite::first_text(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM conversations WHERE archived = 1").value(), "1");
  // ?1 is bound to the root followed by /%, so any conversation whose path lies outside the root
  // would be returned; none is.
  EXPECT_EQ(sqlite::first_text(*conn, "SELECT project_path FROM conversations WHERE project_path NOT LIKE ?1", root + "/%").value(),
            std::nullopt);

  // An empty workspace still gives the three empty tables.
  fs::create_directories(dir.path() / "empty");
  const std::vector<std::string> empty_roots = {fs::canonical(dir.path() / "empty").string()};
  // A root with no projects still gives a valid file with zero counts, while an empty list of
  // roots is refused outright.
  EXPECT_EQ(history::backup_workspace(db, empty_roots, file("empty.db")).value(), (history::BackupCounts{0, 0, 0}));
  EXPECT_EQ(history::backup_workspace(db, {}, file("none.db")).error(), "roots required");
}

TEST_F(Backup, ADestinationNamedLikeAUriIsThatFile) {
  seed();
  // Relative names that SQLite would read as URIs if they were not escaped: an in-memory database, a
  // parameter, a fragment, a percent escape.
  const fs::path cwd = fs::current_path();
  // The names are relative, so the process moves into the temporary folder to write them there.
  fs::current_path(dir.path());
  std::vector<std::pair<std::string, history::BackupCounts>> written;
  for (const std::string name : {"file:b.db", "file:b?mode=memory&cache=shared#f.db", "file:%41%2Fx?.db", "file:#?%"}) {
    auto counts = history::backup_workspace(db, roots, name);
    // A failed backup records zero counts, so the check below names the file, and the loop goes on
    // to the next name.
    written.emplace_back(name, counts.ok() ? *counts : history::BackupCounts{});
    EXPECT_TRUE(counts.ok()) << name << ": " << (counts ? "" : counts.error());
  }
  // The working folder is put back before any ASSERT below can end the test early and leave the
  // process inside the temporary folder.
  fs::current_path(cwd);
  for (const auto& [name, counts] : written) {
    EXPECT_EQ(counts, (history::BackupCounts{3, 6, 2})) << name;
    EXPECT_FALSE(fs::exists(dir.path() / (name + "-wal"))) << name;
    // Opening with URI handling off reads each name literally, so the file found is the one with
    // exactly the given name.
    sqlite::OpenOptions plain;
    plain.uri = false;
    auto conn = sqlite::Connection::open((dir.path() / name).string(), plain);
    ASSERT_TRUE(conn.ok()) << name;
    auto messages = sqlite::first_text(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM messages");
    EXPECT_TRUE(messages.ok() && *messages == std::optional<std::string>("6")) << name;
  }
  // The files these names would give as URIs, b.db and A from %41, were never made.
  EXPECT_FALSE(fs::exists(dir.path() / "b.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "A"));
}

TEST_F(Backup, RestoreReplacesTheWorkspaceAndLeavesTheRestAlone) {
  seed();
  const std::string before = snapshot();
  ASSERT_TRUE(history::backup_workspace(db, roots, file("b.db")).ok());
  // Changes after the backup: a project of the workspace the file does not hold, more messages.
  fs::create_directories(root + "/c");
  // This project was made after the backup, inside the workspace. The file does not hold it, so
  // the restore must drop it.
  auto extra = history::create_conversation(db, root + "/c", "new").value();
  ASSERT_TRUE(history::append_message(db, p1, "assistant", "after the backup", std::nullopt).ok());
  ASSERT_TRUE(history::append_message(db, outside, "assistant", "outside keeps this", std::nullopt).ok());

  // The counts are those of the file, not of what history held before.
  auto counts = history::restore_workspace(db, roots, file("b.db"));
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(*counts, (history::BackupCounts{3, 6, 2}));
  // Workspace rows missing from the file are gone, while outside's message added after the backup
  // stays.
  EXPECT_EQ(count("conversations WHERE id = '" + extra.id + "'"), 0u);
  EXPECT_EQ(count("messages WHERE content = 'after the backup'"), 0u);
  EXPECT_EQ(count("messages WHERE content = 'outside keeps this'"), 1u);
  ASSERT_TRUE(history::append_message(db, outside, "assistant", "x", std::nullopt).ok());  // the pool still serves

  // Restoring a file without rows empties the workspace.
  const fs::path blank = craft(history::kSchemaBatch);
  // kSchemaBatch alone creates the tables with no rows. Restoring it removes every workspace
  // conversation, while outside's single conversation remains.
  EXPECT_EQ(history::restore_workspace(db, roots, blank).value(), (history::BackupCounts{0, 0, 0}));
  EXPECT_EQ(count("conversations WHERE project_path LIKE '" + root + "/%'"), 0u);
  EXPECT_EQ(count("conversations WHERE project_path = '" + outside + "'"), 1u);
  (void)before;
}

TEST_F(Backup, AFileWithoutTheArchivedColumnRestoresEverythingUnarchived) {
  // In this schema the conversations table takes five values and has no archived column. One
  // message belongs to no conversation in the file.
  const fs::path path = craft(std::string(history::kSchemaBatch) +
                              ";INSERT INTO conversations VALUES ('k1', '" + p1 + "', 't', 'c', 'u');"
                              "INSERT INTO messages (conv_id, role, content, timestamp) VALUES ('k1', 'user', 'm', 't'),"
                              "('not-in-backup', 'user', 'orphan', 't');"
                              "INSERT INTO active_conversations VALUES ('" + p1 + "', 'k1');");
  // The orphan message is neither written nor counted: the result is 1 conversation, 1 message and
  // 1 active row.
  EXPECT_EQ(history::restore_workspace(db, roots, path).value(), (history::BackupCounts{1, 1, 1}));
  // The missing column reads as not archived.
  EXPECT_EQ(one("SELECT archived FROM conversations WHERE id = 'k1'"), "0");
  EXPECT_EQ(count("messages WHERE content = 'orphan'"), 0u);
}

TEST_F(Backup, HostileFilesAreRefusedWithHistoryUnchanged) {
  seed();
  // This is the id of outside's conversation. Reusing it for a workspace project brings about the
  // collision case.
  const std::string taken = history::list_conversations(db, outside).value()[0].id;
  const std::string schema = history::kBackupSchemaBatch;
  // project is pasted in as an SQL expression, so callers quote literals themselves or pass
  // expressions such as char(0) or a CAST.
  auto row = [](const std::string& id, const std::string& project) {
    return "INSERT INTO conversations (id, project_path, title, created, updated) VALUES ('" + id + "', " + project +
           ", 't', 'c', 'u');";
  };
  struct Case {
    const char* what;
    std::string sql;
    std::string error;
  } cases[] = {
      {"outside the roots", schema + ";" + row("x", "'" + outside + "'"), "backup contains conversations outside workspace roots"},
      {"dot-dot", schema + ";" + row("x", "'" + p1 + "/../../elsewhere'"), "backup contains conversations outside workspace roots"},
      {"relative", schema + ";" + row("x", "'a'"), "backup contains conversations outside workspace roots"},
      {"NUL", schema + ";" + row("x", "'" + p1 + "' || char(0) || '/x'"), "backup contains conversations outside workspace roots"},
      {"active row outside", schema + ";INSERT INTO active_conversations VALUES ('" + outside + "', 'x');",
       "backup contains conversations outside workspace roots"},
      {"not UTF-8", schema + ";" + row("x", "CAST(x'2fff' AS TEXT)"), "backup has an invalid value in conversations.project_path"},
      {"colliding id", schema + ";" + row(taken, "'" + p1 + "'"), "backup conversation id collides with another project"},
      {"no messages table", "CREATE TABLE conversations (id, project_path); CREATE TABLE active_conversations (a, b);",
       "backup missing table messages"},
      {"a view for a table",
       "CREATE TABLE conversations (id, project_path); CREATE VIEW messages AS SELECT 1; CREATE TABLE active_conversations (a, b);",
       "backup missing table messages"},
      {"messages without content",
       "CREATE TABLE conversations (id TEXT, project_path TEXT, title, created, updated);"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, conv_id, role, timestamp);"
       "CREATE TABLE active_conversations (project_path TEXT, conv_id);" +
           row("x", "'" + p1 + "'"),
       "no such column: content"},
      {"ids repeated inside the file",
       "CREATE TABLE conversations (id TEXT, project_path TEXT, title, created, updated, archived DEFAULT 0);"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, conv_id, role, content, timestamp);"
       "CREATE TABLE active_conversations (project_path TEXT, conv_id);" +
           row("dup", "'" + p1 + "'") + row("dup", "'" + p2 + "'"),
       "UNIQUE constraint failed: conversations.id"},
      {"a NULL title",
       schema + ";" + "CREATE TABLE t(x); DROP TABLE conversations; "
                      "CREATE TABLE conversations (id TEXT, project_path TEXT, title, created, updated, archived);" +
           "INSERT INTO conversations VALUES ('n', '" + p1 + "', NULL, 'c', 'u', 0);",
       "backup has an invalid value in conversations.title"},
      {"a generated column calling a function the schema may not use",
       "CREATE TABLE conversations (id TEXT, project_path TEXT, title TEXT, created, updated, "
       "archived INTEGER GENERATED ALWAYS AS (json_valid(id)));"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, conv_id, role, content, timestamp);"
       "CREATE TABLE active_conversations (project_path TEXT, conv_id);"
       "INSERT INTO conversations (id, project_path, title, created, updated) VALUES ('g', '" + p1 + "', 't', 'c', 'u');",
       "malformed database schema (conversations) - unsafe use of json_valid()"},
  };
  const std::string before = snapshot();
  // Each case must be refused with its exact message and leave every row of history, inside the
  // workspace and out, as it was. Paths that climb out with .., are relative, or hold a NUL are
  // all refused. A duplicate id inside the file surfaces as the UNIQUE failure from history's own
  // table, and SQLite's own errors come through unchanged.
  for (const auto& c : cases) {
    const fs::path path = craft(c.sql);
    auto r = history::restore_workspace(db, roots, path);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // A file that is not a whole database.
  ASSERT_TRUE(history::backup_workspace(db, roots, file("good.db")).ok());
  // A real backup is the source of three damaged copies: its first half, a copy with page headers
  // inverted, and a text file that merely starts like a SQLite header.
  std::string bytes;
  {
    std::ifstream in(file("good.db"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto truncated = file("truncated.db");
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  auto flipped = file("flipped.db");
  std::string f = bytes;
  // The header of every b-tree page after the first.
  for (std::size_t page = 4096; page + 12 <= f.size(); page += 4096) {
    for (std::size_t i = page; i < page + 12; ++i) f[i] = static_cast<char>(~f[i]);
  }
  std::ofstream(flipped, std::ios::binary) << f;
  auto text = file("text.db");
  std::ofstream(text, std::ios::binary) << "SQLite format 3" << std::string(200, 'x');
  // Each damaged file must fail without touching history; the message is not checked.
  for (const auto& path : {truncated, flipped, text}) {
    auto r = history::restore_workspace(db, roots, path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(snapshot(), before) << path;
  }
  // A missing file and an empty list of roots each give a fixed message.
  EXPECT_EQ(history::restore_workspace(db, roots, file("missing.db")).error(), "backup file not found");
  EXPECT_EQ(history::restore_workspace(db, {}, file("good.db")).error(), "roots required");
}

TEST_F(Backup, TriggersInTheFileNeverRun) {
  // The file adds a trigger that would write to its own log table on each insert into
  // conversations.
  const fs::path path = craft(std::string(history::kBackupSchemaBatch) +
                              ";CREATE TABLE log(x);"
                              "CREATE TRIGGER t AFTER INSERT ON conversations BEGIN INSERT INTO log VALUES (1); END;"
                              "INSERT INTO conversations (id, project_path, title, created, updated) VALUES ('k', '" + p1 +
                              "', 't', 'c', 'u');");
  // The restore still succeeds with one conversation, and neither the log table nor the trigger
  // appears in the history database afterwards.
  EXPECT_EQ(history::restore_workspace(db, roots, path).value(), (history::BackupCounts{1, 0, 0}));
  EXPECT_EQ(count("sqlite_master WHERE name IN ('log', 't')"), 0u);
}

TEST_F(Backup, TheLogDoesNotKeepTheSizeOfALargeRestore) {
  const std::string schema = history::kBackupSchemaBatch;
  // Some eight megabytes of messages, each of its own text.
  const std::string rows =
      "INSERT INTO conversations (id, project_path, title, created, updated) VALUES ('big', '" + p1 + "', 't', 'c', 'u');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO messages (conv_id, role, content, timestamp) SELECT 'big', 'user', hex(randomblob(2048)), 's' FROM n;";
  // 2000 messages of 4096 hex characters each make up the eight megabytes. The good file uses the
  // backup schema as it is. The failing file's tables have no constraints, so its duplicate active
  // row is only caught once written into history.
  const fs::path good = craft(schema + ";" + rows);
  // The same rows, then an active row twice: the replacement fails after writing the messages.
  const fs::path failing = craft(
      "CREATE TABLE conversations (id TEXT, project_path TEXT, title, created, updated, archived DEFAULT 0);"
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, conv_id, role, content, timestamp);"
      "CREATE TABLE active_conversations (project_path TEXT, conv_id);" +
      rows + "INSERT INTO active_conversations VALUES ('" + p1 + "', 'big'), ('" + p1 + "', 'big');");
  const fs::path wal = db_path.string() + "-wal";
  // A missing log counts as size 0.
  auto log_size = [&] { return fs::exists(wal) ? fs::file_size(wal) : 0u; };
  // The good restore runs first, so the failing one replaces rows that already include the big
  // conversation.
  for (const auto& [path, restores] : {std::pair{good, true}, std::pair{failing, false}}) {
    auto restored = history::restore_workspace(db, roots, path);
    // Whether the restore commits or rolls back, the log must be back under 1 MiB afterwards.
    ASSERT_EQ(restored.ok(), restores) << path << ": " << (restored ? "" : restored.error());
    // The fixture's own connection keeps the database open, so the log is not removed by a last close.
    EXPECT_LT(log_size(), 1u << 20) << path;
  }
  // The failing restore rolled back, leaving the 2000 messages of the good one.
  EXPECT_EQ(count("messages WHERE conv_id = 'big'"), 2000u);
}

TEST_F(Backup, ARestoreNextToAReaderOfOlderRowsLeavesTheLogToShrinkLater) {
  const std::string schema = history::kBackupSchemaBatch;
  const fs::path good = craft(
      schema + ";INSERT INTO conversations (id, project_path, title, created, updated) VALUES ('big', '" + p1 +
      "', 't', 'c', 'u');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO messages (conv_id, role, content, timestamp) SELECT 'big', 'user', hex(randomblob(2048)), 's' FROM n;");
  // A reader of the rows from before the restore, still reading while it runs.
  auto reader = sqlite::Connection::open(db_path.string());
  ASSERT_TRUE(reader.ok());
  // An explicit transaction keeps the snapshot open. The first step reads, and reset does not end
  // the read transaction, so the reader holds on to the older rows while the restore writes.
  ASSERT_TRUE(reader->exec("BEGIN").ok());
  auto seen = reader->prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(seen.ok());
  ASSERT_TRUE(seen->step().value_or(false));
  seen->reset();
  // The restore runs on another thread, so this one can keep the reader's transaction open.
  auto restored = std::async(std::launch::async, [&] { return history::restore_workspace(db, roots, good); });
  // This polls until the restore has finished or the wait gives up, with the reader holding its
  // snapshot the whole time.
  const bool ended = test_support::eventually([&] { return restored.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // The reader commits before ended is asserted. If the restore were stuck behind the reader,
  // failing first would leave the future's destructor waiting on it.
  ASSERT_TRUE(reader->exec("COMMIT").ok());
  ASSERT_TRUE(ended) << "the restore waited for the reader";
  ASSERT_TRUE(restored.get().ok());

  // The log could not be truncated then; once writers go on, it comes back to the connections' limit.
  auto conn = history::checkout_connection(db);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Three small writes on a pooled connection follow, now that no reader holds the old rows. After
  // them the log must be no larger than kJournalSizeLimit.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->get().exec("UPDATE conversations SET title = 't" + std::to_string(i) + "' WHERE id = 'big'").ok());
  }
  const fs::path wal = db_path.string() + "-wal";
  EXPECT_LE(fs::exists(wal) ? fs::file_size(wal) : 0u, static_cast<std::uintmax_t>(sqlite_backup::kJournalSizeLimit));
  // The restored messages are all still there after the writes.
  EXPECT_EQ(count("messages WHERE conv_id = 'big'"), 2000u);
}

}  // namespace
