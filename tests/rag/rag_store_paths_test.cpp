// Path queries and maintenance: modification times, a file's chunks, rename, delete, reset, counts.

#include <gtest/gtest.h>

#include "rag_store_fixture.hpp"

namespace {

using namespace rag_store;
using rag_test::chunk;
using rag_test::entry;
using rag_test::identity;
using rag_test::RagStoreTest;

// Path tests share a fixture that stores a file's chunks with a chosen modification time.
class Paths : public RagStoreTest {
 protected:
  void put_at(std::string_view ws, const std::string& path, double mtime, int chunks = 1) {
    auto e = entry(path);
    e.mtime = mtime;
    std::vector<RagChunkIn> list;
    for (int i = 0; i < chunks; ++i) list.push_back(chunk(path, i * 10, i * 10 + 9, path + " part " + std::to_string(i)));
    ASSERT_TRUE(upsert_file_chunks(db(), ws, e, list, identity()).ok());
  }
};

TEST_F(Paths, ModificationTimes) {
  put_at("ws", "a.rs", 10.5);
  put_at("ws", "b.rs", 20.25);
  put_at("ws", "null.rs", 1);
  exec("UPDATE rag_chunks SET mtime = NULL WHERE path = 'null.rs'");
  // A second chunk of a.rs is stored with the integer time 30. The maximum is taken over all of a
  // path's chunks.
  exec("INSERT INTO rag_chunks (workspace_id, path, start_line, end_line, content, mtime, embed_dim, embedding) "
       "VALUES ('ws', 'a.rs', 100, 101, 'later', 30, 1, x'00000000')");  // an integer time reads as a double

  // Both arguments are trimmed; max(10.5, 30) is 30.
  EXPECT_EQ(path_max_mtime(db(), " ws ", " a.rs ").value(), 30.0);
  EXPECT_EQ(path_max_mtime(db(), "ws", "b.rs").value(), 20.25);
  // A path whose only time is NULL gives no time rather than an error.
  EXPECT_EQ(path_max_mtime(db(), "ws", "null.rs").value(), std::nullopt);
  EXPECT_EQ(path_max_mtime(db(), "ws", "missing.rs").value(), std::nullopt);
  // The checks run after trimming, so whitespace alone counts as empty.
  EXPECT_EQ(path_max_mtime(db(), " ", "a.rs").error(), "workspace_id required");
  EXPECT_EQ(path_max_mtime(db(), "ws", "\t").error(), "path required");

  // The listing has no set order, hence the sort. null.rs is left out because its only time is
  // NULL.
  auto listed = list_path_mtimes(db(), "ws").value();
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(listed, (std::vector<PathMtime>{{"a.rs", 30.0}, {"b.rs", 20.25}}));
  EXPECT_TRUE(list_path_mtimes(db(), "empty").value().empty());
  EXPECT_EQ(list_path_mtimes(db(), "").error(), "workspace_id required");

  // A time of the wrong kind is an error.
  exec("UPDATE rag_chunks SET mtime = 'noon' WHERE path = 'b.rs'");
  EXPECT_FALSE(path_max_mtime(db(), "ws", "b.rs").ok());
  EXPECT_FALSE(list_path_mtimes(db(), "ws").ok());
}

TEST_F(Paths, FileChunksByStartLineWithScoreOne) {
  put_at("ws", "a.rs", 1, 100);
  // Chunks come back by start line with score 1.0. A limit of 0 still returns the first chunk.
  auto one = get_file_chunks(db(), "ws", "a.rs", 0).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start_line, 0);
  EXPECT_EQ(one[0].score, 1.0f);
  EXPECT_EQ(one[0].content, "a.rs part 0");
  // Arguments are trimmed, and a limit of 200 is capped at 80 of the 100 chunks.
  auto capped = get_file_chunks(db(), " ws", "a.rs ", 200).value();
  ASSERT_EQ(capped.size(), 80u);
  for (std::size_t i = 1; i < capped.size(); ++i) EXPECT_LT(capped[i - 1].start_line, capped[i].start_line);
  EXPECT_EQ(get_file_chunks(db(), "ws", "a.rs", 5).value().size(), 5u);
  EXPECT_EQ(get_file_chunks(db(), "", "a.rs", 5).error(), "workspace_id required");
  EXPECT_EQ(get_file_chunks(db(), "ws", " ", 5).error(), "path required");
}

