// Workspace memory and code-graph snapshots at their bounds, served by the in-process backend (rag.db
// under a temporary HOME) over kept-alive HTTP/1.1 connections.
//
//   BM_GraphPersistHttp   POST /code-graph/persist of a maximal graph (50,000 nodes, 100,000 edges,
//                         3,000 distinct relative file paths, so 2,000 containment checks)
//   BM_GraphPersistStore  graph_store::persist_snapshot of the same graph: the time RAG_WRITE_LOCK is
//                         held (taken first, released last), and the peak of resident memory above
//                         the level before the call, against the stored document's size
//   BM_GraphLoad          GET /code-graph/load of that snapshot
//   BM_GraphStats         GET /code-graph/stats of that snapshot
//   BM_GraphLoadStore, BM_GraphStatsStore  the store's share of those two
//   BM_UpsertFullScope    POST /memory/upsert of 200 candidates that refresh a scope of 200 items
//                         (200 look-ups and updates, then the prune)
//   BM_List200            GET /memory/items of a scope of 200 items
//   BM_UpsertsWhileIndexing  20 clients upserting at once while a writer stores chunks under the same
//                         write lock; GET /health is timed meanwhile: "failures" must be 0
//
// Each reports "p50_ms", "p95_ms" and "max_ms" (the health probe "health_p99_ms"). Targets: persist
// < 1 s end to end with the lock held < 0.5 s and peak extra RSS < 6x the payload; load < 0.6 s;
// stats < 0.4 s; upsert of 200 into a full scope p95 < 30 ms; list of 200 p95 < 5 ms; health p99
// < 50 ms during the concurrent writes. Run a release build with SPDLOG_LEVEL=off.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "backend_support.hpp"
#include "memory/graph_store.hpp"
#include "process_memory.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag/rag_store_writes.hpp"
#include "support/backend.hpp"
#include "support/history_client.hpp"
#include "support/http_client.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::json_quote;
using test_support::query_escape;

using bench_support::read_rss;
using bench_support::Rss;

// The peak of the resident set above its level at construction (VmHWM is started again there).
struct PeakMeter {
  Rss before;
  PeakMeter() {
    bench_support::reset_peak_rss();
    before = read_rss();
  }
  double extra_bytes() const {
    const Rss after = read_rss();
    return static_cast<double>(after.peak > before.current ? after.peak - before.current : 0);
  }
};

std::string persist_body(const std::string& workspace, const std::string& project) {
  std::string nodes, edges;
  for (int i = 0; i < 50000; ++i) {
    if (i) nodes += ',';
    nodes += "{\"id\":\"n" + std::to_string(i) + "\",\"node_type\":\"function\",\"name\":\"symbol_" + std::to_string(i) +
             "\",\"file_path\":\"src/module_" + std::to_string(i % 3000) + "/file.rs\",\"start_line\":" + std::to_string(i) +
             ",\"end_line\":" + std::to_string(i + 20) + ",\"language\":\"rust\"}";
  }
  for (int i = 0; i < 100000; ++i) {
    if (i) edges += ',';
    edges += "{\"from_node\":\"n" + std::to_string(i % 50000) + "\",\"to_node\":\"n" +
             std::to_string((i * 7919 + 13) % 50000) + "\",\"edge_type\":\"calls\"}";
  }
  return "{\"workspace_id\":" + json_quote(workspace) + ",\"graph\":{\"nodes\":[" + nodes + "],\"edges\":[" + edges +
         "],\"project_path\":" + json_quote(project) + ",\"built_at\":1700000000000,\"file_count\":3000,\"symbol_count\":50000}}";
}

struct World {
  test_support::TestBackend backend{bench_support::unlimited()};
  test_support::TempDir dir;
  std::string project, workspace, graph_body;

  World() {
    fs::create_directories(dir.path() / "ws" / "project");
    const std::string root = fs::canonical(dir.path() / "ws").string();
    project = root + "/project";
    test_support::HistoryClient api(backend.port(), backend.token());
    workspace = api.register_workspace({root});
    graph_body = persist_body(workspace, project);
    // A full scope: 200 items.
    std::string items;
    for (int i = 0; i < 200; ++i) items += (i ? "," : "") + candidate("key-" + std::to_string(i));
    Http1Connection c(backend.port());
    (void)c.request("POST", "/memory/upsert", headers(), upsert_body("[" + items + "]"));
  }

