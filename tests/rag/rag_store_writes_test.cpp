// The indexer's writes: a file's chunk set with its identity check and manifest row, the status rows,
// the removal of vanished files and the prune, and lock-free writers racing the lock holders.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rag_store_fixture.hpp"

namespace {

using namespace rag_store;
using rag_test::chunk;
using rag_test::entry;
using rag_test::identity;
using rag_test::RagStoreTest;

class ChunkWrites : public RagStoreTest {
 protected:
  std::vector<std::string> ranges(std::string_view path = "a.rs") {
    return texts("SELECT start_line || '-' || end_line || ':' || content FROM rag_chunks WHERE path = ?1 "
                 "ORDER BY start_line, end_line",
                 path);
  }
  std::int64_t manifest_chunk_count(std::string_view path = "a.rs") {
    return count("SELECT chunk_count FROM rag_index_manifest WHERE path = ?1", path);
  }
};

TEST_F(ChunkWrites, TheFirstWriteStoresTheIdentityAndLaterOnesMustMatch) {
  auto with_spaces = identity();
  with_spaces.identity_key = "  key-1 ";
  EXPECT_EQ(put("ws", "a.rs", {chunk("a.rs", 1, 2, "one")}, with_spaces), 1u);
  auto stored = get_embedding_identity(db(), " ws ").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->identity_key, "key-1");  // trimmed in its column
  EXPECT_EQ(stored->dimension, 4);
  EXPECT_EQ(stored->identity_json, embed_identity_to_json(with_spaces).value());  // untrimmed in the text
  EXPECT_EQ(put("ws", "b.rs", {chunk("b.rs", 1, 2, "two")}, with_spaces), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embedding_identity"), 1);
  EXPECT_EQ(get_embedding_identity(db(), "other").value(), std::nullopt);
  EXPECT_EQ(get_embedding_identity(db(), " \t").error(), "workspace_id required");

  // Any one field differing refuses the write, even with the same key.
  using Change = std::function<void(wire_types::EmbedIdentityIn&)>;
  const std::pair<const char*, Change> changes[] = {
      {"provider", [](auto& i) { i.provider = "other"; }},
      {"family", [](auto& i) { i.family = "f"; }},
      {"model", [](auto& i) { i.model = "m"; }},
      {"tag", [](auto& i) { i.tag = "v2"; }},
      {"digestOrRevision", [](auto& i) { i.digest_or_revision = "d"; }},
      {"quantization", [](auto& i) { i.quantization = ""; }},  // absent and empty differ
      {"normalization", [](auto& i) { i.normalization = "l2"; }},
      {"instruction", [](auto& i) { i.instruction = "i"; }},
      {"queryPrefix", [](auto& i) { i.query_prefix = "q: "; }},
      {"documentPrefix", [](auto& i) { i.document_prefix = "d: "; }},
      {"pooling", [](auto& i) { i.pooling = "mean"; }},
      {"chunkingStrategy", [](auto& i) { i.chunking_strategy = "c"; }},
      {"chunkSize", [](auto& i) { i.chunk_size = 1; }},
      {"overlap", [](auto& i) { i.overlap = 1; }},
      {"schemaVersion", [](auto& i) { i.schema_version = "2"; }},
      {"pipelineVersion", [](auto& i) { i.pipeline_version = "p"; }},
      {"identityKey spaces", [](auto& i) { i.identity_key = "key-1"; }},  // same trimmed key, other text
  };
  for (const auto& [name, change] : changes) {
    auto other = with_spaces;
    change(other);
    auto refused = upsert_file_chunks(db(), "ws", entry("c.rs"), {chunk("c.rs", 1, 2, "three")}, other);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().message,
              "REINDEX_REQUIRED: embedding identity mismatch (stored_key=key-1, got_key=key-1)")
        << name;
    EXPECT_EQ(refused.error().kind, ErrorKind::ReindexRequired) << name;
  }
  auto other_key = identity(4, "key-2");
  EXPECT_EQ(upsert_file_chunks(db(), "ws", entry("c.rs"), {chunk("c.rs", 1, 2, "three")}, other_key).error(),
            Error("REINDEX_REQUIRED: embedding identity mismatch (stored_key=key-1, got_key=key-2)",
                  ErrorKind::ReindexRequired));
  auto other_dimension = with_spaces;
  other_dimension.dimension = 8;
  EXPECT_EQ(upsert_file_chunks(db(), "ws", entry("c.rs"), {}, other_dimension).error(),
            Error("REINDEX_REQUIRED: embedding identity mismatch (stored_key=key-1, got_key=key-1)",
                  ErrorKind::ReindexRequired));
  EXPECT_EQ(ranges("c.rs"), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE path = 'c.rs'"), 0);
}

TEST_F(ChunkWrites, RefusalsBeforeAndInsideTheTransaction) {
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "kept")});
  struct Case {
    const char* name;
    std::string workspace;
    ManifestEntryIn file;
    std::vector<RagChunkIn> chunks;
    std::optional<wire_types::EmbedIdentityIn> id;
    std::string error;
    ErrorKind kind = ErrorKind::Other;
  };
  auto blank = [](std::string ManifestEntryIn::*field) {
    auto e = entry("a.rs");
    e.*field = " \t";
    return e;
  };
  auto no_key = identity(4, "  ");
  auto zero = identity(0);
  std::vector<RagChunkIn> too_many(2049, chunk("a.rs", 1, 2, "x"));
  const Case cases[] = {
      {"blank workspace", "\u3000 ", entry("a.rs"), {}, identity(), "workspace_id required"},
      {"blank path", "ws", blank(&ManifestEntryIn::path), {}, identity(),
       "file manifest path, root_id, and relative_path are required"},
      {"blank root", "ws", blank(&ManifestEntryIn::root_id), {}, identity(),
       "file manifest path, root_id, and relative_path are required"},
      {"blank relative path", "ws", blank(&ManifestEntryIn::relative_path), {}, identity(),
       "file manifest path, root_id, and relative_path are required"},
      {"2049 chunks", "ws", entry("a.rs"), too_many, identity(), "file chunk count exceeds 2048"},
      {"blank workspace before the chunk limit", "", entry("a.rs"), too_many, identity(),
       "workspace_id required"},
      {"chunks without identity", "ws", entry("a.rs"), {chunk("a.rs", 1, 2, "x")}, std::nullopt,
       "REINDEX_REQUIRED: embedding identity required on upsert", ErrorKind::ReindexRequired},
      {"blank identity key", "ws", entry("a.rs"), {}, no_key, "identity_key required"},
      {"zero dimension", "ws", entry("a.rs"), {}, zero, "identity dimension must be positive"},
      {"one vector of another length, after a good one", "ws", entry("a.rs"),
       {chunk("a.rs", 1, 2, "good"), chunk("a.rs", 3, 4, "bad", {1, 2, 3})}, identity(),
       "REINDEX_REQUIRED: chunk vector dimension 3 != identity dimension 4", ErrorKind::ReindexRequired},
  };
  for (const Case& c : cases) {
    auto refused = upsert_file_chunks(db(), c.workspace, c.file, c.chunks, c.id);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, c.error) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    // Nothing of the call remains.
    EXPECT_EQ(ranges(), std::vector<std::string>{"1-2:kept"}) << c.name;
    EXPECT_EQ(manifest_chunk_count(), 1) << c.name;
  }
}

