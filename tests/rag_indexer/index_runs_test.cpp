// The runs' file loop (files in flight, completion order, a new file only after a result is handled,
// early stops that abandon the files in flight), the terminal mapping, the terminal publish, and the
// job task's own codes and prune over a real rag.db (runs that reach no file).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/index_signals.hpp"
#include "common/logging.hpp"
#include "rag/rag_store_fixture.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_runs.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_run.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rag_indexer;

// A file task scripted by the test: it starts, waits until the test releases it, and ends with the
// result the test gave it.
struct Script {
  explicit Script(asio::any_io_executor ex) : ex(std::move(ex)) {}
  struct File {
    std::unique_ptr<asio::steady_timer> gate;
    std::optional<FileResult> result;
    bool started = false, aborted = false, ended = false;
  };
  asio::any_io_executor ex;
  std::map<std::string, File> files;
  std::vector<std::string> start_order;
  int active = 0, most_active = 0;

  void release(const std::string& path, FileResult result) {
    File& f = files.at(path);
    f.result.emplace(std::move(result));
    f.gate->cancel();
  }
  static FileResult ok(const std::string& path, std::uint64_t chunks, bool changed, bool skipped) {
    return FileOutcome{path, chunks, changed, skipped};
  }

  FileTaskFactory factory() {
    return [this](DiscoveredFile file) { return task(this, file.path); };
  }
  static asio::awaitable<FileResult> task(Script* s, std::string path) {
    File& f = s->files[path];
    f.started = true;
    f.gate = std::make_unique<asio::steady_timer>(s->ex, asio::steady_timer::time_point::max());
    s->start_order.push_back(path);
    s->most_active = std::max(s->most_active, ++s->active);
    struct Leave {
      Script* s;
      File* f;
      ~Leave() {
        --s->active;
        f->ended = true;
      }
    } leave{s, &f};
    while (!f.result) {
      boost::system::error_code ec;
      co_await f.gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec && !f.result) {
        // Cancelled through the task's slot: the next wait throws.
        f.aborted = true;
        co_await asio::post(s->ex, asio::use_awaitable);
      }
    }
    co_return std::move(*f.result);
  }
};

std::vector<DiscoveredFile> files_named(std::initializer_list<const char*> paths) {
  std::vector<DiscoveredFile> out;
  for (const char* p : paths) {
    DiscoveredFile f;
    f.path = p;
    out.push_back(f);
  }
  return out;
}

// One loop for every test, never destroyed: the blocking pool may still hold (and drop) a copy of an
// executor of the loop just after the loop ran the completion it posted.
asio::io_context& shared_loop() {
  static asio::io_context* io = new asio::io_context(1);
  io->restart();
  return *io;
}

class Runs : public rag_test::RagStoreTest {
 protected:
  void SetUp() override {
    fs::create_directories(folder.path() / "root");
    root = fs::canonical(folder.path() / "root").string();
    const std::vector<std::string> roots{root};
    ws = workspaces.register_workspace(roots).value().workspace_id;
    job = IndexJob::create(initial_snapshot(ws, "run-1"), std::make_shared<IndexSnapshotStore>(db()));
  }
  IndexProgressSnapshot snapshot() { return test_support::run_async(job->copy()); }

  // Starts the file loop on the strand; the test then drives the context.
  std::shared_ptr<test_support::SpawnedTask<std::optional<IndexRunOutcome>>> loop(std::vector<DiscoveredFile> files,
                                                                                 std::uint64_t max_concurrency) {
    return test_support::spawn_task(ex, run_files(*job, workspaces, std::move(files), max_concurrency, script.factory()));
  }
  template <class Pred>
  bool until(Pred p) {
    return test_support::run_until(io, p);
  }

  asio::io_context& io = shared_loop();
  asio::any_io_executor ex = asio::any_io_executor(asio::make_strand(io));
  Script script{ex};
  test_support::TempDir folder;
  workspace_registry::WorkspaceRegistry workspaces;
  std::string root, ws;
  std::shared_ptr<IndexJob> job;
};

