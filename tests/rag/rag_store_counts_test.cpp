// The per-workspace counts of index_stats, which the pool keeps while no write has ended since they
// were counted: after every kind of write they are the counts of the table, workspaces stay apart, a
// failed write leaves them right, and the cache itself (tags, the older-tag rule, its bound).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "memory/graph_store.hpp"
#include "memory/memory_store.hpp"
#include "rag_store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rag_store;
using rag_test::chunk;
using rag_test::entry;
using rag_test::identity;
using rag_test::RagStoreTest;

class CachedCounts : public RagStoreTest {
 public:
  // Public, for the write cases of the table.
  using RagStoreTest::db;

  // `chunks` chunks of `path` in `ws`.
  void put_file(std::string_view ws, const std::string& path, int chunks) {
    std::vector<RagChunkIn> list;
    for (int i = 0; i < chunks; ++i) list.push_back(chunk(path, i * 10, i * 10 + 9, path + " part " + std::to_string(i)));
    put(ws, path, list);
  }

  // What the table holds for the workspace, counted on a connection of its own (workspace_count 1).
  IndexStats table_counts(std::string_view ws) {
    return IndexStats{count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = ?1", ws), 1,
                      count("SELECT COUNT(DISTINCT path) FROM rag_chunks WHERE workspace_id = ?1", ws)};
  }

  IndexStats stats(std::string_view ws) {
    auto s = index_stats(db(), std::string(ws));
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
    return s.value_or(IndexStats{-1, -1, -1});
  }

  // ws: a.rs (3 chunks), b.rs (2); other: a.rs (1). Both workspaces' counts are read (so kept) after.
  void seed() {
    put_file("ws", "a.rs", 3);
    put_file("ws", "b.rs", 2);
    put_file("other", "a.rs", 1);
    ASSERT_EQ(stats("ws"), (IndexStats{5, 1, 2}));
    ASSERT_EQ(stats("other"), (IndexStats{1, 1, 1}));
  }

  fs::path backup_file(const std::string& name) { return home_.path() / "backups" / (name + ".db"); }
};

struct WriteCase {
  const char* name;
  std::function<void(CachedCounts&)> write;
  IndexStats expected;  // of ws afterwards
};