TEST_F(ChunkWrites, AFailedFirstWriteStoresNoIdentity) {
  auto refused = upsert_file_chunks(db(), "ws", entry("a.rs"),
                                    {chunk("a.rs", 1, 2, "x"), chunk("a.rs", 3, 4, "y", {1, 2})}, identity());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(get_embedding_identity(db(), "ws").value(), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest"), 0);
  expect_fts_consistent();
}

TEST_F(ChunkWrites, SkippedChunksFirstRangeWinsAndStaleRangesGo) {
  // Lines 1-160 stored; then the file is cut into 1-150 and 151-300.
  put("ws", "a.rs", {chunk("a.rs", 1, 160, "old whole"), chunk("a.rs", 200, 210, "old tail")});
  ASSERT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 2);
  std::vector<RagChunkIn> chunks = {
      chunk("a.rs", 1, 150, "first"),
      chunk("a.rs", 1, 150, "second of the same range"),      // skipped: the first wins
      chunk("A.rs", 151, 300, "other letter case"),           // skipped: another path
      chunk("a.rs ", 151, 300, "trailing space"),             // skipped: another path
      chunk("a.rs", 151, 300, ""),                            // skipped: empty
      chunk("a.rs", 151, 300, std::string(200001, 'x')),      // skipped: too long
      chunk("a.rs", 151, 300, "no vector", {}),               // skipped: empty vector
      chunk("a.rs", 151, 300, std::string(200000, 'y')),      // the longest allowed
      chunk("a.rs", 200, 210, "tail again"),
  };
  EXPECT_EQ(put("ws", "a.rs", chunks), 3u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"1-150:first", "151-300:" + std::string(200000, 'y'),
                                                "200-210:tail again"}));
  EXPECT_EQ(manifest_chunk_count(), 3);
  // A range written again keeps its row (and so its place among the newest chunks).
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE start_line = 200 AND id = 2"), 1);

  // No chunks and no identity: the file's chunks go, the manifest row says 0, no identity needed.
  EXPECT_EQ(put("ws", "a.rs", {}, std::nullopt), 0u);
  EXPECT_EQ(ranges(), std::vector<std::string>{});
  EXPECT_EQ(manifest_chunk_count(), 0);
  expect_fts_consistent();
}

