// The database file, the pool and the schema: where rag.db lives, what the first use creates, the
// connection settings, a failed creation kept for the process, a pool that runs dry, the full-text
// index kept in step within a transaction, and a damaged file at start-up.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "rag/index_jobs.hpp"
#include "rag_store_fixture.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace rag_store;
using rag_test::RagStoreTest;

// HOME is tried first, then USERPROFILE, then the working folder.
TEST(RagDatabasePath, HomeThenUserProfileThenWorkingFolder) {
  test_support::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("USERPROFILE", "/u");
  EXPECT_EQ(database_path(), std::filesystem::path("/h/.corvanti/rag.db"));
  env.set("HOME", "");  // set but empty: relative to the working folder
  EXPECT_EQ(database_path(), std::filesystem::path(".corvanti/rag.db"));
  env.set("HOME", "\xff");  // not text: the next one
  EXPECT_EQ(database_path(), std::filesystem::path("/u/.corvanti/rag.db"));
  // With neither variable set, the path is "./.corvanti/rag.db". As a path value this differs from
  // the ".corvanti/rag.db" that an empty HOME gives.
  env.unset("HOME");
  env.unset("USERPROFILE");
  EXPECT_EQ(database_path(), std::filesystem::path("./.corvanti/rag.db"));
}

class RagDatabase : public RagStoreTest {};