TEST_F(Runs, AtMostMaxConcurrencyInFlightAndResultsCountedAsTheyFinish) {
  auto done = loop(files_named({"/a", "/b", "/c", "/d", "/e"}), 2);
  ASSERT_TRUE(until([&] { return script.start_order.size() == 2; }));
  EXPECT_EQ(script.start_order, (std::vector<std::string>{"/a", "/b"}));

  // "/b" finishes first: counted first, then "/c" starts (not before).
  script.release("/b", Script::ok("/b", 3, true, false));
  ASSERT_TRUE(until([&] { return script.start_order.size() == 3; }));
  auto s = snapshot();
  EXPECT_EQ(s.processed_files, 1u);
  EXPECT_EQ(s.current_path, std::optional<std::string>("/b"));
  EXPECT_EQ(s.chunks, 3u);
  EXPECT_EQ(s.state, IndexJobState::Running);
  EXPECT_EQ(s.phase, IndexPhase::Indexing);

  script.release("/a", Script::ok("/a", 0, false, true));
  ASSERT_TRUE(until([&] { return script.start_order.size() == 4; }));
  script.release("/c", Script::ok("/c", 2, true, false));
  script.release("/d", Script::ok("/d", 1, true, false));
  ASSERT_TRUE(until([&] { return script.start_order.size() == 5; }));
  script.release("/e", Script::ok("/e", 0, false, true));
  ASSERT_TRUE(until([&] { return done->done.load(); }));
  ASSERT_TRUE(done->value) << test_support::is_aborted(done->error);
  EXPECT_EQ(*done->value, std::nullopt);
  EXPECT_EQ(script.start_order, (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
  EXPECT_EQ(script.most_active, 2);
  s = snapshot();
  EXPECT_EQ(s.processed_files, 5u);
  EXPECT_EQ(s.changed_files, 3u);
  EXPECT_EQ(s.skipped_files, 2u);
  EXPECT_EQ(s.chunks, 6u);
  EXPECT_EQ(s.current_path, std::optional<std::string>("/e"));
  EXPECT_EQ(s.sequence, 5u);  // one publish per file
}

TEST_F(Runs, OneFileAtATimeGoesInListOrder) {
  auto done = loop(files_named({"/1", "/2", "/3"}), 1);
  for (const char* p : {"/1", "/2", "/3"}) {
    ASSERT_TRUE(until([&] { return script.files[p].started; }));
    EXPECT_EQ(script.active, 1);
    script.release(p, Script::ok(p, 1, true, false));
  }
  ASSERT_TRUE(until([&] { return done->done.load(); }));
  EXPECT_EQ(script.most_active, 1);
  EXPECT_EQ(snapshot().processed_files, 3u);
}

TEST_F(Runs, AStopEndsTheLoopAtOnceAndAbandonsTheFilesInFlight) {
  auto done = loop(files_named({"/a", "/b", "/c", "/d"}), 3);
  ASSERT_TRUE(until([&] { return script.start_order.size() == 3; }));
  script.release("/a", Script::ok("/a", 1, true, false));
  ASSERT_TRUE(until([&] { return script.start_order.size() == 4; }));
  script.release("/c", corvanti::err(IndexRunOutcome::failed("reindex_required")));
  ASSERT_TRUE(until([&] { return done->done.load() && script.files["/b"].ended && script.files["/d"].ended; }));
  ASSERT_TRUE(done->value);
  EXPECT_EQ(*done->value, IndexRunOutcome::failed("reindex_required"));
  EXPECT_TRUE(script.files["/b"].aborted);
  EXPECT_TRUE(script.files["/d"].aborted);
  // Only the file that finished before the stop was counted.
  EXPECT_EQ(snapshot().processed_files, 1u);
}

TEST_F(Runs, FilesNotStartedAreNotTouched) {
  auto done = loop(files_named({"/a", "/b", "/c"}), 1);
  ASSERT_TRUE(until([&] { return script.files["/a"].started; }));
  script.release("/a", corvanti::err(IndexRunOutcome::cancelled("cancelled")));
  ASSERT_TRUE(until([&] { return done->done.load(); }));
  EXPECT_EQ(*done->value, IndexRunOutcome::cancelled("cancelled"));
  EXPECT_EQ(script.start_order, (std::vector<std::string>{"/a"}));
}

TEST_F(Runs, ASuccessThatMeetsAStopCheckIsNotCounted) {
  struct Case {
    const char* name;
    bool cancel;
    IndexRunOutcome expected;
  } cases[] = {
      {"cancel flag", true, IndexRunOutcome::cancelled("cancelled")},
      {"workspace unregistered", false, IndexRunOutcome::cancelled("workspace_invalidated")},
  };
  for (const Case& c : cases) {
    job = IndexJob::create(initial_snapshot(ws, c.name), std::make_shared<IndexSnapshotStore>(db()));
    script.files.clear();
    script.start_order.clear();
    auto done = loop(files_named({"/a", "/b"}), 2);
    ASSERT_TRUE(until([&] { return script.start_order.size() == 2; })) << c.name;
    if (c.cancel) {
      job->raise_cancel();
    } else {
      ASSERT_TRUE(workspaces.unregister(ws).ok());
    }
    script.release("/a", Script::ok("/a", 1, true, false));
    ASSERT_TRUE(until([&] { return done->done.load() && script.files["/b"].ended; })) << c.name;
    EXPECT_EQ(*done->value, c.expected) << c.name;
    EXPECT_TRUE(job->cancel_requested()) << c.name;
    EXPECT_EQ(snapshot().processed_files, 0u) << c.name;
    EXPECT_EQ(snapshot().sequence, 0u) << c.name;
    const std::vector<std::string> roots{root};
    ws = workspaces.register_workspace(roots).value().workspace_id;
  }
}

TEST(JobEnd, TheTerminalMapping) {
  struct Case {
    IndexRunOutcome outcome;
    bool flag;
    JobEnd expected;
  } cases[] = {
      {IndexRunOutcome::completed(), false, {IndexJobState::Completed, std::nullopt}},
      {IndexRunOutcome::completed(), true, {IndexJobState::Cancelled, "cancelled"}},
      {IndexRunOutcome::cancelled("workspace_invalidated"), false, {IndexJobState::Cancelled, "workspace_invalidated"}},
      {IndexRunOutcome::cancelled("cancelled"), true, {IndexJobState::Cancelled, "cancelled"}},
      {IndexRunOutcome::failed("reindex_required"), false, {IndexJobState::Failed, "reindex_required"}},
      {IndexRunOutcome::failed("embed_stalled"), true, {IndexJobState::Failed, "embed_stalled"}},
  };
  for (const Case& c : cases) EXPECT_EQ(job_end_for(c.outcome, c.flag), c.expected) << c.outcome.code << c.flag;
}

TEST_F(Runs, FinishWritesOneTerminalSnapshotAndThenChangesNothing) {
  test_support::run_async([&]() -> asio::awaitable<int> {
    co_await job->publish([](IndexProgressSnapshot& s) {
      s.state = IndexJobState::Paused;
      s.pause_reason = "interactive";
      s.current_path = "/x";
      s.processed_files = 4;
    });
    co_await finish_job(*job, IndexJobState::Failed, std::string("embed_stalled"));
    co_await finish_job(*job, IndexJobState::Completed, std::nullopt);
    co_return 0;
  }());
  const auto s = snapshot();
  EXPECT_EQ(s.state, IndexJobState::Failed);
  EXPECT_EQ(s.phase, IndexPhase::Terminal);
  EXPECT_EQ(s.error_code, std::optional<std::string>("embed_stalled"));
  EXPECT_EQ(s.pause_reason, std::nullopt);
  EXPECT_EQ(s.current_path, std::optional<std::string>("/x"));
  EXPECT_EQ(s.processed_files, 4u);
  EXPECT_EQ(s.sequence, 2u);
  EXPECT_EQ(job->latest(), s);
}

TEST(DiscoveredPathTexts, InvalidUtf8Replaced) {
  auto files = files_named({"/a/b.rs", "/a/\xff.rs"});
  EXPECT_EQ(discovered_path_texts(files), (std::vector<std::string>{"/a/b.rs", "/a/\xEF\xBF\xBD.rs"}));
}

// ---- the job task on rag.db, up to the first file ----

class JobTask : public Runs {
 protected:
  IndexRunServices run_services() {
    IndexRunServices s{db(), workspaces, {}, [] { return false; },
                       []() -> asio::awaitable<std::string> { co_return std::string("http://127.0.0.1:1"); }, {}};
    return s;
  }
  wire_types::IndexStartRequest request() {
    wire_types::IndexStartRequest r;
    r.workspace_id = ws;
    r.excludes = std::vector<std::string>{};
    r.policy_version = "v1";
    return r;
  }
  // Runs the job task to its end; the snapshots announced, in order.
  // `on_seen`, when given, is called with each announced copy as the watcher takes it.
  std::vector<IndexProgressSnapshot> run(wire_types::IndexStartRequest r, bool subset = false,
                                         std::vector<std::string> roots = {},
                                         std::function<void(const IndexProgressSnapshot&)> on_seen = {}) {
    if (roots.empty()) roots = {root};
    auto services = std::make_shared<const IndexRunServices>(run_services());
    IndexJobInput input{std::move(r), std::move(roots), ws, subset};
    auto seen = std::make_shared<std::vector<IndexProgressSnapshot>>();
    auto watch = [](std::shared_ptr<IndexJob> j, std::shared_ptr<std::vector<IndexProgressSnapshot>> out,
                    std::function<void(const IndexProgressSnapshot&)> each) -> asio::awaitable<int> {
      auto rx = j->subscribe();
      while (co_await rx.changed()) {
        out->push_back(rx.borrow_and_update());
        if (each) each(out->back());
        if (is_terminal(out->back().state)) break;
      }
      co_return 0;
    };
    auto watching = test_support::spawn_task(ex, watch(job, seen, std::move(on_seen)));
    auto task = [](std::shared_ptr<const IndexRunServices> s, IndexJobInput in, std::shared_ptr<IndexJob> j)
        -> asio::awaitable<int> {
      co_await index_job_task(std::move(s), std::move(in), std::move(j));
      co_return 0;
    };
    auto done = test_support::spawn_task(ex, task(services, std::move(input), job));
    EXPECT_TRUE(until([&] { return done->done.load() && watching->done.load(); }));
    return *seen;
  }
  void manifest_row(const std::string& path, const std::string& root_id) {
    ASSERT_TRUE(rag_store::record_file_status(db(), ws, rag_test::entry(path, root_id), "indexed", false).ok());
  }
};

TEST_F(JobTask, CodesOfRunsThatEndBeforeAnyFile) {
  struct Case {
    const char* name;
    std::function<void(wire_types::IndexStartRequest&)> change;
    const char* code;
  } cases[] = {
      {"limits", [](auto& r) { r.max_concurrency = 9; }, "index_policy_limits_invalid"},
      {"no excludes", [](auto& r) { r.excludes.reset(); }, "excludes_required"},
      {"no policy version", [](auto& r) { r.policy_version.reset(); }, "policy_version_required"},
      {"changed path outside", [](auto& r) { r.changed_paths = std::vector<std::string>{"/etc/hosts"}; },
       "changed_path_outside_roots"},
      {"changed path is a folder", [this](auto& r) { r.changed_paths = std::vector<std::string>{root}; },
       "changed_path_not_file"},
  };
  for (const Case& c : cases) {
    job = IndexJob::create(initial_snapshot(ws, c.name), std::make_shared<IndexSnapshotStore>(db()));
    auto r = request();
    c.change(r);
    auto seen = run(r);
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].phase, IndexPhase::Discovery) << c.name;
    EXPECT_EQ(seen[0].state, IndexJobState::Running) << c.name;
    EXPECT_EQ(seen[1].state, IndexJobState::Failed) << c.name;
    EXPECT_EQ(seen[1].phase, IndexPhase::Terminal) << c.name;
    EXPECT_EQ(seen[1].error_code, std::optional<std::string>(c.code)) << c.name;
  }
}