TEST_F(ChunkWrites, AStoredRowThatCannotBeReadFailsTheWriteAfterItsChunksAreChecked) {
  // A stored range that a strict read refuses fails the write, but a refusal of the chunks themselves
  // comes first, with its own kind; either way nothing of the call remains.
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "kept")});
  exec("UPDATE rag_chunks SET start_line = 'one' WHERE path = 'a.rs'");
  struct Case {
    const char* name;
    std::vector<RagChunkIn> chunks;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"good chunks", {chunk("a.rs", 1, 2, "new"), chunk("a.rs", 3, 4, "more")},
       "Invalid column type Text at index: 1, name: start_line", ErrorKind::Other},
      {"no chunks", {}, "Invalid column type Text at index: 1, name: start_line", ErrorKind::Other},
      {"a vector of another length", {chunk("a.rs", 1, 2, "new"), chunk("a.rs", 3, 4, "bad", {1, 2, 3})},
       "REINDEX_REQUIRED: chunk vector dimension 3 != identity dimension 4", ErrorKind::ReindexRequired},
  };
  for (const Case& c : cases) {
    auto refused = upsert_file_chunks(db(), "ws", entry("a.rs"), c.chunks, identity());
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, c.error) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(ranges(), std::vector<std::string>{"one-2:kept"}) << c.name;
    EXPECT_EQ(manifest_chunk_count(), 1) << c.name;
  }
}

TEST_F(ChunkWrites, TheLimitOfChunksPerFile) {
  std::vector<RagChunkIn> chunks;
  for (int i = 0; i < 2048; ++i) chunks.push_back(chunk("a.rs", i, i, "c" + std::to_string(i)));
  EXPECT_EQ(put("ws", "a.rs", chunks), 2048u);
  chunks.push_back(chunk("a.rs", 5000, 5000, "one too many"));
  EXPECT_EQ(upsert_file_chunks(db(), "ws", entry("a.rs"), chunks, identity()).error().message,
            "file chunk count exceeds 2048");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 2048);
  EXPECT_EQ(manifest_chunk_count(), 2048);
}

TEST_F(ChunkWrites, AnEmptyWriteWithAnIdentityStoresIt) {
  EXPECT_EQ(put("ws", "a.rs", {}, identity(16)), 0u);
  EXPECT_EQ(get_embedding_identity(db(), "ws").value()->dimension, 16);
}

