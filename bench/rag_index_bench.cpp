// Index runs through the in-process backend (rag.db under a temporary HOME), the engine stand-in
// answering embeddings at once. The tree is the program's first argument when it is not an option,
// else CORVANTI_BENCH_TREE, else /usr/include/boost; it is copied once into a temporary folder.
//
//   BM_BoostFullIndex/1, /4   the tree indexed through POST /rag/index/start until "ready"
//                             (max_concurrency 1 or 4), into an empty rag.db: seconds, files, chunks,
//                             files/s; beside it "hash_s", reading and SHA-256 hashing the same files in
//                             this process, one after the other, and "ratio" = run / hash (target <= 3);
//                             "peak_rss_mb" the peak of this process's resident memory during the run
//   BM_BoostUnchangedRerun    the same tree again at max_concurrency 1, nothing changed: files/s
//                             (target >= 1,000) and "engine_calls" (target 0)
//   BM_ChangedSmallFiles      2,000 files of 1 to 3 chunks, every one rewritten before each run:
//                             files/s (target >= 100)
//   BM_FullRunOverFloor/4, /1 a full run of the tree (max_concurrency 4 or 1) by a backend of its own,
//                             into a rag.db that nothing has written before: "run_s"; then its floor,
//                             "floor_s": the rows the run stored for the workspace (the embedding
//                             identity, every file's chunks and manifest row) read back and written bare
//                             with SQLite's C interface into an empty rag.db whose schema the product's
//                             pool made, on one connection configured as the pool's, one transaction per
//                             file in the run's order (BEGIN IMMEDIATE, the file's chunks, which the
//                             trigger copies into the full-text index, its manifest row, COMMIT; the
//                             identity in the first), statements prepared once; "ratio" = run / floor
//   BM_UnchangedRerunOverHash an unchanged re-run (max_concurrency 1) of the tree the last full run
//                             above indexed (when that was at 4 or none ran, a run at 1 before it, not
//                             timed: the limits are part of the policy fingerprint): "rerun_s",
//                             "changed" (0) and "engine_calls" (0), against `cat` of every file piped
//                             into `sha256sum` ("cat_sha256sum_s", "ratio" = rerun / that) and reading
//                             and SHA-256 hashing them in this process ("hash_s", "ratio_in_process")
//
// The machine's load never pauses these runs (the batch embedding service's busy test is off).
//
// Run the release build with SPDLOG_LEVEL=off: build/release/bench/bench_rag_index. The full runs
// against their floor and the re-run against reading and hashing, for a tree, in one command:
//   SPDLOG_LEVEL=off build/release/bench/bench_rag_index <tree> --benchmark_filter='OverFloor|OverHash'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "app/services.hpp"
#include "backend_support.hpp"
#include "common/sha256.hpp"
#include "embeddings/embed_service.hpp"
#include "process_memory.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/index_registry.hpp"
#include "support/history_client.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::json_quote;

// The tree the runs index: set by main.
fs::path& tree() {
  static fs::path* path = new fs::path("/usr/include/boost");
  return *path;
}

struct Workspace {
  fs::path root;
  std::string id;
};

test_support::TempDir& scratch() {
  static test_support::TempDir* dir = new test_support::TempDir;
  return *dir;
}

test_support::HistoryClient& api() {
  // The indexer's throughput, not its yielding to a busy machine: the load never pauses these runs.
  static bench_support::Servers& s = [&]() -> bench_support::Servers& {
    bench_support::server_options().embeddings = test_support::never_busy_embeddings();
    return bench_support::servers();
  }();
  static test_support::HistoryClient* client = new test_support::HistoryClient(s.backend.port(), s.backend.token());
  return *client;
}

Workspace register_root(const fs::path& root) {
  Workspace w{fs::canonical(root), {}};
  w.id = api().register_workspace({w.root.string()});
  return w;
}

