// Index runs through the in-process backend (rag.db under a temporary HOME), the engine stand-in
// answering embeddings at once.
//
//   BM_BoostFullIndex/1, /4   a copy of the Boost headers (/usr/include/boost) indexed through
//                             POST /rag/index/start until "ready" (max_concurrency 1 or 4), into an
//                             empty rag.db: seconds, files, chunks, files/s; beside it "hash_s", reading
//                             and SHA-256 hashing the same files in this process, one after the other,
//                             and "ratio" = run / hash (target <= 3); "peak_rss_mb" the peak of this
//                             process's resident memory during the run
//   BM_BoostUnchangedRerun    the same tree again at max_concurrency 1, nothing changed: files/s
//                             (target >= 1,000) and "engine_calls" (target 0)
//   BM_ChangedSmallFiles      2,000 files of 1 to 3 chunks, every one rewritten before each run:
//                             files/s (target >= 100)
//
// The machine's load never pauses these runs (the batch embedding service's busy test is off).
//
// Run the release build with SPDLOG_LEVEL=off: build/release/bench/bench_rag_index (with
// CORVANTI_BENCH_TREE=<folder>, that tree instead of the Boost headers).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "backend_support.hpp"
#include "common/sha256.hpp"
#include "embeddings/embed_service.hpp"
#include "process_memory.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/index_registry.hpp"
#include "support/history_client.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::json_quote;

// CORVANTI_BENCH_TREE names another tree to copy (a smaller one for quick comparisons).
const fs::path kBoost = [] {
  const char* tree = std::getenv("CORVANTI_BENCH_TREE");
  return fs::path(tree && *tree ? tree : "/usr/include/boost");
}();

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

// The copy of the Boost headers, made once.
const Workspace& boost_copy() {
  static Workspace* w = [] {
    const fs::path to = scratch().path() / "boost";
    fs::copy(kBoost, to, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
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

// One run through POST /rag/index/start, until its terminal snapshot.
RunResult run_index(const Workspace& w, std::uint64_t max_concurrency, const std::string& extra = {}) {
  auto client = api();
  client.set_workspace(w.id);
  const std::string body = "{\"workspace_id\":" + json_quote(w.id) + ",\"excludes\":[],\"policy_version\":\"bench\"," +
                           "\"max_concurrency\":" + std::to_string(max_concurrency) + extra + "}";
  auto& jobs = bench_support::servers().backend.services().stores.index_jobs();
  const auto began = Clock::now();
  auto r = client.post("/rag/index/start", body);
  if (r.status != 200) throw std::runtime_error("start failed: " + r.body);
  RunResult out;
  for (;;) {
    auto job = jobs.find(w.id);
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
  const Workspace& w = boost_copy();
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
  const Workspace& w = boost_copy();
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

}  // namespace