TEST_F(JobTask, CancelOrInvalidationBeforeTheTaskRuns) {
  job->raise_cancel();
  auto seen = run(request());
  ASSERT_EQ(seen.size(), 1u);  // no "discovery" snapshot
  EXPECT_EQ(seen[0].state, IndexJobState::Cancelled);
  EXPECT_EQ(seen[0].error_code, std::optional<std::string>("cancelled"));

  job = IndexJob::create(initial_snapshot(ws, "second"), std::make_shared<IndexSnapshotStore>(db()));
  ASSERT_TRUE(workspaces.unregister(ws).ok());
  seen = run(request());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, IndexJobState::Cancelled);
  EXPECT_EQ(seen[0].error_code, std::optional<std::string>("workspace_invalidated"));
  EXPECT_TRUE(job->cancel_requested());
}

TEST_F(JobTask, AnEmptyWalkCompletesAndPrunesTheWholeManifest) {
  manifest_row(root + "/gone.rs", root_id_for(root));
  manifest_row("/elsewhere/other.rs", "ffffffffffff");
  auto seen = run(request());
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].phase, IndexPhase::Discovery);
  EXPECT_EQ(seen[1].phase, IndexPhase::Indexing);
  EXPECT_EQ(seen[1].total_files, 0u);
  EXPECT_EQ(seen[seen.size() - 2].phase, IndexPhase::Finalizing);
  EXPECT_EQ(seen[seen.size() - 2].state, IndexJobState::Writing);
  EXPECT_EQ(seen.back().state, IndexJobState::Completed);
  EXPECT_EQ(seen.back().error_code, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = ?1", ws), 0);
}