// Each kind of write that changes rag_chunks, made after both workspaces' counts are kept.
TEST_F(CachedCounts, EveryKindOfWriteIsSeenAtOnce) {
  const std::vector<WriteCase> cases = {
      {"upsert of a new file", [](CachedCounts& t) { t.put_file("ws", "c.rs", 4); }, {9, 1, 3}},
      {"upsert replacing a file's chunks", [](CachedCounts& t) { t.put_file("ws", "a.rs", 1); }, {3, 1, 2}},
      {"upsert of no chunks",
       [](CachedCounts& t) { ASSERT_TRUE(upsert_file_chunks(t.db(), "ws", entry("b.rs"), {}, std::nullopt).ok()); },
       {3, 1, 1}},
      {"delete of paths", [](CachedCounts& t) { ASSERT_EQ(delete_paths(t.db(), " ws ", {"a.rs", " "}).value(), 3u); }, {2, 1, 1}},
      {"delete of paths with their manifest",
       [](CachedCounts& t) { ASSERT_EQ(delete_paths_with_manifest(t.db(), "ws", {"b.rs"}).value(), 1u); },
       {3, 1, 1}},
      {"file status that deletes the chunks",
       [](CachedCounts& t) { ASSERT_TRUE(record_file_status(t.db(), "ws", entry("a.rs"), "skipped", true).ok()); },
       {2, 1, 1}},
      {"rename to a new path",
       [](CachedCounts& t) { ASSERT_EQ(rename_path(t.db(), "ws", "a.rs", "z.rs", std::nullopt, std::nullopt).value(), 3u); },
       {5, 1, 2}},
      {"rename onto a path with chunks",
       [](CachedCounts& t) { ASSERT_EQ(rename_path(t.db(), "ws", "a.rs", "b.rs", std::nullopt, std::nullopt).value(), 3u); },
       {3, 1, 1}},
      {"reset", [](CachedCounts& t) { ASSERT_EQ(clear_workspace_index(t.db(), "ws").value(), 5u); }, {0, 1, 0}},
      {"prune of the manifest",
       [](CachedCounts& t) { ASSERT_EQ(prune_manifest(t.db(), "ws", {"b.rs"}).value(), 1u); },
       {2, 1, 1}},
      {"restore of an older backup",
       [](CachedCounts& t) {
         const fs::path file = t.backup_file("older");
         ASSERT_TRUE(backup_workspace(t.db(), "ws", file).ok());
         t.put_file("ws", "c.rs", 4);
         ASSERT_EQ(t.stats("ws"), (IndexStats{9, 1, 3}));  // kept again
         ASSERT_TRUE(restore_workspace(t.db(), "ws", file).ok());
       },
       {5, 1, 2}},
      {"restore of a backup of another state",
       [](CachedCounts& t) {
         ASSERT_TRUE(clear_workspace_index(t.db(), "ws").ok());
         t.put_file("ws", "only.rs", 7);
         const fs::path file = t.backup_file("other-state");
         ASSERT_TRUE(backup_workspace(t.db(), "ws", file).ok());
         ASSERT_TRUE(clear_workspace_index(t.db(), "ws").ok());
         t.put_file("ws", "a.rs", 3);
         ASSERT_EQ(t.stats("ws"), (IndexStats{3, 1, 1}));  // kept again
         ASSERT_TRUE(restore_workspace(t.db(), "ws", file).ok());
       },
       {7, 1, 1}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clear_workspace_index(db(), "ws").ok());
    ASSERT_TRUE(clear_workspace_index(db(), "other").ok());
    seed();
    c.write(*this);
    EXPECT_EQ(stats("ws"), c.expected);
    EXPECT_EQ(stats(" ws "), c.expected);
    EXPECT_EQ(stats("ws"), table_counts("ws"));
    // The other workspace was not touched: its counts stay.
    EXPECT_EQ(stats("other"), (IndexStats{1, 1, 1}));
    EXPECT_EQ(stats("other"), table_counts("other"));
  }
}

