// The retrieval routes served by the in-process backend (rag.db under a temporary HOME, seeded through
// the store with chunks of 768 values), the engine stand-in answering embeddings at once.
//
//   BM_Search/10, /100         POST /rag/search of a selective term in a workspace of 10,000 and of
//                              100,000 chunks, over one kept-alive HTTP/1.1 connection, p50/p99:
//                              "hit_*" the same query again (the vector from the cache, no engine call),
//                              "miss_*" a new query each time (one /api/embed call to the stand-in);
//                              beside "store_*", rag_store::hybrid_search called directly with the same
//                              vector and text; "added_p50_ms" = hit_p50 - store_p50 (target < 1 ms);
//                              "http_p50_ms" the exchange alone (POST /rag/upsert, which answers 410)
//   BM_QueryKey100KB           the query key of a 100 KB query (target < 0.3 ms)
//   BM_StatusStep50            50 concurrent store steps of what the index status route reads (counts
//                              and identity of a workspace of 100,000 chunks) through run_store_job
//                              and its two permits, p50/p99 (target p99 < 25 ms)
//   BM_StatusReadsDirect       index_stats and get_embedding_identity of that workspace, called directly
//   BM_ReadPolls50             50 concurrent clients polling GET /rag/mtime on that workspace, p50/p99
//   BM_StatusPolls50           50 concurrent clients polling GET /rag/index/status on that workspace,
//                              p50/p99 (target p99 < 25 ms)
//   BM_Backup20k               POST /rag/backup of 20,000 chunks, the reply read and discarded: seconds,
//                              file size, and the peak of resident memory above the level before
//                              (target < 15 s, peak <= file size + 32 MB)
//   BM_Restore64MiB            POST /rag/restore of a backup just under 64 MiB (target < 5 s)
//
// Run the release build with SPDLOG_LEVEL=off: build/release/bench/bench_rag_routes.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "backend_support.hpp"
#include "process_memory.hpp"
#include "rag/rag_store_records.hpp"
#include "stream_support.hpp"
#include "rag/rag_store.hpp"
#include "routes/rag_cache.hpp"
#include "routes/rag_frame.hpp"
#include "support/history_client.hpp"
#include "support/http_client.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::json_quote;

constexpr int kDimension = 768;
constexpr int kChunksPerFile = 10;

// The stored identity: the embedding model that the engine stand-in holds installed.
wire_types::EmbedIdentityIn identity() {
  auto i = rag_test::identity(kDimension, "bench");
  i.model = "nomic-embed-text";
  return i;
}

std::vector<float> random_vector(std::mt19937& random) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kDimension);
  for (float& x : v) x = d(random);
  return v;
}

// `files` files of ten chunks of about 750 bytes each, in workspace `ws` of `db`.
void fill(rag_store::RagPool& db, const std::string& ws, int files) {
  std::mt19937 random(static_cast<unsigned>(files));
  const auto id = identity();
  for (int f = 0; f < files; ++f) {
    const std::string path = "/bench/src/module" + std::to_string(f / 100) + "/file" + std::to_string(f) + ".rs";
    rag_store::ManifestEntryIn e = rag_test::entry(path, "root");
    e.mtime = 1'700'000'000.0 + f;
    std::vector<rag_store::RagChunkIn> chunks;
    for (int k = 0; k < kChunksPerFile; ++k) {
      rag_store::RagChunkIn c;
      c.path = path;
      c.content = "common sel" + std::to_string(f) + " fn chunk_" + std::to_string(k) + "() {\n";
      while (c.content.size() < 750) c.content += "let value_" + std::to_string(random() % 5000) + " = compute(x); ";
      c.embedding = random_vector(random);
      c.root_id = "root";
      c.relative_path = path;
      c.language = "rust";
      c.start_line = k * 30 + 1;
      c.end_line = k * 30 + 30;
      chunks.push_back(std::move(c));
    }
    if (!rag_store::upsert_file_chunks(db, ws, e, chunks, id)) std::abort();
  }
}

struct World {
  std::shared_ptr<routes::rag::RagRouteState> state = std::make_shared<routes::rag::RagRouteState>();
  test_support::EngineStandin engine;
  std::unique_ptr<test_support::TestBackend> backend;
  test_support::TempDir dir;
  std::map<std::string, std::string> workspaces;  // by name: the id

  World() {
    logging::install();
    auto options = bench_support::unlimited();
    options.rag_state = state;
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
    ollama::client::set_ollama_url(engine.base_url(), ollama::client::EndpointSource::configured());
    engine.set_embedding_dimensions(kDimension);
  }