TEST_F(JobTask, ARunOverSomeRootsPrunesOnlyTheirRows) {
  fs::create_directories(folder.path() / "second");
  const std::string second = fs::canonical(folder.path() / "second").string();
  const std::vector<std::string> both{root, second};
  ASSERT_TRUE(workspaces.unregister(ws).ok());
  ws = workspaces.register_workspace(both).value().workspace_id;
  job = IndexJob::create(initial_snapshot(ws, "subset"), std::make_shared<IndexSnapshotStore>(db()));
  manifest_row(root + "/gone.rs", root_id_for(root));
  manifest_row(second + "/kept.rs", root_id_for(second));
  auto r = request();
  r.roots = std::vector<std::string>{root};
  auto seen = run(r, true, {root});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, IndexJobState::Completed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = ?1", ws), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE path LIKE '%kept.rs'"), 1);
}

TEST_F(JobTask, AWalkThatFailsEndsWithDiscoveryFailed) {
  // A root that is no folder any more.
  auto r = request();
  auto seen = run(r, false, {root + "/missing"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, IndexJobState::Failed);
  EXPECT_EQ(seen.back().error_code, std::optional<std::string>("discovery_failed"));
}

TEST_F(JobTask, OnlyVanishedPathsNamed) {
  manifest_row(root + "/gone.rs", root_id_for(root));
  manifest_row(root + "/stays.rs", root_id_for(root));
  auto r = request();
  r.changed_paths = std::vector<std::string>{root + "/gone.rs", root + "/never.rs"};
  auto seen = run(r);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, IndexJobState::Completed);
  EXPECT_EQ(seen.back().processed_files, 2u);
  EXPECT_EQ(seen.back().changed_files, 2u);
  EXPECT_EQ(seen.back().total_files, 2u);
  // Each deletion: "persisting"/writing, then "indexing"/running.
  int persisting = 0;
  for (const auto& s : seen) {
    if (s.phase == IndexPhase::Persisting) {
      EXPECT_EQ(s.state, IndexJobState::Writing);
      ++persisting;
    }
  }
  EXPECT_EQ(persisting, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = ?1", ws), 1);
}

TEST_F(JobTask, ACancelDuringDiscoveryEndsTheJobCancelled) {
  // Enough folders that the walk (or the ignore-file scan of the changed-path branch) is still going
  // when the cancel comes; whether the walk or the stop check after it sees the flag, the job ends
  // cancelled, never failed.
  for (int d = 0; d < 400; ++d) {
    const fs::path folder = fs::path(root) / ("d" + std::to_string(d));
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "a\n";
  }
  struct Case {
    const char* name;
    bool changed_paths;
  } cases[] = {{"full walk", false}, {"changed paths", true}};
  for (const Case& c : cases) {
    job = IndexJob::create(initial_snapshot(ws, c.name), std::make_shared<IndexSnapshotStore>(db()));
    auto r = request();
    if (c.changed_paths) r.changed_paths = std::vector<std::string>{root + "/d7/a.txt"};
    auto seen = run(r, false, {}, [this](const IndexProgressSnapshot& s) {
      if (!is_terminal(s.state)) job->raise_cancel();
    });
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().state, IndexJobState::Cancelled) << c.name;
    EXPECT_EQ(seen.back().error_code, std::optional<std::string>("cancelled")) << c.name;
    for (const auto& s : seen) EXPECT_NE(s.phase, IndexPhase::Indexing) << c.name;
  }
}