TEST_F(ChunkWrites, ManifestRowsAsWrittenAndRead) {
  auto e = entry(" a.rs");  // stored untrimmed
  e.root_id = "r1 ";
  ASSERT_TRUE(upsert_file_chunks(db(), " ws ", e, {chunk(" a.rs", 1, 2, "x")}, identity()).ok());
  auto row = get_manifest_entry(db(), "ws", "x").value();
  EXPECT_EQ(row, std::nullopt);
  // The read trims its arguments, so the untrimmed stored path is out of its reach; the row is there.
  EXPECT_EQ(count("SELECT chunk_count FROM rag_index_manifest WHERE path = ' a.rs' AND root_id = 'r1 '"), 1);

  ASSERT_TRUE(upsert_file_chunks(db(), "ws", entry("b.rs"), {chunk("b.rs", 1, 2, "x")}, identity()).ok());
  auto b = get_manifest_entry(db(), " ws", "b.rs ").value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->workspace_id, "ws");
  EXPECT_EQ(b->path, "b.rs");
  EXPECT_EQ(b->root_id, "root1");
  EXPECT_EQ(b->mtime_ns, 1'700'000'000'000'000'000);
  EXPECT_EQ(b->size_bytes, 100);
  EXPECT_EQ(b->chunk_count, 1);
  EXPECT_EQ(b->last_status, "indexed");
  EXPECT_EQ(b->policy_fingerprint, "fingerprint");
  EXPECT_GT(b->updated_at, 1'600'000'000);
  EXPECT_EQ(count("SELECT typeof(mtime) = 'real' AND mtime = 1700000000.0 FROM rag_chunks WHERE path = 'b.rs'"), 1);
  // Blank texts are no refusal for this read.
  EXPECT_EQ(get_manifest_entry(db(), " ", "").value(), std::nullopt);
}

TEST_F(ChunkWrites, FileStatusRowsKeepOrDeleteTheChunks) {
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "x"), chunk("a.rs", 3, 4, "y")});
  ASSERT_TRUE(record_file_status(db(), "ws", entry("a.rs"), "unchanged", false).ok());
  EXPECT_EQ(manifest_chunk_count(), 2);
  EXPECT_EQ(texts("SELECT last_status FROM rag_index_manifest"), std::vector<std::string>{"unchanged"});
  ASSERT_TRUE(record_file_status(db(), "ws", entry("a.rs"), "too_large", true).ok());
  EXPECT_EQ(manifest_chunk_count(), 0);
  EXPECT_EQ(ranges(), std::vector<std::string>{});
  expect_fts_consistent();
}

TEST_F(ChunkWrites, DeletingVanishedFiles) {
  for (const char* p : {"a.rs", "b.rs", "c.rs"}) put("ws", p, {chunk(p, 1, 2, "x")});
  put("other", "a.rs", {chunk("a.rs", 1, 2, "x")});

  EXPECT_EQ(delete_paths_with_manifest(db(), " ", {"a.rs"}).error(), "workspace_id required");
  EXPECT_EQ(delete_paths_with_manifest(db(), "ws", {}).value(), 0u);
  std::vector<std::string> too_many(501, " ");
  EXPECT_EQ(delete_paths_with_manifest(db(), "ws", too_many).error(), "delete batch exceeds 500 paths");
  std::vector<std::string> blanks(500, " ");
  EXPECT_EQ(delete_paths_with_manifest(db(), "ws", blanks).value(), 0u);
  EXPECT_EQ(delete_paths_with_manifest(db(), "ws", {" a.rs ", "a.rs", "missing", "c.rs"}).value(), 2u);
  EXPECT_EQ(texts("SELECT workspace_id || ':' || path FROM rag_chunks ORDER BY id"),
            (std::vector<std::string>{"ws:b.rs", "other:a.rs"}));
  EXPECT_EQ(texts("SELECT workspace_id || ':' || path FROM rag_index_manifest ORDER BY workspace_id DESC, path"),
            (std::vector<std::string>{"ws:b.rs", "other:a.rs"}));
  expect_fts_consistent();
}