// Every writer raises the write generation once it has reached the database, whether it wrote chunks,
// other tables, or nothing (a refusal under the lock, a failure): those under the write lock on its
// release, the two without on their way out. A backup only reads rag.db, and the two writers without
// the lock raise nothing when they refuse before taking a connection.
TEST_F(CachedCounts, EveryWriterRaisesTheGeneration) {
  memory_store::MemoryStore memory(db());
  graph_store::GraphStore graphs(db());
  const fs::path file = backup_file("generation");
  struct Writer {
    const char* name;
    std::function<void()> write;
    bool raises;
  };
  const std::vector<Writer> writers = {
      {"upsert", [&] { put_file("ws", "a.rs", 2); }, true},
      {"upsert refused", [&] { EXPECT_FALSE(upsert_file_chunks(db(), " ", entry("a.rs"), {}, std::nullopt).ok()); }, true},
      {"file status", [&] { EXPECT_TRUE(record_file_status(db(), "ws", entry("a.rs"), "ok", false).ok()); }, true},
      {"delete", [&] { EXPECT_TRUE(delete_paths(db(), "ws", {"none.rs"}).ok()); }, true},
      {"delete with manifest", [&] { EXPECT_TRUE(delete_paths_with_manifest(db(), "ws", {"none.rs"}).ok()); }, true},
      {"prune", [&] { EXPECT_TRUE(prune_manifest(db(), "ws", {"a.rs"}).ok()); }, true},
      {"rename", [&] { EXPECT_TRUE(rename_path(db(), "ws", "a.rs", "b.rs", std::nullopt, std::nullopt).ok()); }, true},
      {"rename refused", [&] { EXPECT_FALSE(rename_path(db(), "ws", " ", "b.rs", std::nullopt, std::nullopt).ok()); }, false},
      {"reset", [&] { EXPECT_TRUE(clear_workspace_index(db(), "nobody").ok()); }, true},
      {"job record", [&] { EXPECT_TRUE(upsert_job(db(), "ws", "run", 1, "running", "{}").ok()); }, true},
      {"backup", [&] { EXPECT_TRUE(backup_workspace(db(), "ws", file).ok()); }, false},
      {"restore", [&] { EXPECT_TRUE(restore_workspace(db(), "ws", file).ok()); }, true},
      {"restore refused", [&] { EXPECT_FALSE(restore_workspace(db(), "ws", backup_file("missing")).ok()); }, false},
      {"memory reset", [&] { EXPECT_TRUE(memory.reset_scope("ws").ok()); }, true},
      {"graph delete", [&] { EXPECT_TRUE(graphs.delete_snapshot("ws").ok()); }, true},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const std::uint64_t before = db().write_generation();
    w.write();
    const std::uint64_t after = db().write_generation();
    if (w.raises) {
      EXPECT_GT(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// Writes to rag.db that bypass the pool (another process, or any connection of its own on the file)
// are seen by the next read as well, and reads with no write between them keep the counts.
TEST_F(CachedCounts, WritesOfOtherConnectionsAreSeen) {
  struct OutsideWrite {
    const char* name;
    const char* sql;
    IndexStats expected;  // of ws afterwards
  };
  const std::vector<OutsideWrite> writes = {
      {"chunks of a new file",
       "INSERT INTO rag_chunks(workspace_id, path, start_line, end_line, content, embed_dim, embedding) "
       "VALUES ('ws', 'c.rs', 0, 9, 'c0', 1, x'00000000'), ('ws', 'c.rs', 10, 19, 'c1', 1, x'00000000')",
       {7, 1, 3}},
      {"a file's chunks deleted", "DELETE FROM rag_chunks WHERE workspace_id = 'ws' AND path = 'a.rs'", {4, 1, 2}},
      {"a file renamed onto another", "UPDATE rag_chunks SET path = 'b.rs', start_line = start_line + 100, end_line = end_line + 100 "
       "WHERE workspace_id = 'ws' AND path = 'c.rs'",
       {4, 1, 1}},
      {"in a transaction of its own",
       "BEGIN IMMEDIATE; DELETE FROM rag_chunks WHERE workspace_id = 'ws' AND start_line = 0; COMMIT",
       {3, 1, 1}},
      {"of the whole workspace", "DELETE FROM rag_chunks WHERE workspace_id = 'ws'", {0, 1, 0}},
  };
  seed();
  // One connection for all the writes, held open as another process would hold it.
  sqlite::Connection other = raw();
  for (const OutsideWrite& w : writes) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(other.exec(w.sql).ok()) << other.last_error().message;
    EXPECT_EQ(stats("ws"), w.expected);
    EXPECT_EQ(stats("ws"), table_counts("ws"));
    EXPECT_EQ(stats("other"), (IndexStats{1, 1, 1}));
  }
  // Nothing written since: the reads leave the generation alone, so the kept counts are served.
  const std::uint64_t before = db().write_generation();
  EXPECT_EQ(stats("ws"), (IndexStats{0, 1, 0}));
  EXPECT_EQ(stats("other"), (IndexStats{1, 1, 1}));
  EXPECT_EQ(db().write_generation(), before);
}

// Two workspaces' counts are kept side by side, each under its own (trimmed) id.
TEST_F(CachedCounts, WorkspacesAreKeptApart) {
  put_file("a", "x.rs", 2);
  put_file("b", "x.rs", 5);
  put_file("b", "y.rs", 1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(stats("a"), (IndexStats{2, 1, 1}));
    EXPECT_EQ(stats(" b"), (IndexStats{6, 1, 2}));
    EXPECT_EQ(stats("c"), (IndexStats{0, 1, 0}));
  }
  EXPECT_EQ(db().workspace_counts().size(), 3u);
  // The whole table's counts are not kept, and stay those of the table.
  EXPECT_EQ(index_stats(db(), std::nullopt).value(), (IndexStats{8, 2, 2}));
  EXPECT_EQ(db().workspace_counts().size(), 3u);
}

// A write that fails after changing rows is rolled back; the counts read after it are those of the table.
TEST_F(CachedCounts, AFailedWriteLeavesTheCountsRight) {
  seed();
  // The manifest row comes after the chunks: its failure undoes the chunks' replacement.
  exec("CREATE TRIGGER refuse_manifest BEFORE INSERT ON rag_index_manifest WHEN new.path = 'c.rs' "
       "BEGIN SELECT RAISE(ABORT, 'no manifest'); END;");
  EXPECT_EQ(upsert_file_chunks(db(), "ws", entry("c.rs"), {chunk("c.rs", 0, 9, "c")}, identity()).error().message, "no manifest");
  EXPECT_EQ(stats("ws"), (IndexStats{5, 1, 2}));
  // The last of the reset's deletions fails: the chunks it deleted come back.
  exec("CREATE TRIGGER refuse_jobs BEFORE DELETE ON rag_index_jobs BEGIN SELECT RAISE(ABORT, 'jobs stay'); END;");
  ASSERT_TRUE(upsert_job(db(), "ws", "run", 1, "running", "{}").ok());
  EXPECT_EQ(stats("ws"), (IndexStats{5, 1, 2}));
  EXPECT_EQ(clear_workspace_index(db(), "ws").error(), "jobs stay");
  EXPECT_EQ(stats("ws"), (IndexStats{5, 1, 2}));
  EXPECT_EQ(stats("ws"), table_counts("ws"));
  // A write that succeeds afterwards is seen.
  put_file("ws", "d.rs", 2);
  EXPECT_EQ(stats("ws"), (IndexStats{7, 1, 3}));
}

// A reader that loaded the generation before a write's end and stores its (possibly old) result
// afterwards: its result is never served, and the next read counts again.
TEST_F(CachedCounts, AResultCountedBeforeAWriteEndedIsNotServed) {
  seed();
  const std::uint64_t loaded = db().write_generation();
  put_file("ws", "c.rs", 4);  // a write ends between the load and the store
  db().workspace_counts().keep("ws", loaded, {5, 2});
  EXPECT_EQ(stats("ws"), (IndexStats{9, 1, 3}));
  // The older result, stored late, does not replace the newer one either.
  db().workspace_counts().keep("ws", loaded, {5, 2});
  EXPECT_EQ(stats("ws"), (IndexStats{9, 1, 3}));
}

TEST(WorkspaceCountsTable, TagsAndBound) {
  WorkspaceCounts cache;
  EXPECT_FALSE(cache.find("ws", 0));
  cache.keep("ws", 7, {3, 2});
  ASSERT_TRUE(cache.find("ws", 7));
  EXPECT_EQ(cache.find("ws", 7)->chunk_count, 3);
  EXPECT_EQ(cache.find("ws", 7)->path_count, 2);
  EXPECT_FALSE(cache.find("ws", 8));   // a write has ended since
  EXPECT_FALSE(cache.find("ws2", 7));  // another workspace
  cache.keep("ws", 6, {1, 1});         // older: dropped
  EXPECT_EQ(cache.find("ws", 7)->chunk_count, 3);
  cache.keep("ws", 9, {4, 2});  // newer: replaces
  EXPECT_FALSE(cache.find("ws", 7));
  EXPECT_EQ(cache.find("ws", 9)->chunk_count, 4);

  // At most kMaxWorkspaces entries: one more drops all the others.
  for (std::size_t i = 1; i < WorkspaceCounts::kMaxWorkspaces; ++i) cache.keep("w" + std::to_string(i), 9, {1, 1});
  EXPECT_EQ(cache.size(), WorkspaceCounts::kMaxWorkspaces);
  cache.keep("one-more", 9, {2, 1});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("ws", 9));
  EXPECT_EQ(cache.find("one-more", 9)->chunk_count, 2);
}

}  // namespace