TEST_F(JobTask, AnIdentityThatCannotBeSettledEndsTheRunBeforeItsEvent) {
  test_support::ScopedEnv env;
  env.set(std::string(index_signals::kDiagnosticsVariable), "1");
  exec("INSERT INTO rag_embedding_identity (workspace_id, identity_json, identity_key, dimension, updated_at) "
       "VALUES ('" + ws + "', 'not an identity', 'k', 4, 0)");
  std::ofstream(root + "/a.txt") << "a\n";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> changed;
    std::uint64_t total;
  } cases[] = {{"full", std::nullopt, 1}, {"incremental", std::vector<std::string>{root + "/a.txt", root + "/gone.txt"}, 2}};
  for (const Case& c : cases) {
    logging::Capture capture;
    job = IndexJob::create(initial_snapshot(ws, c.name), std::make_shared<IndexSnapshotStore>(db()));
    auto r = request();
    r.changed_paths = c.changed;
    auto seen = run(r);
    ASSERT_EQ(seen.size(), 3u) << c.name;
    EXPECT_EQ(seen[0].phase, IndexPhase::Discovery) << c.name;
    EXPECT_EQ(seen[1].phase, IndexPhase::Indexing) << c.name;
    EXPECT_EQ(seen[1].total_files, c.total) << c.name;
    EXPECT_EQ(seen[2].state, IndexJobState::Failed) << c.name;
    EXPECT_EQ(seen[2].error_code, std::optional<std::string>("identity_parse_failed")) << c.name;
    EXPECT_EQ(capture.count("RAG index runtime configuration"), 0u) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = ?1", ws), 0) << c.name;
  }
}