  HeaderList headers() const {
    return {{"x-corvanti-token", backend.token()}, {"content-type", "application/json"}, {"x-corvanti-workspace", workspace},
            {"x-corvanti-client", "bench"}};
  }
  static std::string candidate(const std::string& key) {
    return "{\"kind\":\"fact\",\"key\":" + json_quote(key) + ",\"value\":\"a remembered fact of about sixty bytes of text here\"}";
  }
  std::string upsert_body(const std::string& items) const {
    return "{\"workspace_id\":" + json_quote(workspace) + ",\"items\":" + items + "}";
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

struct Samples {
  std::vector<double> ms;
  void add(Clock::time_point start) { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count()); }
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * q))];
  }
  void report(benchmark::State& state) {
    if (ms.empty()) return;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
    state.counters["max_ms"] = ms.back();
  }
};

// Runs one request per iteration and checks its status.
void http_loop(benchmark::State& state, const std::string& method, const std::string& target, const std::string& body) {
  World& w = world();
  Http1Connection c(w.backend.port());
  Samples s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = c.request(method, target, w.headers(), body, std::chrono::seconds(120));
    s.add(start);
    if (!r || r->status != 200) {
      state.SkipWithError((target + " failed: " + (r ? r->body.substr(0, 200) : std::string("no reply"))).c_str());
      break;
    }
    bytes = r->body.size();
  }
  s.report(state);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_GraphPersistHttp(benchmark::State& state) {
  World& w = world();
  Http1Connection c(w.backend.port());
  // The whole request, built before the measurement so that the client's copy is not counted.
  std::string raw = "POST /code-graph/persist HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " +
                    std::to_string(w.graph_body.size()) + "\r\n";
  for (const auto& [name, value] : w.headers()) raw += name + ": " + value + "\r\n";
  raw += "\r\n" + w.graph_body;
  Samples s;
  double worst_extra = 0;
  for (auto _ : state) {
    const PeakMeter meter;
    const auto start = Clock::now();
    auto r = c.send(raw) ? c.read_response(std::chrono::seconds(120)) : std::nullopt;
    s.add(start);
    // The backend runs in this process: the peak covers its body buffer, the decoded graph, the
    // document and the database's share.
    worst_extra = std::max(worst_extra, meter.extra_bytes());
    if (!r || r->status != 200) {
      state.SkipWithError("persist failed");
      break;
    }
  }
  s.report(state);
  state.counters["request_mb"] = static_cast<double>(w.graph_body.size()) / 1e6;
  state.counters["peak_extra_rss_mb"] = worst_extra / 1e6;
}
BENCHMARK(BM_GraphPersistHttp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphPersistStore(benchmark::State& state) {
  World& w = world();
  auto body = wire_types::decode_json<wire_types::PersistBody>(w.graph_body);
  if (!body) {
    state.SkipWithError("the graph does not decode");
    return;
  }
  graph_store::GraphStore& store = w.backend.services().stores.graph();
  const std::size_t payload = graph_store::serialize_graph(body->graph).size();
  Samples s;
  double worst_extra = 0;
  for (auto _ : state) {
    const PeakMeter meter;
    const auto start = Clock::now();
    auto done = store.persist_snapshot(body->workspace_id, body->graph);
    s.add(start);
    worst_extra = std::max(worst_extra, meter.extra_bytes());
    if (!done) state.SkipWithError(done.error().c_str());
  }
  s.report(state);
  state.counters["payload_mb"] = static_cast<double>(payload) / 1e6;
  state.counters["peak_extra_rss_mb"] = worst_extra / 1e6;
  state.counters["rss_per_payload"] = worst_extra / static_cast<double>(payload);
}
BENCHMARK(BM_GraphPersistStore)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphLoad(benchmark::State& state) {
  http_loop(state, "GET", "/code-graph/load?workspace_id=" + query_escape(world().workspace), "");
}
BENCHMARK(BM_GraphLoad)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphStats(benchmark::State& state) {
  http_loop(state, "GET", "/code-graph/stats?workspace_id=" + query_escape(world().workspace), "");
}
BENCHMARK(BM_GraphStats)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's share of the two readers (the rest is HTTP and the reply's writing).
void store_loop(benchmark::State& state, bool summary) {
  World& w = world();
  graph_store::GraphStore& store = w.backend.services().stores.graph();
  Samples s;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = summary ? store.snapshot_stats(w.workspace).ok() : store.load_snapshot(w.workspace).ok();
    s.add(start);
    if (!ok) state.SkipWithError("store call failed");
  }
  s.report(state);
}
void BM_GraphLoadStore(benchmark::State& state) { store_loop(state, false); }
BENCHMARK(BM_GraphLoadStore)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GraphStatsStore(benchmark::State& state) { store_loop(state, true); }
BENCHMARK(BM_GraphStatsStore)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load reply's writing alone: the graph as a JSON value (keys in byte order), then its text.
void BM_GraphReplyWrite(benchmark::State& state) {
  auto body = wire_types::decode_json<wire_types::PersistBody>(world().graph_body);
  Samples s;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto value = wire_types::to_json_value(body->graph);
    auto text = wire_types::to_compact(*value);
    s.add(start);
    benchmark::DoNotOptimize(text);
  }
  s.report(state);
}
BENCHMARK(BM_GraphReplyWrite)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertFullScope(benchmark::State& state) {
  World& w = world();
  std::string items;
  for (int i = 0; i < 200; ++i) items += (i ? "," : "") + World::candidate("key-" + std::to_string(i));
  http_loop(state, "POST", "/memory/upsert", w.upsert_body("[" + items + "]"));
}
BENCHMARK(BM_UpsertFullScope)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List200(benchmark::State& state) {
  http_loop(state, "GET", "/memory/items?workspace_id=" + query_escape(world().workspace), "");
}
BENCHMARK(BM_List200)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Chunks of one file of an index run, with an 8-dimensional identity.
struct ChunkWriter {
  wire_types::EmbedIdentityIn identity;
  rag_store::ManifestEntryIn entry;
  std::vector<rag_store::RagChunkIn> chunks;
  explicit ChunkWriter(const std::string& path) {
    identity.provider = "ollama";
    identity.family = "unknown";
    identity.model = "embedder";
    identity.tag = "latest";
    identity.dimension = 8;
    identity.chunking_strategy = "backend-line-v1";
    identity.chunk_size = 8192;
    identity.overlap = 256;
    identity.schema_version = "1";
    identity.pipeline_version = "backend-rag-index-v1";
    identity.identity_key = "bench";
    entry.path = entry.relative_path = path;
    entry.root_id = "root";
    entry.content_hash = std::string(64, 'a');
    entry.chunk_hash = std::string(64, 'b');
    entry.last_status = "indexed";
    entry.policy_version = "p1";
    entry.policy_fingerprint = std::string(64, 'c');
    entry.size_bytes = 7500;
    for (int k = 0; k < 10; ++k) {
      rag_store::RagChunkIn c;
      c.path = path;
      c.content = "fn chunk_" + std::to_string(k) + "() { " + std::string(700, 'x') + " }";
      c.embedding = std::vector<float>(8, 0.25f * static_cast<float>(k + 1));
      c.start_line = k * 30 + 1;
      c.end_line = k * 30 + 30;
      chunks.push_back(std::move(c));
    }
  }
};

