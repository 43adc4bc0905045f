// The per-file pipeline: the status records of excluded, too-large and binary files; the metadata
// shortcut only right after "indexed" and the content shortcut; empty files; the rows and the
// manifest entry written; the run's identity and a refused one; the stop checks; files that change
// between discovery and the read (grown, vanished, replaced by a link, unreadable); store failures;
// and, with the real batch embedding service against the engine stand-in, the engine's bad answers.

#include "rag_indexer/file_pipeline.hpp"
#include "hardware/hardware_profiler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/index_signals.hpp"
#include "common/logging.hpp"
#include "embeddings/embed_traffic.hpp"
#include "index_run_fixture.hpp"
#include "ollama/client.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_paths.hpp"
#include "rag/rag_store_writes.hpp"
#include "rag_indexer/chunker.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_ids.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"

namespace rag_indexer {
void PrintTo(const FileOutcome& o, std::ostream* os) {
  *os << "{" << o.path << ", " << o.chunk_count << (o.changed ? ", changed" : "") << (o.skipped ? ", skipped" : "") << "}";
}
}  // namespace rag_indexer

namespace {

using namespace rag_indexer;
using namespace rag_indexer_test;

constexpr std::string_view kText = "fn a() {}\nfn b() {}\nfn c() {}\n";

class FilePipeline : public IndexRunTest {
 protected:
  // Discovers the tree: the run's policy and files.
  void discover(std::vector<std::string> excludes = {}) {
    auto r = discover_files(registry, PolicyInputs{workspace_id, roots, excludes, "v1", limits}, cancel);
    ASSERT_TRUE(r.ok()) << r.error();
    policy = std::make_shared<const IndexPolicy>(std::move(r->policy));
    files = std::move(r->files);
  }
  DiscoveredFile file(std::string_view rel) {
    for (const auto& f : files) {
      if (f.relative_path == rel) return f;
    }
    ADD_FAILURE() << "not discovered: " << rel;
    return {};
  }
  // Discovers, then runs the pipeline for one file under a fresh job.
  FileResult index(std::string_view rel) {
    discover();
    return index_discovered(file(rel));
  }
  FileResult index_discovered(const DiscoveredFile& f) {
    job = new_job();
    return run(index_file(services(), job, f, policy, "m", slot));
  }
  std::optional<rag_store::FileManifestEntry> row(std::string_view rel) {
    auto r = rag_store::get_manifest_entry(db(), workspace_id, tree.path(rel));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  std::int64_t chunk_rows(std::string_view rel) {
    return count("SELECT COUNT(*) FROM rag_chunks WHERE path = ?1", tree.path(rel));
  }
  std::size_t engine_calls() { return fake.calls().size(); }
  // Indexes `rel`, whose chunk write fails: the outcome that stops the file. The failure's one ERROR
  // line (target "rag_indexer") holds `logged` after "error=".
  IndexRunOutcome failed_write(std::string_view rel, const std::string& logged) {
    logging::Capture capture;
    auto r = index(rel);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(capture.count("file persistence failed path=" + tree.path(rel) + " error=" + logged,
                            logging::Level::Error),
              1u);
    for (const auto& e : capture.events()) {
      if (e.message.find("file persistence failed") != std::string::npos) {
        EXPECT_EQ(e.target, "rag_indexer");
      }
    }
    return r.ok() ? IndexRunOutcome::completed() : r.error();
  }
  FileOutcome outcome(std::string_view rel, std::uint64_t chunks, bool changed, bool skipped) {
    return FileOutcome{tree.path(rel), chunks, changed, skipped};
  }

 public:
  IndexPolicyLimits limits;
  std::atomic<bool> cancel{false};
  std::shared_ptr<const IndexPolicy> policy;
  std::vector<DiscoveredFile> files;
  std::shared_ptr<IndexJob> job;
  std::shared_ptr<RunIdentitySlot> slot = std::make_shared<RunIdentitySlot>(std::nullopt);
};

TEST_F(FilePipeline, IndexesThenShortcutsTheMetadataOnlyRightAfterIndexed) {
  tree.file("a.rs", kText, 1'000'000'000);
  auto first = index("a.rs");
  ASSERT_TRUE(first.ok()) << first.error().code;
  EXPECT_EQ(*first, outcome("a.rs", 1, true, false));
  EXPECT_EQ(engine_calls(), 1u);
  EXPECT_EQ(row("a.rs")->last_status, "indexed");

  // Unchanged: the metadata shortcut, no read. A same-size edit under the old time goes unseen.
  tree.file("a.rs", "fn x() {}\nfn y() {}\nfn z() {}\n", 1'000'000'000);
  auto second = index("a.rs");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, outcome("a.rs", 1, false, true));
  EXPECT_EQ(engine_calls(), 1u);
  EXPECT_EQ(row("a.rs")->last_status, "skipped_unchanged");
  EXPECT_EQ(row("a.rs")->content_hash, sha256_hex(kText));
  EXPECT_EQ(chunk_rows("a.rs"), 1);

  // The row is no longer "indexed": the file is read; its content differs now, so it is embedded.
  auto third = index("a.rs");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, outcome("a.rs", 1, true, false));
  EXPECT_EQ(engine_calls(), 2u);

  // Metadata shortcut once more, then the content shortcut: only touched, the row takes the new time.
  EXPECT_EQ(*index("a.rs"), outcome("a.rs", 1, false, true));
  tree.set_mtime("a.rs", 2'000'000'000);
  EXPECT_EQ(*index("a.rs"), outcome("a.rs", 1, false, true));
  EXPECT_EQ(engine_calls(), 2u);
  EXPECT_EQ(row("a.rs")->mtime_ns, 2'000'000'000);
  EXPECT_EQ(row("a.rs")->last_status, "skipped_unchanged");
  EXPECT_EQ(row("a.rs")->chunk_hash, chunk_set_hash(chunk_text("fn x() {}\nfn y() {}\nfn z() {}\n", limits)));
}

TEST_F(FilePipeline, AFullRunTakesNoShortcut) {
  tree.file("a.rs", kText);
  ASSERT_TRUE(index("a.rs").ok());
  limits.full = true;
  EXPECT_EQ(*index("a.rs"), outcome("a.rs", 1, true, false));
  EXPECT_EQ(*index("a.rs"), outcome("a.rs", 1, true, false));
  EXPECT_EQ(engine_calls(), 3u);
}

TEST_F(FilePipeline, APolicyChangeEmbedsAgain) {
  tree.file("a.rs", kText);
  ASSERT_TRUE(index("a.rs").ok());
  limits.max_chunks_per_file = 100;
  EXPECT_EQ(*index("a.rs"), outcome("a.rs", 1, true, false));
  EXPECT_EQ(engine_calls(), 2u);
}

TEST_F(FilePipeline, WritesTheChunkRowsAndTheManifestEntry) {
  const std::string text = "l1\nl2\nl3\nl4\nl5\n";
  tree.file("src/m.rs", text, 5'000'000'123);
  limits.chunk_lines = 2;
  limits.chunk_overlap = 0;
  auto r = index("src/m.rs");
  ASSERT_TRUE(r.ok()) << r.error().code;
  const auto chunks = chunk_text(text, limits);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(*r, outcome("src/m.rs", 3, true, false));

  const auto entry = row("src/m.rs");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->root_id, root_id_for(tree.root()));
  EXPECT_EQ(entry->relative_path, "src/m.rs");
  EXPECT_EQ(entry->mtime_ns, 5'000'000'123);
  EXPECT_EQ(entry->size_bytes, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(entry->content_hash, sha256_hex(text));
  EXPECT_EQ(entry->chunk_hash, chunk_set_hash(chunks));
  EXPECT_EQ(entry->chunk_count, 3);
  EXPECT_EQ(entry->policy_version, "v1");
  EXPECT_EQ(entry->policy_fingerprint, policy->policy_fingerprint);
  EXPECT_EQ(texts("SELECT start_line || '-' || end_line || ':' || language || ':' || relative_path FROM rag_chunks "
                  "WHERE path = ?1 ORDER BY start_line",
                  tree.path("src/m.rs")),
            (std::vector<std::string>{"1-2:rs:src/m.rs", "3-4:rs:src/m.rs", "5-5:rs:src/m.rs"}));

  // The run's identity: the default one of the model and the first vector's dimension, stored with it.
  auto stored = rag_store::get_embedding_identity(db(), workspace_id);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->dimension, 4);
  EXPECT_EQ(slot->current(), default_embed_identity("m", 4, "v1", limits));

  // Embedding while the stage ran, then Writing / "persisting" before the write.
  log.finish();
  ASSERT_GE(log.seen.size(), 2u);
  EXPECT_EQ(log.seen.front().state, IndexJobState::Embedding);
  EXPECT_EQ(log.seen.back().state, IndexJobState::Writing);
  EXPECT_EQ(log.seen.back().phase, IndexPhase::Persisting);
}

TEST_F(FilePipeline, AnEmptyFileIsIndexedWithoutChunks) {
  tree.file("empty.rs", "");
  EXPECT_EQ(*index("empty.rs"), outcome("empty.rs", 0, true, false));
  EXPECT_EQ(engine_calls(), 0u);
  EXPECT_EQ(row("empty.rs")->last_status, "indexed");
  EXPECT_EQ(row("empty.rs")->chunk_count, 0);
  EXPECT_FALSE(slot->current());  // no vector, no identity
}

TEST_F(FilePipeline, StatusRecordsDeleteTheOldChunks) {
  struct Case {
    const char* name;
    std::function<void(FilePipeline&)> change;
    std::vector<std::string> excludes;
    const char* status;
  };
  const Case cases[] = {
      {"excluded", [](FilePipeline&) {}, {"*.rs"}, "excluded"},
      {"too large", [](FilePipeline& t) { t.limits.max_file_size = 10; }, {}, "skipped_too_large"},
      {"zero byte", [](FilePipeline& t) { t.tree.file("a.rs", std::string("fn a() {}\0", 10)); }, {}, "skipped_binary"},
      {"not UTF-8", [](FilePipeline& t) { t.tree.file("a.rs", "fn \xff() {}\n"); }, {}, "skipped_binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits = {};
    tree.file("a.rs", kText);
    ASSERT_TRUE(index("a.rs").ok());
    ASSERT_EQ(chunk_rows("a.rs"), 1);
    const std::size_t calls = engine_calls();
    c.change(*this);
    discover(c.excludes);
    EXPECT_EQ(*index_discovered(file("a.rs")), outcome("a.rs", 0, false, true));
    EXPECT_EQ(engine_calls(), calls);
    EXPECT_EQ(chunk_rows("a.rs"), 0);
    const auto entry = row("a.rs");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->last_status, c.status);
    EXPECT_EQ(entry->chunk_count, 0);
    EXPECT_EQ(entry->chunk_hash, "");
  }
}

TEST_F(FilePipeline, StopChecksComeFirst) {
  tree.file("a.rs", kText);
  discover();
  job = new_job();
  job->raise_cancel();
  auto r = run(index_file(services(), job, file("a.rs"), policy, "m", slot));
  EXPECT_EQ(r.error(), IndexRunOutcome::cancelled("cancelled"));

  job = new_job("run2");
  ASSERT_TRUE(registry.unregister(workspace_id).ok());
  auto r2 = run(index_file(services(), job, file("a.rs"), policy, "m", slot));
  EXPECT_EQ(r2.error(), IndexRunOutcome::cancelled("workspace_invalidated"));
  EXPECT_TRUE(job->cancel_requested());
  EXPECT_FALSE(row("a.rs"));
  EXPECT_EQ(engine_calls(), 0u);
}

TEST_F(FilePipeline, FilesThatChangeBetweenDiscoveryAndTheRead) {
  FileTree outside;
  outside.file("secret.rs", "outside the roots\n");
  struct Case {
    const char* name;
    std::function<void(FilePipeline&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"grown past the limit", [](FilePipeline& t) { t.tree.file("a.rs", std::string(200, 'x')); },
       "file_changed_too_large"},
      {"replaced by a link outside",
       [&](FilePipeline& t) {
         t.tree.remove("a.rs");
         t.tree.link("a.rs", outside.path("secret.rs"));
       },
       "file_read_failed"},
      {"its folder replaced by a link outside",
       [&](FilePipeline& t) {
         t.tree.remove("d");
         t.tree.link("d", outside.root());
         std::ofstream(outside.path("a.rs")) << "outside\n";
       },
       "file_read_failed"},
      {"its folder replaced by a link to a large file outside",
       [&](FilePipeline& t) {
         t.tree.remove("d");
         t.tree.link("d", outside.root());
         std::ofstream(outside.path("a.rs")) << std::string(200, 'x');
       },
       "file_read_failed"},
      {"a FIFO now", [](FilePipeline& t) { t.tree.remove("a.rs"); t.tree.fifo("a.rs"); }, "file_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree.remove("a.rs");
    tree.remove("d");
    tree.file("a.rs", kText);
    tree.file("d/a.rs", kText);
    limits.max_file_size = 100;
    discover();
    const DiscoveredFile f = file(std::string_view(c.name).find("folder") != std::string_view::npos ? "d/a.rs" : "a.rs");
    c.change(*this);
    auto r = index_discovered(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IndexRunOutcome::failed(c.code));
    EXPECT_EQ(engine_calls(), 0u);
  }
}

TEST_F(FilePipeline, AFileReplacedByALinkInsideTheRootsIsReadThroughIt) {
  constexpr std::string_view kTarget = "fn linked() {}\n";
  tree.file("a.rs", kText);
  tree.file("b.rs", kTarget);
  discover();
  const DiscoveredFile f = file("a.rs");
  tree.remove("a.rs");
  tree.link("a.rs", tree.path("b.rs"));
  auto r = index_discovered(f);
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(*r, outcome("a.rs", 1, true, false));
  EXPECT_EQ(engine_calls(), 1u);
  // Stored under the discovered path, with what the link leads to.
  EXPECT_EQ(row("a.rs")->content_hash, sha256_hex(kTarget));
  EXPECT_EQ(texts("SELECT content FROM rag_chunks WHERE path = ?1", tree.path("a.rs")),
            std::vector<std::string>{chunk_text(kTarget, limits).at(0).text});
}

TEST_F(FilePipeline, TheDescriptorIsCheckedInsideTheRootsBeforeItsSize) {
  FileTree outside;
  outside.file("big.rs", std::string(200, 'x'));
  auto r = read_file_within_roots(outside.path("big.rs"), roots, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FileReadFailure::OutsideRoots);
}

TEST_F(FilePipeline, AFileThatVanishedIsRemovedAndTheRunGoesOn) {
  tree.file("a.rs", kText, 1'000'000'000);
  tree.file("gone/b.rs", kText, 1'000'000'000);
  ASSERT_TRUE(index("a.rs").ok());
  ASSERT_TRUE(index("gone/b.rs").ok());
  // Both changed (so no shortcut holds them back), then gone before they are read.
  tree.set_mtime("a.rs", 2'000'000'000);
  tree.set_mtime("gone/b.rs", 2'000'000'000);
  discover();
  const DiscoveredFile a = file("a.rs");
  const DiscoveredFile b = file("gone/b.rs");
  tree.remove("a.rs");
  tree.remove("gone");
  std::ofstream(tree.path("gone")) << "a file where the folder was\n";
  EXPECT_EQ(*index_discovered(a), outcome("a.rs", 0, true, false));
  EXPECT_EQ(*index_discovered(b), outcome("gone/b.rs", 0, true, false));
  EXPECT_FALSE(row("a.rs"));
  EXPECT_FALSE(row("gone/b.rs"));
  EXPECT_EQ(chunk_rows("a.rs"), 0);
  EXPECT_EQ(chunk_rows("gone/b.rs"), 0);

  // Replaced by a link that leads nowhere: gone as well.
  tree.file("c.rs", kText, 1'000'000'000);
  ASSERT_TRUE(index("c.rs").ok());
  tree.set_mtime("c.rs", 2'000'000'000);
  discover();
  const DiscoveredFile c = file("c.rs");
  tree.remove("c.rs");
  tree.link("c.rs", tree.path("nowhere.rs"));
  EXPECT_EQ(*index_discovered(c), outcome("c.rs", 0, true, false));
  EXPECT_FALSE(row("c.rs"));
  EXPECT_EQ(chunk_rows("c.rs"), 0);
}

TEST_F(FilePipeline, AFileThatLostItsReadPermissionFailsTheRead) {
  tree.file("a.rs", kText);
  discover();
  const DiscoveredFile f = file("a.rs");
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(tree.path("a.rs").c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(index_discovered(f).error(), IndexRunOutcome::failed("file_read_failed"));
  } else {
    // Root reads every file: the read runs in a child process that gives up root first. What the
    // pipeline makes of a failure of this kind is the same as for the links above.
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
          auto r = read_file_for_index(f.path, workspace_id, registry, roots, 1000);
          const bool refused = !r.ok() && r.error().kind == FileReadFailure::Other &&
                               r.error().message.find("Permission denied") != std::string::npos;
          std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::chmod(tree.path("a.rs").c_str(), 0644);
}

TEST_F(FilePipeline, TheReadOfAnUnregisteredWorkspace) {
  tree.file("a.rs", kText);
  ASSERT_TRUE(read_file_for_index(tree.path("a.rs"), workspace_id, registry, roots, 1000).ok());
  ASSERT_TRUE(registry.unregister(workspace_id).ok());
  auto r = read_file_for_index(tree.path("a.rs"), workspace_id, registry, roots, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FileReadFailure::OutsideRoots);
  EXPECT_EQ(r.error().message, "path_outside_workspace");
  // Exactly the limit is accepted, one byte more is too large.
  ASSERT_TRUE(registry.register_workspace(std::vector<std::string>{tree.root()}).ok());
  EXPECT_EQ(read_file_for_index(tree.path("a.rs"), workspace_id, registry, roots, kText.size()).value_or(""), kText);
  EXPECT_EQ(read_file_for_index(tree.path("a.rs"), workspace_id, registry, roots, kText.size() - 1).error().kind,
            FileReadFailure::TooLarge);
}

TEST_F(FilePipeline, AnotherIdentityIsRefusedWithReindexRequired) {
  tree.file("a.rs", kText);
  ASSERT_TRUE(index("a.rs").ok());
  // A later run without a stored identity of its own makes one with another dimension.
  fake.dims = 8;
  slot = std::make_shared<RunIdentitySlot>(std::nullopt);
  limits.full = true;
  EXPECT_EQ(failed_write("a.rs", "REINDEX_REQUIRED"), IndexRunOutcome::failed("reindex_required"));
  EXPECT_EQ(row("a.rs")->last_status, "indexed");  // the previous row and chunks stay
  EXPECT_EQ(chunk_rows("a.rs"), 1);
  // The code follows the kind of the store's failure; a failure made from a text takes its kind from
  // whether the text names the marker.
  EXPECT_EQ(persist_failure_code(rag_store::Error("database is locked")), "file_persist_failed");
  EXPECT_EQ(persist_failure_code(rag_store::Error("RAG SQLite worker failed: REINDEX_REQUIRED in the text")),
            "reindex_required");
  EXPECT_EQ(persist_failure_code(rag_store::Error("x", rag_store::ErrorKind::ReindexRequired)), "reindex_required");
  EXPECT_EQ(persist_failure_code(rag_store::Error("REINDEX_REQUIRED", rag_store::ErrorKind::Other)), "file_persist_failed");
}

// A chunk write that fails with a text naming the marker anywhere (here SQLite's own, raised by a
// trigger) stops the run as a refusal of the stored identity does.
TEST_F(FilePipeline, AStoreTextThatNamesTheMarkerStopsAsReindexRequired) {
  tree.file("a.rs", kText);
  exec("CREATE TRIGGER refuse_chunks BEFORE INSERT ON rag_chunks "
       "BEGIN SELECT RAISE(ABORT, 'stale: REINDEX_REQUIRED lookalike'); END;");
  EXPECT_EQ(failed_write("a.rs", "stale: REINDEX_REQUIRED lookalike"), IndexRunOutcome::failed("reindex_required"));
  EXPECT_EQ(row("a.rs"), std::nullopt);
}

TEST_F(FilePipeline, StoreFailuresStopWithTheStepsCode) {
  // A store whose database cannot be opened (its folder is a file).
  std::ofstream(tree.path("not-a-folder")) << "x";
  rag_store::RagOptions options;
  options.path = std::filesystem::path(tree.path("not-a-folder")) / "rag.db";
  options.pool.connection_timeout = std::chrono::milliseconds(50);
  rag_store::RagPool broken(options);
  tree.file("a.rs", kText);
  tree.file("x.rs", kText);
  discover({"x.rs"});
  IndexRunServices s = services();
  IndexRunServices failing{broken, registry, s.embed_batch, s.system_busy, s.embed_endpoint, s.timings};
  job = new_job();
  EXPECT_EQ(run(index_file(failing, job, file("a.rs"), policy, "m", slot)).error(),
            IndexRunOutcome::failed("manifest_lookup_failed"));
  EXPECT_EQ(run(index_file(failing, job, file("x.rs"), policy, "m", slot)).error(),
            IndexRunOutcome::failed("manifest_status_failed"));
}

// ---- the real batch embedding service against the engine stand-in ----

class FilePipelineWithEngine : public FilePipeline {
 protected:
  FilePipelineWithEngine() {
    endpoints.set_ollama_url(engine.base_url(), ollama::client::EndpointSource::configured());
    env.unset(std::string(index_signals::kDiagnosticsVariable));
  }
  void TearDown() override {
    FilePipeline::TearDown();
    EXPECT_EQ(embed_gate.counters(), (embed_traffic::EmbedTrafficCounters{0, 0, 0}));
  }
  FileResult index_with_engine(std::string_view rel, IndexTimings t = short_timings()) {
    discover();
    job = new_job();
    product.emplace(process_run_services(db(), registry, embed_batches, cpu_load));
    product->timings = t;
    return run(index_file(*product, job, file(rel), policy, "nomic-embed-text", slot));
  }

  std::optional<IndexRunServices> product;
  // The CPU-load readings the product's busy probe reads (never busy: no monitor writes them).
  const std::shared_ptr<hardware_profiler::BusyReadings> cpu_load = std::make_shared<hardware_profiler::BusyReadings>();

  test_support::EngineStandin engine;
  test_support::ScopedEnv env;
};

TEST_F(FilePipelineWithEngine, IndexesThroughTheEngine) {
  tree.file("a.rs", kText);
  auto r = index_with_engine("a.rs");
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(*r, outcome("a.rs", 1, true, false));
  EXPECT_EQ(engine.requests_to("/api/embed").size(), 1u);
  auto stored = rag_store::get_embedding_identity(db(), workspace_id);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->dimension, 256);
  // Unchanged: no engine call at all.
  engine.forget_requests();
  EXPECT_EQ(*index_with_engine("a.rs"), outcome("a.rs", 1, false, true));
  EXPECT_TRUE(engine.requests_to("/api/embed").empty());
}

TEST_F(FilePipelineWithEngine, BadAnswersOfTheEngineEndTheFileWithACode) {
  using test_support::Reply;
  auto embeddings = [](std::string json) { return Reply::json(200, "{\"embeddings\":" + json + "}"); };
  std::string wide = "[[";
  for (int i = 0; i < 8193; ++i) wide += i ? ",0.5" : "0.5";
  wide += "]]";
  Reply cut = Reply::json(200, "");
  cut.writes = {{std::chrono::milliseconds(0), "{\"embeddings\":[[0.1,0.2"}};
  cut.end = test_support::ReplyEnd::Cut;
  Reply closed;
  closed.close_before_head = true;
  struct Case {
    const char* name;
    Reply reply;
    const char* code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"two vectors for one text", embeddings("[[0.1],[0.2]]"), "embed_count_mismatch", 1},
      {"no vector", embeddings("[]"), "embed_count_mismatch", 1},
      {"an empty vector", embeddings("[[]]"), "embed_dimension_invalid", 1},
      {"8,193 values", embeddings(wide), "embed_dimension_invalid", 1},
      {"NaN", embeddings("[[NaN]]"), "embed_parse_failed", 1},
      {"not JSON", Reply::json(200, "<html>"), "embed_parse_failed", 1},
      {"closed mid-body", cut, "embed_parse_failed", 1},
      {"404", Reply::json(404, "{\"error\":\"model not found\"}"), "embed_http_failed", 1},
      // Transient: five attempts, then the retry budget is spent.
      {"503 every time", Reply::json(503, "{\"error\":\"busy\"}"), "embed_http_failed", 5},
      {"closed before the answer", closed, "embed_request_failed", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    tree.file("a.rs", std::string(kText) + c.name);
    engine.forget_requests();
    engine.on("/api/embed", c.reply);
    auto r = index_with_engine("a.rs");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IndexRunOutcome::failed(c.code));
    // (The engine client may send a request once more on a fresh connection when a reused one was
    // closed before the answer.)
    EXPECT_GE(engine.requests_to("/api/embed").size(), c.requests);
    EXPECT_LE(engine.requests_to("/api/embed").size(), 2 * c.requests);
    EXPECT_FALSE(row("a.rs"));
    const std::string exhausted = "direct embedding retry budget exhausted code=" + std::string(c.code) + " retries=5";
    EXPECT_EQ(capture.count(exhausted, logging::Level::Warn), c.requests == 5 ? 1u : 0u);
  }
}

}  // namespace

namespace {

TEST_F(FilePipelineWithEngine, AHangingEngineStallsTheFileAndItsRequestIsAbandoned) {
  logging::Capture capture;
  test_support::Reply hang;
  hang.never_answer = true;
  engine.on("/api/embed", hang);
  tree.file("a.rs", kText);
  IndexTimings t = short_timings();
  t.embed_watchdog = 400ms;
  t.heartbeat_period = 50ms;
  auto r = index_with_engine("a.rs", t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IndexRunOutcome::failed("embed_stalled"));
  EXPECT_EQ(capture.count("embedding watchdog deadline exceeded path=" + tree.path("a.rs"), logging::Level::Warn), 1u);
  EXPECT_TRUE(engine.wait_for_abandoned("/api/embed", 1));
  EXPECT_FALSE(row("a.rs"));
  log.finish();
  ASSERT_FALSE(log.seen.empty());
  EXPECT_EQ(log.seen.back().state, IndexJobState::Paused);
  EXPECT_EQ(log.seen.back().pause_reason, "ollama_pressure");
  EXPECT_EQ(log.seen.back().error_code, "embed_stalled");
}

TEST_F(FilePipelineWithEngine, ACancelEndsACallTheEngineNeverAnswers) {
  test_support::Reply hang;
  hang.never_answer = true;
  engine.on("/api/embed", hang);
  tree.file("a.rs", kText);
  discover();
  job = new_job();
  product.emplace(process_run_services(db(), registry, embed_batches, cpu_load));
  product->timings = short_timings();
  product->timings.embed_watchdog = std::chrono::hours(1);
  auto task = test_support::spawn_task(test_io().get_executor(),
                                       index_file(*product, job, file("a.rs"), policy, "nomic-embed-text", slot));
  ASSERT_TRUE(test_support::run_until(test_io(), [&] { return task->done.load() || engine.in_flight("/api/embed") > 0; }));
  ASSERT_FALSE(task->done.load());
  job->raise_cancel();
  ASSERT_TRUE(test_support::run_until(test_io(), [&] { return task->done.load(); }));
  ASSERT_TRUE(task->value);
  EXPECT_EQ(task->value->error(), IndexRunOutcome::cancelled("cancelled"));
  EXPECT_TRUE(engine.wait_for_abandoned("/api/embed", 1));
  EXPECT_FALSE(row("a.rs"));
}

}  // namespace