TEST_F(JobTask, TheRuntimeEventOncePerRunWithItsMode) {
  test_support::ScopedEnv env;
  env.set(std::string(index_signals::kDiagnosticsVariable), "on");
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> changed;
    const char* logged;
  } cases[] = {
      {"full run without a mode", std::nullopt, std::nullopt, "mode=full "},
      {"full run of an incremental request", "incremental", std::vector<std::string>{}, "mode=incremental "},
      {"incremental run without a mode", std::nullopt, std::vector<std::string>{root + "/gone.txt"}, "mode=incremental "},
      {"full run with mode full", "full", std::nullopt, "mode=full "},
  };
  for (const Case& c : cases) {
    logging::Capture capture;
    job = IndexJob::create(initial_snapshot(ws, c.name), std::make_shared<IndexSnapshotStore>(db()));
    auto r = request();
    r.mode = c.mode;
    r.changed_paths = c.changed;
    auto seen = run(r);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().state, IndexJobState::Completed) << c.name;
    const auto events = capture.events();
    std::size_t found = 0;
    for (const auto& e : events) {
      if (e.message.find("RAG index runtime configuration") == std::string::npos) continue;
      ++found;
      EXPECT_EQ(e.target, "rag_diagnostics") << c.name;
      EXPECT_EQ(e.level, logging::Level::Info) << c.name;
      EXPECT_NE(e.message.find("workspace_id=" + ws + " model=nomic-embed-text " + c.logged + "endpoint_kind=local "),
                std::string::npos)
          << c.name << ": " << e.message;
    }
    EXPECT_EQ(found, 1u) << c.name;
  }
}