// The first call on the pool creates the file and the schema, so index_stats is run before
// anything is checked.
TEST_F(RagDatabase, FirstUseCreatesTheSchemaInWriteAheadMode) {
  ASSERT_TRUE(index_stats(db(), std::nullopt).ok());
  EXPECT_EQ(db_path(), home_.path() / ".corvanti" / "rag.db");
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  // Rows are ordered by sqlite_master rowid and leave out SQLite's own objects and the full-text
  // shadow tables. The order of creation is checked too: chunk indexes come before rag_chunks_fts,
  // and the three rag_chunks triggers come last.
  EXPECT_EQ(texts("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                  "name NOT LIKE 'rag_chunks_fts_%' ORDER BY rowid"),
            (std::vector<std::string>{"table rag_chunks", "index idx_rag_ws", "index idx_rag_ws_path",
                                      "index idx_rag_ws_root_id", "index idx_rag_ws_mtime_path",
                                      "table rag_chunks_fts", "table memory_items", "index idx_memory_scope_used",
                                      "table graph_snapshots", "table rag_embedding_identity",
                                      "table rag_index_manifest", "index idx_rag_manifest_workspace",
                                      "table rag_index_jobs", "trigger rag_chunks_ai", "trigger rag_chunks_ad",
                                      "trigger rag_chunks_au"}));
  // WAL mode is stored in the database file, so any connection opened on it reports wal.
  EXPECT_EQ(texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // Every pooled connection carries the three settings.
  auto conn = db().checkout();
  ASSERT_TRUE(conn.ok());
  // busy_timeout is given in milliseconds.
  for (auto [pragma, expected] : {std::pair{"PRAGMA journal_mode", "wal"}, {"PRAGMA busy_timeout", "30000"},
                                  {"PRAGMA synchronous", "1"}}) {
    auto stmt = conn->get().prepare(pragma);
    ASSERT_TRUE(stmt.ok()) << stmt.error().message;
    ASSERT_TRUE(stmt->step().value_or(false));
    // Where text(0) does not succeed, the value is read as an integer and turned into text.
    const std::string value = stmt->is_null(0) ? "" : stmt->text(0).ok() ? stmt->text(0).value()
                                                                          : std::to_string(stmt->int64(0).value_or(-1));
    EXPECT_EQ(value, expected) << pragma;
  }
}

TEST_F(RagDatabase, ExistingObjectsAreLeftAsTheyAre) {
  // A file made elsewhere, with a chunk table of other columns and one of the triggers missing.
  std::filesystem::create_directories(home_.path() / ".corvanti");
  {
    sqlite::OpenOptions o;
    // This is opened directly and not through the pool, so no schema is made on it.
    auto c = sqlite::Connection::open((home_.path() / ".corvanti" / "rag.db").string(), o).value();
    ASSERT_TRUE(c.exec("CREATE TABLE rag_chunks (id INTEGER PRIMARY KEY, workspace_id TEXT, other TEXT);"
                       "CREATE TABLE memory_items (scope TEXT, id TEXT, note TEXT);")
                    .ok());
  }
  // The schema batch fails on an index over a column that this table does not have.
  auto stats = index_stats(db(), std::nullopt);
  ASSERT_FALSE(stats.ok());
  // The schema error comes back through index_stats as text, behind the unavailable prefix.
  EXPECT_EQ(stats.error(), "RAG DB unavailable: Failed to init RAG schema: no such column: path");
  // The existing memory_items table keeps its own columns as they were stored.
  EXPECT_EQ(texts("SELECT sql FROM sqlite_master WHERE name = 'memory_items'"),
            std::vector<std::string>{"CREATE TABLE memory_items (scope TEXT, id TEXT, note TEXT)"});
}

TEST_F(RagDatabase, ASecondOpeningAddsOnlyWhatIsMissing) {
  ASSERT_TRUE(index_stats(db(), std::nullopt).ok());
  const auto before = texts("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  // One trigger and one index are dropped. A new pool must put both back with the same SQL and
  // change nothing else.
  exec("DROP TRIGGER rag_chunks_au; DROP INDEX idx_rag_ws;");
  RagPool again{RagOptions{}};
  ASSERT_TRUE(index_stats(again, std::nullopt).ok());
  EXPECT_EQ(texts("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"), before);
}

// Everything runs in one open transaction on a connection of its own. The triggers update the
// full-text table at once, so MATCH sees the changes before COMMIT.
TEST_F(RagDatabase, FullTextIndexFollowsWritesInsideTheTransaction) {
  ASSERT_TRUE(index_stats(db(), std::nullopt).ok());
  auto c = raw();
  ASSERT_TRUE(c.exec("BEGIN").ok());
  auto matches = [&](std::string_view term) {
    auto stmt = c.prepare("SELECT count(*) FROM rag_chunks_fts WHERE rag_chunks_fts MATCH ?1");
    stmt->bind(1, term);
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->int64(0).value_or(-1);
  };
  ASSERT_TRUE(c.exec("INSERT INTO rag_chunks (workspace_id, path, start_line, end_line, content, embed_dim, embedding) "
                     "VALUES ('w', 'a.rs', 1, 2, 'alpha beta', 1, x'0000803f')")
                  .ok());
  EXPECT_EQ(matches("alpha"), 1);
  EXPECT_EQ(matches("rs"), 1);  // the path is indexed too
  // Changing both columns must drop the old terms and index the new ones.
  ASSERT_TRUE(c.exec("UPDATE rag_chunks SET content = 'gamma', path = 'b.py'").ok());
  EXPECT_EQ(matches("alpha"), 0);
  EXPECT_EQ(matches("gamma"), 1);
  EXPECT_EQ(matches("py"), 1);
  ASSERT_TRUE(c.exec("DELETE FROM rag_chunks").ok());
  EXPECT_EQ(matches("gamma"), 0);
  ASSERT_TRUE(c.exec("COMMIT").ok());
  expect_fts_consistent();
}

TEST_F(RagDatabase, VectorsAreStoredAsFourBytesPerValue) {
  put("ws", "a.rs", {rag_test::chunk("a.rs", 1, 2, "x", std::vector<float>(768, 0.25f))}, rag_test::identity(768));
  // 768 values times four bytes is 3072 bytes in the blob; embed_dim holds the count of values.
  EXPECT_EQ(count("SELECT length(embedding) FROM rag_chunks"), 3072);
  EXPECT_EQ(count("SELECT embed_dim FROM rag_chunks"), 768);
}

// A pool whose connections cannot be opened: the folder is a file.
class UnopenableDatabase : public RagStoreTest {
 protected:
  RagOptions options() const override {
    RagOptions o;
    // The parent of the database path is made into a plain file below, and the short timeout makes
    // the pool give up quickly.
    o.path = home_.path() / "not-a-folder" / "rag.db";
    o.pool.connection_timeout = std::chrono::milliseconds(300);
    return o;
  }
};

TEST_F(UnopenableDatabase, TheCreationFailureIsKeptForEveryLaterUse) {
  { std::ofstream(home_.path() / "not-a-folder") << "x"; }
  const std::string expected =
      "RAG DB unavailable: Failed to create RAG SQLite pool: timed out waiting for connection: unable to open "
      "database file";
  // The first use tries to create the pool and fails.
  auto first = get_embedding_identity(db(), "ws");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), expected);

  // Not tried again, even once the folder could be made.
  std::filesystem::remove(home_.path() / "not-a-folder");
  std::filesystem::create_directories(home_.path() / "not-a-folder");
  // Upsert and search get the same text as the first use did.
  auto upsert = upsert_file_chunks(db(), "ws", rag_test::entry("a.rs"), {}, std::nullopt);
  ASSERT_FALSE(upsert.ok());
  EXPECT_EQ(upsert.error(), expected);
  auto search = hybrid_search(db(), "ws", std::vector<float>{1}, "x", 1, std::nullopt);
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error(), expected);
  // No file appears in the new folder, so no later open was tried.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "not-a-folder" / "rag.db"));
}

