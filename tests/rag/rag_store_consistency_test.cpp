// After a seeded mix of every kind of write, the full-text index matches the chunk rows exactly.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "rag_store_fixture.hpp"

namespace {

using namespace rag_store;
using rag_test::chunk;
using rag_test::entry;
using rag_test::identity;
using rag_test::RagStoreTest;

// The fixture adds one check: the full-text index is compared with rag_chunks both in total and
// token by token.
class Consistency : public RagStoreTest {
 protected:
  // For each token ever written, the rowids that the full-text table matches are compared with the
  // ids of rows whose content is exactly "common " plus that token. A token whose rows are all
  // gone gives NULL on both sides, and both NULLs become empty strings, so nothing is left over in
  // the index.
  void expect_matches_live_rows(const std::set<std::string>& tokens) {
    expect_fts_consistent();
    // Every chunk's content starts with "common", so this count equals the row count only when no
    // row is missing from the index and no deleted row is still in it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks_fts WHERE rag_chunks_fts MATCH 'common'"),
              count("SELECT COUNT(*) FROM rag_chunks"));
    auto c = raw();
    auto fts = c.prepare("SELECT group_concat(rowid) FROM rag_chunks_fts WHERE rag_chunks_fts MATCH ?1");
    auto rows = c.prepare("SELECT group_concat(id) FROM rag_chunks WHERE content = 'common ' || ?1");
    for (const std::string& token : tokens) {
      fts->reset();
      rows->reset();
      // The token is quoted as a phrase so that the MATCH query takes it as one term.
      fts->bind(1, "\"" + token + "\"");
      rows->bind(1, token);
      // An aggregate with no GROUP BY returns one row even when nothing matches, so a missing row
      // here is a failure of the statement itself.
      ASSERT_TRUE(fts->step().value_or(false));
      ASSERT_TRUE(rows->step().value_or(false));
      const std::string found = fts->is_null(0) ? "" : fts->text(0).value();
      const std::string live = rows->is_null(0) ? "" : rows->text(0).value();
      EXPECT_EQ(found, live) << token;
    }
  }
};

TEST_F(Consistency, FullTextIndexMatchesExactlyTheLiveRows) {
  // A fixed seed makes the 400 steps the same on every run, so a failure can be replayed.
  std::mt19937 random(20240607);
  // pick(n) gives a value from 0 to n-1 by taking the generator's output modulo n.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string workspaces[] = {"w1", "w2"};
  std::set<std::string> tokens;  // every token ever written
  int next_token = 0;
  // Only eight paths, p0.rs to p7.rs, so writes keep landing on files that already have rows.
  auto path_of = [&](int i) { return "p" + std::to_string(i) + ".rs"; };
  auto file_chunks = [&](const std::string& path) {
    std::vector<RagChunkIn> chunks;
    // One to four chunks, each with a new token. Chunk i starts at line i*10 or i*10+1, so a file
    // written again can get different rows.
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      const std::string token = "tok" + std::to_string(next_token++);
      tokens.insert(token);
      chunks.push_back(chunk(path, i * 10 + pick(2), i * 10 + 9, "common " + token, {1, 0, 0, 0}));
    }
    return chunks;
  };
  // One backup file, written again by each backup step.
  const std::filesystem::path backup = home_.path() / "mix-backup.db";

  for (int step = 0; step < 400; ++step) {
    const std::string& ws = workspaces[pick(2)];
    const std::string path = path_of(pick(8));
    // op from 0 to 99 picks the write: upsert 45, excluded status 7, rename 13, delete 7, delete
    // with manifest 7, prune 6, reset 4, backup then restore 6, and a raw update 5.
    const int op = pick(100);
    if (op < 45) {
      ASSERT_TRUE(upsert_file_chunks(db(), ws, entry(path), file_chunks(path), identity()).ok());
    } else if (op < 52) {
      ASSERT_TRUE(record_file_status(db(), ws, entry(path), "excluded", pick(2) == 0).ok());
    } else if (op < 65) {
      const std::string to = path_of(pick(8));
      // The target path is drawn on its own and may be the same as the source.
      ASSERT_TRUE(rename_path(db(), ws, path, to, to, std::nullopt).ok());
    } else if (op < 72) {
      // The second path is drawn on its own, so it may be the first one again or a path that has
      // no rows.
      ASSERT_TRUE(delete_paths(db(), ws, {path, path_of(pick(8))}).ok());
    } else if (op < 79) {
      ASSERT_TRUE(delete_paths_with_manifest(db(), ws, {path}).ok());
    } else if (op < 85) {
      ASSERT_TRUE(prune_manifest(db(), ws, {path, path_of(pick(8)), path_of(pick(8))}).ok());
    } else if (op < 89) {
      ASSERT_TRUE(clear_workspace_index(db(), ws).ok());
    } else if (op < 95) {
      ASSERT_TRUE(backup_workspace(db(), ws, backup).ok());
      // Writes between the backup and its restore are undone by it.
      ASSERT_TRUE(upsert_file_chunks(db(), ws, entry(path), file_chunks(path), identity()).ok());
      auto restored = restore_workspace(db(), ws, backup);
      ASSERT_TRUE(restored.ok()) << restored.error();
    } else {
      // A chunk changed in place (the update trigger).
      exec("UPDATE rag_chunks SET path = path || '.moved' WHERE id = (SELECT MAX(id) FROM rag_chunks)");
    }
    // Checked after steps 99, 199, 299 and 399, so a drift is found close to the write that caused
    // it.
    if (step % 100 == 99) expect_matches_live_rows(tokens);
  }
  expect_matches_live_rows(tokens);
  // This guards against a run that ends with an empty table, where the token checks would pass
  // without testing anything.
  EXPECT_GT(count("SELECT COUNT(*) FROM rag_chunks"), 0);
}

}  // namespace