// A delete trigger that aborts for the manifest rows whose path matches `like`.
constexpr const char* kRefuseManifestDelete = R"sql(
CREATE TRIGGER test_refuse_manifest_delete BEFORE DELETE ON rag_index_manifest WHEN old.path LIKE '%{}'
BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;
)sql";

std::string refuse_manifest_delete(const std::string& suffix) {
  std::string sql = kRefuseManifestDelete;
  sql.replace(sql.find("{}"), 2, suffix);
  return sql;
}

TEST_F(JobTask, AVanishedPathThatCannotBeDeletedEndsTheRunAndKeepsTheLaterOnes) {
  for (const char* name : {"/a.rs", "/b.rs", "/c.rs"}) manifest_row(root + name, root_id_for(root));
  exec(refuse_manifest_delete("/b.rs"));
  auto r = request();
  r.changed_paths = std::vector<std::string>{root + "/a.rs", root + "/b.rs", root + "/c.rs"};
  auto seen = run(r);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, IndexJobState::Failed);
  EXPECT_EQ(seen.back().error_code, std::optional<std::string>("changed_path_delete_failed"));
  EXPECT_EQ(seen.back().processed_files, 1u);
  EXPECT_EQ(seen.back().changed_files, 1u);
  EXPECT_EQ(seen.back().current_path, std::optional<std::string>(root + "/b.rs"));
  EXPECT_EQ(texts("SELECT path FROM rag_index_manifest WHERE workspace_id = ?1 ORDER BY path", ws),
            (std::vector<std::string>{root + "/b.rs", root + "/c.rs"}));
}

TEST_F(JobTask, APruneThatFailsEndsWithManifestCleanupFailed) {
  manifest_row(root + "/gone.rs", root_id_for(root));
  exec(refuse_manifest_delete("/gone.rs"));
  auto seen = run(request());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].phase, IndexPhase::Finalizing);
  EXPECT_EQ(seen.back().state, IndexJobState::Failed);
  EXPECT_EQ(seen.back().error_code, std::optional<std::string>("manifest_cleanup_failed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = ?1", ws), 1);
}

TEST_F(JobTask, EveryPersistFailingTheRunStillCompletesOnTheChannel) {
  // The job's copies go to a store whose database cannot be opened (its folder is a file).
  std::ofstream(folder.path() / "not-a-folder") << "x";
  rag_store::RagOptions options;
  options.path = folder.path() / "not-a-folder" / "rag.db";
  options.pool.connection_timeout = std::chrono::milliseconds(50);
  rag_store::RagPool broken(options);
  job = IndexJob::create(initial_snapshot(ws, "unstored"), std::make_shared<IndexSnapshotStore>(broken));
  logging::Capture capture;
  auto seen = run(request());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].phase, IndexPhase::Discovery);
  EXPECT_EQ(seen[1].phase, IndexPhase::Indexing);
  EXPECT_EQ(seen[2].phase, IndexPhase::Finalizing);
  EXPECT_EQ(seen[3].state, IndexJobState::Completed);
  EXPECT_EQ(seen[3].sequence, 4u);
  EXPECT_EQ(capture.count("failed to persist index snapshot error=", logging::Level::Warn), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_jobs"), 0);
}

}  // namespace