  // The id of the workspace `name`, registered and filled with `files` files on first use (so that
  // rag.db holds only what the benchmarks so far have asked for).
  const std::string& workspace(const std::string& name, int files) {
    auto it = workspaces.find(name);
    if (it != workspaces.end()) return it->second;
    fs::create_directories(dir.path() / name);
    test_support::HistoryClient api(backend->port(), backend->token());
    std::string id = api.register_workspace({fs::canonical(dir.path() / name).string()});
    if (id.empty()) std::abort();
    fill(db(), id, files);
    return workspaces.emplace(name, std::move(id)).first->second;
  }
  rag_store::RagPool& db() { return backend->services().stores.rag_db(); }
  const std::string& small() { return workspace("small", 1000); }
  const std::string& large() { return workspace("large", 10000); }

  HeaderList headers(const std::string& ws, const std::string& client = "bench") const {
    return {backend->token_header(), {"content-type", "application/json"}, {"x-corvanti-workspace", ws},
            {"x-corvanti-client", client}, {"x-corvanti-confirm", "1"}};
  }
};

World& world() {
  // Destroyed at exit, which removes its temporary folders (rag.db grows to about 1 GB).
  static World w;
  return w;
}

// Milliseconds since `start`.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

using bench_support::percentile;

constexpr int kSearches = 500;

void BM_Search(benchmark::State& state) {
  World& w = world();
  const std::string ws = state.range(0) == 10 ? w.small() : w.large();
  for (auto _ : state) {
    Http1Connection c(w.backend->port());
    auto search = [&](const std::string& query) {
      const std::string body = "{\"workspace_id\":" + json_quote(ws) + ",\"query\":" + json_quote(query) + "}";
      auto r = c.request("POST", "/rag/search", w.headers(ws), body);
      if (!r || r->status != 200) std::abort();
    };
    std::vector<double> hit, miss, store, http;
    // The HTTP exchange and the layers alone: the retired upsert, which decodes its body and answers.
    for (int i = 0; i < kSearches; ++i) {
      const auto start = Clock::now();
      auto r = c.request("POST", "/rag/upsert", w.headers(ws), "{\"workspace_id\":\"x\"}");
      if (!r || r->status != 410) std::abort();
      http.push_back(ms_since(start));
    }
    search("sel42");
    std::vector<float> vector;
    for (double x : test_support::standin_embedding("sel42", kDimension)) vector.push_back(static_cast<float>(x));
    // Interleaved, so that the three see the same conditions of the machine.
    for (int i = 0; i < kSearches; ++i) {
      auto start = Clock::now();
      search("sel42");
      hit.push_back(ms_since(start));
      start = Clock::now();
      auto hits = rag_store::hybrid_search(w.db(), ws, vector, "sel42", 8, std::nullopt);
      store.push_back(ms_since(start));
      if (!hits || hits->empty()) std::abort();
      start = Clock::now();
      search("sel" + std::to_string(i * 7));
      miss.push_back(ms_since(start));
    }
    state.counters["hit_p50_ms"] = percentile(hit, 0.5);
    state.counters["hit_p99_ms"] = percentile(hit, 0.99);
    state.counters["miss_p50_ms"] = percentile(miss, 0.5);
    state.counters["miss_p99_ms"] = percentile(miss, 0.99);
    state.counters["store_p50_ms"] = percentile(store, 0.5);
    state.counters["store_p99_ms"] = percentile(store, 0.99);
    state.counters["added_p50_ms"] = percentile(hit, 0.5) - percentile(store, 0.5);
    state.counters["http_p50_ms"] = percentile(http, 0.5);
    state.counters["chunks"] = state.range(0) * 1000;
  }
}
BENCHMARK(BM_Search)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QueryKey100KB(benchmark::State& state) {
  const std::string query(100'000, 'q');
  const std::string identity = std::string("key\0" "768\0", 8) + std::string(400, 'j');
  for (auto _ : state) {
    benchmark::DoNotOptimize(routes::rag::query_key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                                    query, "nomic-embed-text", identity, "http://127.0.0.1:11434"));
  }
}
BENCHMARK(BM_QueryKey100KB)->Unit(benchmark::kMicrosecond);

constexpr int kPollers = 50;
constexpr int kRounds = 20;