void BM_UpsertsWhileIndexing(benchmark::State& state) {
  World& w = world();
  constexpr int kClients = 20;
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  std::mutex mutex;
  Samples upserts, health;
  std::size_t chunk_files = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread indexer([&] {
      for (int file = 0; !done; ++file) {
        ChunkWriter writer("/bench/src/file_" + std::to_string(file) + ".rs");
        auto written = rag_store::upsert_file_chunks(w.backend.services().stores.rag_db(), w.workspace, writer.entry,
                                                     writer.chunks, writer.identity);
        if (!written) ++failures;
        ++chunk_files;
      }
    });
    std::thread prober([&] {
      Http1Connection c(w.backend.port());
      while (!done) {
        const auto start = Clock::now();
        auto r = c.request("GET", "/health", w.headers());
        {
          std::lock_guard lock(mutex);
          health.add(start);
        }
        if (!r || r->status != 200) ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a probe's pace, not a wait for state
      }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        Http1Connection c(w.backend.port());
        std::vector<double> mine;
        for (int n = 0; n < kEach; ++n) {
          const std::string items = "[" + World::candidate("key-" + std::to_string((t * kEach + n) % 200)) + "," +
                                    World::candidate("client-" + std::to_string(t)) + "]";
          const auto start = Clock::now();
          auto r = c.request("POST", "/memory/upsert", w.headers(), w.upsert_body(items), std::chrono::seconds(120));
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          if (!r || r->status != 200) ++failures;
        }
        std::lock_guard lock(mutex);
        upserts.ms.insert(upserts.ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& c : clients) c.join();
    done = true;
    indexer.join();
    prober.join();
  }
  upserts.report(state);
  state.counters["failures"] = failures.load();
  state.counters["chunk_files_written"] = static_cast<double>(chunk_files);
  state.counters["health_probes"] = static_cast<double>(health.ms.size());
  state.counters["health_p99_ms"] = health.at(0.99);
}
BENCHMARK(BM_UpsertsWhileIndexing)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