TEST_F(ChunkWrites, PruneKeepsTheListedPathsAndOnlyTouchesTheRunsRoots) {
  auto in_root = [&](const std::string& path, const std::string& root) {
    auto e = entry(path, root);
    ASSERT_TRUE(upsert_file_chunks(db(), "ws", e, {chunk(path, 1, 2, "x")}, identity()).ok());
  };
  in_root("a.rs", "r1");
  in_root("b.rs", "r1");
  in_root("c.rs", "r2");
  // A chunk row without a manifest row is never touched by the prune.
  exec("INSERT INTO rag_chunks (workspace_id, path, start_line, end_line, content, embed_dim, embedding) "
       "VALUES ('ws', 'orphan.rs', 1, 1, 'o', 1, x'00000000')");

  // A run over root r1 that found only a.rs: b.rs goes, c.rs (another root) stays.
  EXPECT_EQ(prune_manifest(db(), "ws", {"a.rs"}, std::vector<std::string>{"r1"}).value(), 1u);
  EXPECT_EQ(texts("SELECT path FROM rag_index_manifest ORDER BY path"), (std::vector<std::string>{"a.rs", "c.rs"}));
  // Kept paths compare byte for byte; without roots the whole workspace is pruned.
  EXPECT_EQ(prune_manifest(db(), " ws", {" a.rs"}).value(), 2u);
  EXPECT_EQ(texts("SELECT path FROM rag_chunks"), std::vector<std::string>{"orphan.rs"});
  EXPECT_EQ(prune_manifest(db(), "ws", {}, std::vector<std::string>{}).value(), 0u);
  expect_fts_consistent();
}

// Writers that take no write lock (rename, restore) may commit at any moment; a lock holder that has
// read must still be able to write.
class WriterRace : public RagStoreTest {
 protected:
  RagOptions options() const override {
    RagOptions o;
    o.after_first_read = [this] {
      if (!armed_) return;
      armed_ = false;
      // A writer outside the lock tries to commit here, with no busy wait.
      sqlite::OpenOptions quick;
      quick.busy_timeout_ms = 0;
      auto c = sqlite::Connection::open(db_->options().path.string(), quick).value();
      auto moved = c.exec("UPDATE rag_chunks SET path = 'z.rs' WHERE path = 'y.rs'");
      interleaved_ = moved.ok() ? "committed" : moved.error().message;
    };
    return o;
  }
  mutable bool armed_ = false;
  mutable std::string interleaved_;
};

TEST_F(WriterRace, NoWriterCommitsBetweenALockHoldersReadAndItsWrite) {
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "x")});
  put("ws", "y.rs", {chunk("y.rs", 1, 2, "y")});
  const std::function<Done()> writers[] = {
      [&]() -> Done {
        auto r = upsert_file_chunks(db(), "ws", entry("a.rs"), {chunk("a.rs", 1, 2, "x2")}, identity());
        if (!r) return corvanti::err(r.error().message);
        return corvanti::ok_unit;
      },
      [&] { return record_file_status(db(), "ws", entry("a.rs"), "unchanged", false); },
      [&]() -> Done {
        auto r = prune_manifest(db(), "ws", {"a.rs", "y.rs"});
        if (!r) return corvanti::err(r.error());
        return corvanti::ok_unit;
      },
  };
  for (const auto& writer : writers) {
    armed_ = true;
    auto done = writer();
    EXPECT_TRUE(done.ok()) << done.error();
    // The other writer found the database locked at that moment and would have waited its turn.
    EXPECT_EQ(interleaved_, "database is locked");
  }
}

TEST_F(WriterRace, RenamesInALoopWhileFilesAreWritten) {
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "x")});
  put("ws", "m0.rs", {chunk("m0.rs", 1, 2, "m")});
  std::atomic<bool> stop{false};
  std::string rename_failure;
  std::thread renamer([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      auto from = "m" + std::to_string(i % 2) + ".rs";
      auto to = "m" + std::to_string((i + 1) % 2) + ".rs";
      auto moved = rename_path(db(), "ws", from, to, to, std::nullopt);
      if (!moved) {
        rename_failure = moved.error();
        return;
      }
    }
  });
  for (int i = 0; i < 150; ++i) {
    auto written = upsert_file_chunks(db(), "ws", entry("a.rs"), {chunk("a.rs", 1, 2 + i % 3, "v")}, identity());
    ASSERT_TRUE(written.ok()) << written.error().message;
    ASSERT_TRUE(record_file_status(db(), "ws", entry("a.rs"), "unchanged", false).ok());
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(rename_failure, "");
  expect_fts_consistent();
}

}  // namespace