// The copy of the tree, made once.
const Workspace& tree_copy() {
  static Workspace* w = [] {
    const fs::path to = scratch().path() / "tree";
    fs::copy(tree(), to, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    return new Workspace(register_root(to));
  }();
  return *w;
}

// The files a walk of the tree lists (the allow list and the skipped folders, as discovery has them).
std::vector<fs::path> indexable_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && !it->is_symlink() && rag_indexer::is_skipped_dir_name(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink() && rag_indexer::is_indexable_name(it->path().filename().string())) {
      out.push_back(it->path());
    }
  }
  return out;
}

struct RunResult {
  double seconds = 0;
  rag_indexer::IndexProgressSnapshot end;
};

// One run through POST /rag/index/start of `backend` (`client` its client), until its terminal snapshot.
RunResult run_index_on(test_support::TestBackend& backend, test_support::HistoryClient client,
                       const std::string& workspace_id, std::uint64_t max_concurrency, const std::string& extra = {}) {
  client.set_workspace(workspace_id);
  const std::string body = "{\"workspace_id\":" + json_quote(workspace_id) +
                           ",\"excludes\":[],\"policy_version\":\"bench\",\"max_concurrency\":" +
                           std::to_string(max_concurrency) + extra + "}";
  auto& jobs = backend.services().stores.index_jobs();
  const auto began = Clock::now();
  auto r = client.post("/rag/index/start", body);
  if (r.status != 200) throw std::runtime_error("start failed: " + r.body);
  RunResult out;
  for (;;) {
    auto job = jobs.find(workspace_id);
    if (job) {
      auto s = job->latest();
      if (rag_indexer::is_terminal(s.state)) {
        out.end = s;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (out.end.state != rag_indexer::IndexJobState::Completed) {
    throw std::runtime_error("run ended " + std::string(rag_indexer::state_wire_name(out.end.state)) + " " +
                             out.end.error_code.value_or(""));
  }
  return out;
}

RunResult run_index(const Workspace& w, std::uint64_t max_concurrency, const std::string& extra = {}) {
  return run_index_on(bench_support::servers().backend, api(), w.id, max_concurrency, extra);
}

std::size_t embed_calls() { return bench_support::servers().engine.requests_to("/api/embed").size(); }

// Reads and hashes every file, one after the other: seconds.
double read_and_hash(const std::vector<fs::path>& files) {
  const auto began = Clock::now();
  std::size_t bytes = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += content.size();
    benchmark::DoNotOptimize(sha256::hex(content));
  }
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void clear_index(const Workspace& w) {
  auto client = api();
  client.set_workspace(w.id);
  auto r = client.post("/rag/reset", "{\"workspace_id\":" + json_quote(w.id) + "}", {{"x-corvanti-confirm", "1"}});
  if (r.status != 200) throw std::runtime_error("reset failed: " + r.body);
}

void BM_BoostFullIndex(benchmark::State& state) {
  const Workspace& w = tree_copy();
  const auto files = indexable_files(w.root);
  const auto concurrency = static_cast<std::uint64_t>(state.range(0));
  RunResult last;
  double hash_seconds = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    clear_index(w);
    bench_support::reset_peak_rss();
    last = run_index(w, concurrency);
    peak = bench_support::read_rss().peak;
    hash_seconds = read_and_hash(files);
    state.SetIterationTime(last.seconds);
  }
  state.counters["files"] = static_cast<double>(last.end.total_files);
  state.counters["listed_here"] = static_cast<double>(files.size());
  state.counters["chunks"] = static_cast<double>(last.end.chunks);
  state.counters["run_s"] = last.seconds;
  state.counters["files_per_s"] = static_cast<double>(last.end.processed_files) / last.seconds;
  state.counters["hash_s"] = hash_seconds;
  state.counters["ratio"] = last.seconds / hash_seconds;
  state.counters["peak_rss_mb"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_BoostFullIndex)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BoostUnchangedRerun(benchmark::State& state) {
  const Workspace& w = tree_copy();
  run_index(w, 1);  // whatever the tree held before: indexed now
  RunResult last;
  std::size_t calls = 0;
  for (auto _ : state) {
    const std::size_t before = embed_calls();
    last = run_index(w, 1);
    calls = embed_calls() - before;
    state.SetIterationTime(last.seconds);
  }
  state.counters["files"] = static_cast<double>(last.end.processed_files);
  state.counters["files_per_s"] = static_cast<double>(last.end.processed_files) / last.seconds;
  state.counters["engine_calls"] = static_cast<double>(calls);
  state.counters["changed"] = static_cast<double>(last.end.changed_files);
}
BENCHMARK(BM_BoostUnchangedRerun)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ChangedSmallFiles(benchmark::State& state) {
  constexpr int kFiles = 2000;
  static Workspace* w = [] {
    const fs::path root = scratch().path() / "small";
    fs::create_directories(root);
    return new Workspace(register_root(root));
  }();
  int round = 0;
  RunResult last;
  for (auto _ : state) {
    ++round;
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream out(w->root / ("f" + std::to_string(f) + ".rs"), std::ios::trunc);
      const int lines = 5 + f % 16;  // 1 to 3 chunks of 8 lines with 1 of overlap
      for (int l = 0; l < lines; ++l) out << "round " << round << " file " << f << " line " << l << "\n";
    }
    last = run_index(*w, 1, ",\"chunk_lines\":8,\"chunk_overlap\":1");
    state.SetIterationTime(last.seconds);
  }
  state.counters["files"] = static_cast<double>(last.end.changed_files);
  state.counters["chunks"] = static_cast<double>(last.end.chunks);
  state.counters["files_per_s"] = static_cast<double>(last.end.changed_files) / last.seconds;
}
BENCHMARK(BM_ChangedSmallFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A backend of its own: its own HOME, so a rag.db that nothing has written before, pointed at the
// engine stand-in of `servers()`, with the copy of the tree registered.
struct OwnBackend {
  test_support::TestBackend backend;
  test_support::HistoryClient client;
  std::string workspace_id;
  std::uint64_t indexed_at = 0;  // the max_concurrency of the last run, which its policy fingerprint holds

  OwnBackend() : backend(options()), client(backend.port(), backend.token()) {
    backend.endpoints().set_ollama_url(bench_support::servers().engine.base_url(),
                                       ollama::client::EndpointSource::configured());
    workspace_id = client.register_workspace({tree_copy().root.string()});
    if (workspace_id.empty()) throw std::runtime_error("workspace registration refused");
  }

  static test_support::TestBackend::Options options() {
    (void)tree_copy();  // the copy, and the shared servers with the busy test off, first
    auto o = bench_support::unlimited();
    o.embeddings = test_support::never_busy_embeddings();
    return o;
  }
};

// The backend of the last full run of BM_FullRunOverFloor, whose rag.db holds the tree's index.
std::unique_ptr<OwnBackend>& indexed_backend() {
  static auto* backend = new std::unique_ptr<OwnBackend>;
  return *backend;
}

// The rows a full run stores for a workspace, in the order it wrote them.
struct ChunkRow {
  std::string path;
  std::optional<std::string> root_id, relative_path, language;
  std::int64_t start_line = 0, end_line = 0;
  std::string content;
  std::optional<double> mtime;
  std::int64_t embed_dim = 0;
  std::string embedding;
};
struct FileRows {
  std::string path, root_id, relative_path;
  std::int64_t mtime_ns = 0, size_bytes = 0;
  std::string content_hash, chunk_hash;
  std::int64_t chunk_count = 0;
  std::string last_status, policy_version, policy_fingerprint;
  std::int64_t updated_at = 0;
  std::vector<ChunkRow> chunks;
};
struct IdentityRow {
  std::string json, key;
  std::int64_t dimension = 0, updated_at = 0;
};
struct StoredRows {
  std::optional<IdentityRow> identity;
  std::vector<FileRows> files;  // in the order of their manifest rows' insertion
  std::size_t chunks = 0;
};

// A statement of SQLite's C interface, finalized at the end of its scope.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error("prepare failed: " + std::string(sqlite3_errmsg(db)));
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // The next row; false at the end.
  bool row() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error("step failed: " + std::string(sqlite3_errmsg(db_)));
    return false;
  }
  // Runs a statement that returns no rows, then resets it for its next use.
  void run() {
    if (row()) throw std::runtime_error("unexpected row");
    sqlite3_reset(stmt_);
  }
  // Bound without a copy: the text must outlive the statement's next step.
  void bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void bind(int i, const std::optional<std::string>& text) {
    if (text) {
      bind(i, std::string_view(*text));
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  void bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  void bind(int i, const std::optional<double>& value) {
    if (value) {
      sqlite3_bind_double(stmt_, i, *value);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  void bind_blob(int i, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }

  std::string text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  std::optional<std::string> optional_text(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return text(i);
  }
  std::int64_t int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::optional<double> optional_double(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt_, i);
  }
  std::string blob(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

StoredRows read_rows(const fs::path& db_path, const std::string& ws) {
  sqlite::OpenOptions o;
  o.read_only = true;
  auto opened = sqlite::Connection::open(db_path.string(), o);
  if (!opened) throw std::runtime_error("cannot open the run's rag.db: " + opened.error().message);
  sqlite3* db = opened->handle();
  StoredRows rows;
  {
    Stmt s(db,
           "SELECT identity_json, identity_key, dimension, updated_at FROM rag_embedding_identity "
           "WHERE workspace_id = ?1");
    s.bind(1, std::string_view(ws));
    if (s.row()) rows.identity = IdentityRow{s.text(0), s.text(1), s.int64(2), s.int64(3)};
  }
  std::unordered_map<std::string, std::size_t> by_path;
  {
    Stmt s(db,
           "SELECT path, root_id, relative_path, mtime_ns, size_bytes, content_hash, chunk_hash, chunk_count, "
           "last_status, policy_version, policy_fingerprint, updated_at FROM rag_index_manifest "
           "WHERE workspace_id = ?1 ORDER BY rowid");
    s.bind(1, std::string_view(ws));
    while (s.row()) {
      FileRows f;
      f.path = s.text(0);
      f.root_id = s.text(1);
      f.relative_path = s.text(2);
      f.mtime_ns = s.int64(3);
      f.size_bytes = s.int64(4);
      f.content_hash = s.text(5);
      f.chunk_hash = s.text(6);
      f.chunk_count = s.int64(7);
      f.last_status = s.text(8);
      f.policy_version = s.text(9);
      f.policy_fingerprint = s.text(10);
      f.updated_at = s.int64(11);
      by_path.emplace(f.path, rows.files.size());
      rows.files.push_back(std::move(f));
    }
  }
  {
    Stmt s(db,
           "SELECT path, root_id, relative_path, language, start_line, end_line, content, mtime, embed_dim, embedding "
           "FROM rag_chunks WHERE workspace_id = ?1 ORDER BY id");
    s.bind(1, std::string_view(ws));
    while (s.row()) {
      ChunkRow c;
      c.path = s.text(0);
      c.root_id = s.optional_text(1);
      c.relative_path = s.optional_text(2);
      c.language = s.optional_text(3);
      c.start_line = s.int64(4);
      c.end_line = s.int64(5);
      c.content = s.text(6);
      c.mtime = s.optional_double(7);
      c.embed_dim = s.int64(8);
      c.embedding = s.blob(9);
      auto it = by_path.find(c.path);
      if (it == by_path.end()) throw std::runtime_error("a chunk without a manifest row: " + c.path);
      rows.files[it->second].chunks.push_back(std::move(c));
      ++rows.chunks;
    }
  }
  return rows;
}

// Writes `rows` bare into a new rag.db at `path` (schema made by the product's pool), one transaction
// per file: seconds of the writes alone.
double write_bare(const StoredRows& rows, std::string_view ws, const fs::path& path) {
  {
    rag_store::RagOptions o;
    o.path = path;
    rag_store::RagPool pool(o);
    if (auto made = pool.checkout(); !made) throw std::runtime_error("cannot make the floor's rag.db: " + made.error());
  }
  auto opened = sqlite::Connection::open(path.string(), sqlite::OpenOptions{});
  if (!opened) throw std::runtime_error("cannot open the floor's rag.db: " + opened.error().message);
  if (auto configured = rag_store::configure_connection(*opened); !configured) {
    throw std::runtime_error("cannot configure the floor's connection: " + configured.error().message);
  }
  sqlite::Connection conn = std::move(opened).value();
  sqlite3* db = conn.handle();
  Stmt begin(db, "BEGIN IMMEDIATE");
  Stmt commit(db, "COMMIT");
  Stmt identity(db,
                "INSERT INTO rag_embedding_identity (workspace_id, identity_json, identity_key, dimension, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5)");
  Stmt chunk(db,
             "INSERT INTO rag_chunks (workspace_id, path, root_id, relative_path, language, start_line, end_line, "
             "content, mtime, embed_dim, embedding) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
  Stmt manifest(db,
                "INSERT INTO rag_index_manifest (workspace_id, path, root_id, relative_path, mtime_ns, size_bytes, "
                "content_hash, chunk_hash, chunk_count, last_status, policy_version, policy_fingerprint, updated_at) "
                "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
  const auto began = Clock::now();
  bool first = true;
  for (const FileRows& f : rows.files) {
    begin.run();
    if (first && rows.identity) {
      identity.bind(1, ws);
      identity.bind(2, std::string_view(rows.identity->json));
      identity.bind(3, std::string_view(rows.identity->key));
      identity.bind(4, rows.identity->dimension);
      identity.bind(5, rows.identity->updated_at);
      identity.run();
    }
    first = false;
    for (const ChunkRow& c : f.chunks) {
      chunk.bind(1, ws);
      chunk.bind(2, std::string_view(c.path));
      chunk.bind(3, c.root_id);
      chunk.bind(4, c.relative_path);
      chunk.bind(5, c.language);
      chunk.bind(6, c.start_line);
      chunk.bind(7, c.end_line);
      chunk.bind(8, std::string_view(c.content));
      chunk.bind(9, c.mtime);
      chunk.bind(10, c.embed_dim);
      chunk.bind_blob(11, c.embedding);
      chunk.run();
    }
    manifest.bind(1, ws);
    manifest.bind(2, std::string_view(f.path));
    manifest.bind(3, std::string_view(f.root_id));
    manifest.bind(4, std::string_view(f.relative_path));
    manifest.bind(5, f.mtime_ns);
    manifest.bind(6, f.size_bytes);
    manifest.bind(7, std::string_view(f.content_hash));
    manifest.bind(8, std::string_view(f.chunk_hash));
    manifest.bind(9, f.chunk_count);
    manifest.bind(10, std::string_view(f.last_status));
    manifest.bind(11, std::string_view(f.policy_version));
    manifest.bind(12, std::string_view(f.policy_fingerprint));
    manifest.bind(13, f.updated_at);
    manifest.run();
    commit.run();
  }
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// `cat` of every file piped into `sha256sum` (the names handed over by xargs): seconds.
double cat_into_sha256sum(const std::vector<fs::path>& files) {
  const fs::path list = scratch().path() / "files.list";
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& f : files) out << f.string() << '\0';
  }
  const std::string command = "xargs -0 cat -- < '" + list.string() + "' | sha256sum > /dev/null";
  const auto began = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_FullRunOverFloor(benchmark::State& state) {
  const auto concurrency = static_cast<std::uint64_t>(state.range(0));
  RunResult last;
  double floor_seconds = 0;
  std::size_t floor_files = 0;
  std::size_t floor_chunks = 0;
  for (auto _ : state) {
    indexed_backend().reset();  // its HOME goes before the next one's is made
    indexed_backend() = std::make_unique<OwnBackend>();
    OwnBackend& b = *indexed_backend();
    last = run_index_on(b.backend, b.client, b.workspace_id, concurrency);
    b.indexed_at = concurrency;
    const StoredRows rows = read_rows(b.backend.services().stores.rag_db().options().path, b.workspace_id);
    test_support::TempDir floor_dir;
    floor_seconds = write_bare(rows, b.workspace_id, floor_dir.path() / "rag.db");
    floor_files = rows.files.size();
    floor_chunks = rows.chunks;
    state.SetIterationTime(last.seconds);
  }
  state.counters["files"] = static_cast<double>(last.end.total_files);
  state.counters["chunks"] = static_cast<double>(last.end.chunks);
  state.counters["floor_files"] = static_cast<double>(floor_files);
  state.counters["floor_chunks"] = static_cast<double>(floor_chunks);
  state.counters["run_s"] = last.seconds;
  state.counters["floor_s"] = floor_seconds;
  state.counters["ratio"] = last.seconds / floor_seconds;
}
// 4 first, so that the re-run below finds the tree indexed at 1.
BENCHMARK(BM_FullRunOverFloor)->Arg(4)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UnchangedRerunOverHash(benchmark::State& state) {
  if (!indexed_backend()) indexed_backend() = std::make_unique<OwnBackend>();
  OwnBackend& b = *indexed_backend();
  if (b.indexed_at != 1) {
    // Not indexed, or at another max_concurrency (a policy change, which makes every file a changed one).
    run_index_on(b.backend, b.client, b.workspace_id, 1);
    b.indexed_at = 1;
  }
  const auto files = indexable_files(tree_copy().root);
  RunResult last;
  std::size_t calls = 0;
  double hash_seconds = 0;
  double cat_seconds = 0;
  for (auto _ : state) {
    const std::size_t before = embed_calls();
    last = run_index_on(b.backend, b.client, b.workspace_id, 1);
    calls = embed_calls() - before;
    cat_seconds = cat_into_sha256sum(files);
    hash_seconds = read_and_hash(files);
    state.SetIterationTime(last.seconds);
  }
  state.counters["files"] = static_cast<double>(last.end.processed_files);
  state.counters["hashed_files"] = static_cast<double>(files.size());
  state.counters["changed"] = static_cast<double>(last.end.changed_files);
  state.counters["engine_calls"] = static_cast<double>(calls);
  state.counters["rerun_s"] = last.seconds;
  state.counters["cat_sha256sum_s"] = cat_seconds;
  state.counters["ratio"] = last.seconds / cat_seconds;
  state.counters["hash_s"] = hash_seconds;
  state.counters["ratio_in_process"] = last.seconds / hash_seconds;
}
BENCHMARK(BM_UnchangedRerunOverHash)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// The tree: the first argument when it is not an option, else CORVANTI_BENCH_TREE; the other arguments
// are the benchmark library's.
int main(int argc, char** argv) {
  logging::install();  // before the first backend's start-up, whose lines SPDLOG_LEVEL filters too
  if (argc > 1 && argv[1][0] != '-') {
    tree() = argv[1];
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    argv[--argc] = nullptr;
  } else if (const char* named = std::getenv("CORVANTI_BENCH_TREE"); named && *named) {
    tree() = named;
  }
  if (!fs::is_directory(tree())) {
    std::fprintf(stderr, "not a folder: %s\n", tree().c_str());
    return 2;
  }
  benchmark::AddCustomContext("tree", tree().string());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The last own backend's HOME and the copy of the tree, which would outlive the process.
  indexed_backend().reset();
  std::error_code ignored;
  fs::remove_all(scratch().path(), ignored);
  return 0;
}