TEST_F(Paths, RenameMovesChunksAndLeavesTheManifest) {
  put_at("ws", "a.rs", 1, 2);
  put_at("ws", "b.rs", 1, 3);  // the target already has chunks, one with the same lines as a moved one
  EXPECT_EQ(rename_path(db(), "", "a", "b", std::nullopt, std::nullopt).error(), "workspace_id required");
  EXPECT_EQ(rename_path(db(), "ws", " ", "b", std::nullopt, std::nullopt).error(), "old_path and new_path required");
  // Old and new paths are equal after trimming, so nothing moves and 0 is returned.
  EXPECT_EQ(rename_path(db(), "ws", " a.rs", "a.rs", std::nullopt, std::nullopt).value(), 0u);

  // Both chunks of a.rs move. b.rs's own three chunks are deleted first, so only the moved ones
  // remain. The new relative path and root id are trimmed.
  EXPECT_EQ(rename_path(db(), "ws", "a.rs", "b.rs", std::string(" sub/b.rs "), std::string(" r9 ")).value(), 2u);
  EXPECT_EQ(texts("SELECT path || '|' || relative_path || '|' || root_id || '|' || content FROM rag_chunks ORDER BY id"),
            (std::vector<std::string>{"b.rs|sub/b.rs|r9|a.rs part 0", "b.rs|sub/b.rs|r9|a.rs part 1"}));
  // Rename touches only chunks; the manifest still lists both old paths.
  EXPECT_EQ(texts("SELECT path FROM rag_index_manifest ORDER BY path"), (std::vector<std::string>{"a.rs", "b.rs"}));

  // A root id without a relative path changes the path only; a blank relative path counts as none.
  EXPECT_EQ(rename_path(db(), "ws", "b.rs", "c.rs", std::nullopt, std::string("r7")).value(), 2u);
  EXPECT_EQ(rename_path(db(), "ws", "c.rs", "d.rs", std::string("  "), std::string("r7")).value(), 2u);
  // A relative path without a root id sets the relative path and keeps root r9.
  EXPECT_EQ(rename_path(db(), "ws", "d.rs", "e.rs", std::string("e.rs"), std::nullopt).value(), 2u);
  EXPECT_EQ(texts("SELECT DISTINCT path || '|' || relative_path || '|' || root_id FROM rag_chunks"),
            std::vector<std::string>{"e.rs|e.rs|r9"});

  // A path without chunks: what the new path held is deleted all the same.
  put_at("ws", "f.rs", 1);
  // No chunks moved, yet f.rs's chunk is gone.
  EXPECT_EQ(rename_path(db(), "ws", "nothing.rs", "f.rs", std::nullopt, std::nullopt).value(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE path = 'f.rs'"), 0);
  // Deleting chunks must keep the full-text index in step.
  expect_fts_consistent();
}

TEST_F(Paths, DeleteKeepsTheManifestAndCountsChunks) {
  put_at("ws", "a.rs", 1, 3);
  put_at("ws", "b.rs", 1, 2);
  put_at("other", "a.rs", 1, 1);
  EXPECT_EQ(delete_paths(db(), " ", {"a.rs"}).error(), "workspace_id required");
  EXPECT_EQ(delete_paths(db(), "ws", {}).value(), 0u);
  // 501 entries, of which only the first is a real path; the limit counts entries, blanks
  // included.
  std::vector<std::string> many(501, "");
  many[0] = "a.rs";
  EXPECT_EQ(delete_paths(db(), "ws", many).error(), "delete batch exceeds 500 paths");
  many.pop_back();
  // 500 entries pass. The three chunks of a.rs are deleted, and blank entries match nothing.
  EXPECT_EQ(delete_paths(db(), "ws", many).value(), 3u);
  // " b.rs " trims to a path already given, and its two chunks count once; zz matches nothing.
  EXPECT_EQ(delete_paths(db(), "ws", {"b.rs", " b.rs ", "zz"}).value(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = 'ws'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = 'other'"), 1);
  // Both manifest rows of ws stay after their chunks are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = 'ws'"), 2);
  expect_fts_consistent();
}

TEST_F(Paths, ResetRemovesTheIndexOfOneWorkspace) {
  put_at("ws", "a.rs", 1, 3);
  put_at("other", "a.rs", 1, 1);
  ASSERT_TRUE(upsert_job(db(), "ws", "run", 1, "running", "{}").ok());
  ASSERT_TRUE(upsert_job(db(), "other", "run", 1, "running", "{}").ok());
  // Memory and graph rows live in the same file but are not part of the index; reset must leave
  // them.
  exec("INSERT INTO memory_items VALUES ('ws', 'm1', 'fact', 'k', 'v', 1, 1, 1, NULL);"
       "INSERT INTO graph_snapshots VALUES ('ws', '/p', 1, 1, 1, '{}');");

  EXPECT_EQ(clear_workspace_index(db(), "\t").error(), "workspace_id required");
  // The count is the three deleted chunks of ws. Every index table loses only ws's rows, and other
  // keeps one row in each.
  EXPECT_EQ(clear_workspace_index(db(), " ws ").value(), 3u);
  for (const char* table : {"rag_chunks", "rag_embedding_identity", "rag_index_manifest", "rag_index_jobs"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE workspace_id = 'ws'"), 0) << table;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE workspace_id = 'other'"), 1) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_snapshots"), 1);
  // A second reset finds nothing to delete.
  EXPECT_EQ(clear_workspace_index(db(), "ws").value(), 0u);
  expect_fts_consistent();
}

TEST_F(Paths, ResetIsOneTransaction) {
  put_at("ws", "a.rs", 1, 3);
  // The last of the four deletions fails: nothing of the reset stays.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON rag_index_jobs BEGIN SELECT RAISE(ABORT, 'jobs stay'); END;");
  ASSERT_TRUE(upsert_job(db(), "ws", "run", 1, "running", "{}").ok());
  // The trigger's message comes back as the error, and the earlier deletions are rolled back with
  // it.
  EXPECT_EQ(clear_workspace_index(db(), "ws").error(), "jobs stay");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embedding_identity"), 1);
}

TEST_F(Paths, Counts) {
  put_at("ws", "a.rs", 1, 3);
  put_at("ws", "b.rs", 1, 1);
  put_at("other", "a.rs", 1, 2);
  // The first figure counts chunks: 3 + 1 = 4 for ws, 4 + 2 = 6 in all. The last counts distinct
  // paths: a.rs and b.rs. The middle figure is 1 for any named workspace, even one with no rows,
  // and 2 across all.
  EXPECT_EQ(index_stats(db(), std::string(" ws ")).value(), (IndexStats{4, 1, 2}));
  EXPECT_EQ(index_stats(db(), std::string("empty")).value(), (IndexStats{0, 1, 0}));
  EXPECT_EQ(index_stats(db(), std::nullopt).value(), (IndexStats{6, 2, 2}));
  // A blank workspace counts as none, so the figures cover every workspace.
  EXPECT_EQ(index_stats(db(), std::string("  ")).value(), (IndexStats{6, 2, 2}));
}

}  // namespace