void BM_StatusStep50(benchmark::State& state) {
  World& w = world();
  const std::string ws = w.large();
  for (auto _ : state) {
    asio::io_context io(4);
    std::vector<double> ms(kPollers * kRounds);
    for (int p = 0; p < kPollers; ++p) {
      asio::co_spawn(
          io,
          [&, p]() -> asio::awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
              const auto start = Clock::now();
              auto job = [&db = w.db(), ws]() -> rag_store::Outcome<int> {
                auto stats = rag_store::index_stats(db, ws);
                if (!stats) return corvanti::err(stats.error());
                auto identity = rag_store::get_embedding_identity(db, ws);
                if (!identity) return corvanti::err(identity.error());
                return static_cast<int>(stats->chunk_count);
              };
              auto result = co_await routes::rag::run_store_job(*w.state, std::move(job));
              if (!result || *result != 100000) std::abort();
              ms[p * kRounds + r] = ms_since(start);
            }
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
  }
}
BENCHMARK(BM_StatusStep50)->Iterations(1)->Unit(benchmark::kMillisecond);

// The store reads of that step, called directly one after the other.
void BM_StatusReadsDirect(benchmark::State& state) {
  World& w = world();
  const std::string ws = w.large();
  for (auto _ : state) {
    std::vector<double> stats_ms, identity_ms;
    for (int i = 0; i < 100; ++i) {
      auto start = Clock::now();
      if (!rag_store::index_stats(w.db(), ws)) std::abort();
      stats_ms.push_back(ms_since(start));
      start = Clock::now();
      if (!rag_store::get_embedding_identity(w.db(), ws)) std::abort();
      identity_ms.push_back(ms_since(start));
    }
    state.counters["index_stats_p50_ms"] = percentile(stats_ms, 0.5);
    state.counters["identity_p50_ms"] = percentile(identity_ms, 0.5);
  }
}
BENCHMARK(BM_StatusReadsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadPolls50(benchmark::State& state) {
  World& w = world();
  const std::string ws = w.large();
  for (auto _ : state) {
    std::vector<double> ms(kPollers * kRounds);
    std::vector<std::thread> clients;
    for (int p = 0; p < kPollers; ++p) {
      clients.emplace_back([&, p] {
        Http1Connection c(w.backend->port());
        const std::string target = "/rag/mtime?workspace_id=" + ws + "&path=/bench/src/module5/file" + std::to_string(p) + ".rs";
        for (int r = 0; r < kRounds; ++r) {
          const auto start = Clock::now();
          auto reply = c.request("GET", target, w.headers(ws, "poller-" + std::to_string(p)));
          if (!reply || reply->status != 200) std::abort();
          ms[p * kRounds + r] = ms_since(start);
        }
      });
    }
    for (auto& t : clients) t.join();
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
  }
}
BENCHMARK(BM_ReadPolls50)->Iterations(1)->Unit(benchmark::kMillisecond);

// The status route itself: 50 concurrent clients polling GET /rag/index/status on that workspace.
void BM_StatusPolls50(benchmark::State& state) {
  World& w = world();
  const std::string ws = w.large();
  for (auto _ : state) {
    std::vector<double> ms(kPollers * kRounds);
    std::vector<std::thread> clients;
    for (int p = 0; p < kPollers; ++p) {
      clients.emplace_back([&, p] {
        Http1Connection c(w.backend->port());
        const std::string target = "/rag/index/status?workspace_id=" + ws;
        for (int r = 0; r < kRounds; ++r) {
          const auto start = Clock::now();
          auto reply = c.request("GET", target, w.headers(ws, "status-poller-" + std::to_string(p)));
          if (!reply || reply->status != 200) std::abort();
          ms[p * kRounds + r] = ms_since(start);
        }
      });
    }
    for (auto& t : clients) t.join();
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
  }
}
BENCHMARK(BM_StatusPolls50)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends one request and reads the reply, discarding its body as it arrives; the body's length.
std::size_t post_discarding(std::uint16_t port, const std::string& target, const HeaderList& headers, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::string head = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncontent-length: " +
                     std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n" + body;
  for (std::size_t done = 0; done < head.size();) {
    const ssize_t n = ::send(fd, head.data() + done, head.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  char buffer[64 * 1024];
  std::size_t total = 0;
  std::string start;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (start.size() < 16) start.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 16));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!start.starts_with("HTTP/1.1 200")) std::abort();
  return total;
}

void BM_Backup20k(benchmark::State& state) {
  World& w = world();
  const std::string ws = w.workspace("backup20k", 2000);
  for (auto _ : state) {
    bench_support::reset_peak_rss();
    const auto before = bench_support::read_rss();
    const auto start = Clock::now();
    const std::size_t bytes = post_discarding(w.backend->port(), "/rag/backup", w.headers(ws), "{}");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = bench_support::read_rss();
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    state.counters["reply_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["peak_extra_MiB"] =
        static_cast<double>(after.peak > before.current ? after.peak - before.current : 0) / (1 << 20);
  }
}
BENCHMARK(BM_Backup20k)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Restore64MiB(benchmark::State& state) {
  World& w = world();
  const std::string ws = w.workspace("restore64", 1300);
  const fs::path file = w.dir.path() / "restore64.db";
  if (!rag_store::backup_workspace(w.db(), ws, file)) std::abort();
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (bytes.size() > (64u << 20)) std::abort();
  for (auto _ : state) {
    HeaderList h = w.headers(ws);
    h[1] = {"content-type", "application/x-sqlite3"};
    const auto start = Clock::now();
    Http1Connection c(w.backend->port());
    auto r = c.request("POST", "/rag/restore?workspace_id=" + ws, h, bytes, std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || r->status != 200) std::abort();
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
  }
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}
BENCHMARK(BM_Restore64MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