class DamagedDatabase : public UnopenableDatabase {
 protected:
  // The same short timeout as the parent fixture, but with the usual database path.
  RagOptions options() const override {
    RagOptions o = UnopenableDatabase::options();
    o.path = home_.path() / ".corvanti" / "rag.db";
    return o;
  }
};

TEST_F(DamagedDatabase, RecoveryLogsAndEveryOperationFailsWithItsText) {
  std::filesystem::create_directories(home_.path() / ".corvanti");
  { std::ofstream(home_.path() / ".corvanti" / "rag.db") << std::string(8192, 'z'); }
  logging::Capture capture;
  // The failure is only logged, as one warning that carries the pool's error.
  index_jobs::recover_jobs_at_startup(db());  // returns: start-up goes on
  EXPECT_EQ(capture.count("could not recover index jobs error=RAG DB unavailable: Failed to create RAG SQLite pool: "
                          "timed out waiting for connection: file is not a database",
                          logging::Level::Warn),
            1u);
  // Later operations still fail with the unavailable prefix.
  auto load = load_job_snapshot(db(), "ws", std::nullopt);
  ASSERT_FALSE(load.ok());
  EXPECT_NE(load.error().find("RAG DB unavailable: "), std::string::npos);
}

TEST_F(RagDatabase, DamagedPagesFailOperationsWithSQLitesText) {
  // The large content makes sure there are pages after the first to damage.
  put("ws", "a.rs", {rag_test::chunk("a.rs", 1, 2, std::string(3000, 'q'))});
  // All connections are closed before the file is overwritten.
  db_.reset();  // every connection closed
  {
    // Scribble over every page after the first.
    std::fstream f(home_.path() / ".corvanti" / "rag.db", std::ios::in | std::ios::out | std::ios::binary);
    // The first 4096 bytes, which hold the header, are left as they were, so the file still opens
    // and the damage shows only when pages are read.
    f.seekp(4096);
    const std::string junk(4096 * 8, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  logging::Capture capture;
  // This is called the way start-up calls it; only the later operations are checked.
  index_jobs::recover_jobs_at_startup(db());
  auto search = hybrid_search(db(), "ws", std::vector<float>{1, 0, 0, 0}, "qq", 1, std::nullopt);
  EXPECT_FALSE(search.ok());
  auto stats = index_stats(db(), std::nullopt);
  EXPECT_FALSE(stats.ok());
  // error() is read only on failure, since the EXPECT_FALSE above does not stop the test.
  if (!stats.ok()) {
    EXPECT_NE(stats.error().find("malformed"), std::string::npos) << stats.error();
  }
}

class SmallTimeouts : public RagStoreTest {
 protected:
  RagOptions options() const override {
    RagOptions o;
    // Long enough to open six connections on a busy machine, short enough to wait for in a test.
    o.pool.connection_timeout = std::chrono::seconds(3);
    return o;
  }
};

// Six check-outs fill the pool, and a seventh waits the three seconds and then times out.
TEST_F(SmallTimeouts, ASeventhCheckOutWaitsForAReturnedConnection) {
  std::vector<sqlite::PooledConnection> held;
  for (int i = 0; i < 6; ++i) {
    auto c = db().checkout();
    ASSERT_TRUE(c.ok()) << c.error();
    held.push_back(std::move(c).value());
  }
  auto seventh = db().checkout();
  ASSERT_FALSE(seventh.ok());
  EXPECT_EQ(seventh.error(), "RAG DB pool get failed: timed out waiting for connection");

  // Given back while the eighth waits: it gets that one.
  std::optional<Outcome<sqlite::PooledConnection>> eighth;
  // Up to five attempts, each with the pool's own three-second wait, so the waiter is still
  // waiting when the main thread gives a connection back.
  std::thread waiter([&] {
    // A longer wait than the pool's own, through the pool itself.
    for (int attempt = 0; attempt < 5; ++attempt) {
      eighth.emplace(db().checkout());
      if (eighth->ok()) break;
    }
  });
  // Destroying a held connection returns it to the pool, where the waiting check-out takes it.
  held.pop_back();
  waiter.join();
  ASSERT_TRUE(eighth && eighth->ok());
}

}  // namespace
