// The retrieval database at its design scale: 100,000 chunks of 768 values with about 750-byte contents,
// 10 per file, in one workspace.
//
//   BM_BulkInsert     upsert_file_chunks over 10,000 files: chunks/s
//   BM_Size           bytes per chunk of each table and index (dbstat), and against 4 * 768 + content
//   BM_Search/...     hybrid search without the query embedding, p50/p95 per band (selective term,
//                     broad term in every chunk, no term), beside the bare full-text statement (or, with no
//                     term, the bare newest-chunks statement) on the same data
//   BM_SearchOverSequence/...  the search against its own statements run bare with SQLite's C interface
//                     on one connection configured as the pool's (the identity read, the full-text
//                     candidates, the newest chunks when fewer than 20, the candidates' rows with their
//                     vectors, the contents of the hits), one query of each in turn (each of the two first
//                     every other query): p50/p95 of both, the ratio of the p50s, and the ratio of the
//                     p50s of the thread's CPU time (on a shared machine, wall time also holds the waits
//                     for a processor)
//   BM_Backup50k      backup of a workspace of 50,000 chunks
//   BM_Restore64MiB   restore of a backup file of about 64 MiB
//
// Run the release build: build/release/bench/bench_rag_store (the data lives in a temporary folder).
// The process sets the allocator as the product's start-up does (large blocks mapped and unmapped), so
// that the search's buffers are allocated as they are in the product.
// With CORVANTI_BENCH_RAG_DB=<file>, the data set is kept in that file and reused by later runs (for a
// profiler, which would take hours to fill it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <time.h>

#include "platform/allocator.hpp"
#include "rag/rag_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDimension = 768;
constexpr int kChunksPerFile = 10;
constexpr int kFiles = 10'000;  // 100,000 chunks

// At the start of the process, as the product's start-up does.
const bool allocator_set = [] {
  platform::allocator::return_large_blocks_to_the_system();
  return true;
}();

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "rag-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

wire_types::EmbedIdentityIn bench_identity() {
  wire_types::EmbedIdentityIn i;
  i.provider = "ollama";
  i.family = "unknown";
  i.model = "embedder";
  i.tag = "latest";
  i.dimension = kDimension;
  i.chunking_strategy = "backend-line-v1";
  i.chunk_size = 8192;
  i.overlap = 256;
  i.schema_version = "1";
  i.pipeline_version = "backend-rag-index-v1";
  i.identity_key = "bench";
  return i;
}

// Words of a made-up source text; every chunk also holds "common", and chunk n holds "sel{n/10}" so that
// a selective term matches the ten chunks of one file.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937 random(7);
    for (int i = 0; i < 5000; ++i) {
      std::string word;
      const int len = 3 + static_cast<int>(random() % 8);
      for (int k = 0; k < len; ++k) word.push_back(static_cast<char>('a' + random() % 26));
      w.push_back(word);
    }
    return w;
  }();
  return words;
}

std::string content_of(int file, int k, std::mt19937& random) {
  std::string text = "common sel" + std::to_string(file) + " fn chunk_" + std::to_string(k) + "() {\n";
  const auto& words = vocabulary();
  while (text.size() < 750) {
    text += words[random() % words.size()];
    text += (random() % 8 == 0) ? ";\n    " : " ";
  }
  return text;
}

std::vector<float> random_vector(std::mt19937& random) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kDimension);
  for (float& x : v) x = d(random);
  return v;
}

rag_store::ManifestEntryIn file_entry(const std::string& path) {
  rag_store::ManifestEntryIn e;
  e.path = path;
  e.root_id = "root";
  e.relative_path = path;
  e.content_hash = std::string(64, 'a');
  e.chunk_hash = std::string(64, 'b');
  e.last_status = "indexed";
  e.policy_version = "p1";
  e.policy_fingerprint = std::string(64, 'c');
  e.mtime_ns = 1'700'000'000'000'000'000;
  e.mtime = 1'700'000'000.0;
  e.size_bytes = 7500;
  return e;
}

std::vector<rag_store::RagChunkIn> file_chunks(const std::string& path, int file, std::mt19937& random) {
  std::vector<rag_store::RagChunkIn> chunks;
  for (int k = 0; k < kChunksPerFile; ++k) {
    rag_store::RagChunkIn c;
    c.path = path;
    c.content = content_of(file, k, random);
    c.embedding = random_vector(random);
    c.root_id = "root";
    c.relative_path = path;
    c.language = "rust";
    c.start_line = k * 30 + 1;
    c.end_line = k * 30 + 30;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Writes `files` files of workspace `ws`; the seconds spent inside upsert_file_chunks.
double fill(rag_store::RagPool& db, const std::string& ws, int files, int first_file = 0) {
  std::mt19937 random(static_cast<unsigned>(first_file + 1));
  const auto identity = bench_identity();
  double seconds = 0;
  for (int f = first_file; f < first_file + files; ++f) {
    const std::string path = "src/module" + std::to_string(f / 100) + "/file" + std::to_string(f) + ".rs";
    auto chunks = file_chunks(path, f, random);
    const auto start = Clock::now();
    auto written = rag_store::upsert_file_chunks(db, ws, file_entry(path), chunks, identity);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!written) std::abort();
  }
  return seconds;
}

// Built on first use, removed at exit.
struct Dataset {
  Folder folder;
  std::unique_ptr<rag_store::RagPool> db;
  double insert_seconds = 0;
  Dataset() {
    rag_store::RagOptions o;
    const char* kept = std::getenv("CORVANTI_BENCH_RAG_DB");
    o.path = kept && *kept ? fs::path(kept) : folder.path / "rag.db";
    const bool reuse = kept && *kept && fs::exists(o.path);
    db = std::make_unique<rag_store::RagPool>(o);
    if (!reuse) insert_seconds = fill(*db, "ws", kFiles);
  }
};

Dataset& dataset() {
  static Dataset d;
  return d;
}

sqlite::Connection raw(const fs::path& path) {
  sqlite::OpenOptions o;
  o.busy_timeout_ms = 30000;
  auto c = sqlite::Connection::open(path.string(), o);
  if (!c) std::abort();
  return std::move(c).value();
}

void BM_BulkInsert(benchmark::State& state) {
  for (auto _ : state) {
    Dataset& d = dataset();
    state.SetIterationTime(d.insert_seconds);
    state.counters["chunks"] = kFiles * kChunksPerFile;
    state.counters["chunks_per_s"] = kFiles * kChunksPerFile / d.insert_seconds;
  }
}
BENCHMARK(BM_BulkInsert)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Size(benchmark::State& state) {
  Dataset& d = dataset();
  for (auto _ : state) {
    auto c = raw(d.db->options().path);
    if (!c.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) std::abort();
    double total = 0;
    double content = 0;
    auto stmt = c.prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC");
    if (!stmt) std::abort();
    while (stmt->step().value_or(false)) {
      const double bytes = static_cast<double>(stmt->int64(1).value_or(0));
      state.counters[stmt->text(0).value_or("?") + "_B_per_chunk"] = bytes / (kFiles * kChunksPerFile);
      total += bytes;
    }
    auto avg = c.prepare("SELECT AVG(length(CAST(content AS BLOB))) FROM rag_chunks");
    if (avg && avg->step().value_or(false)) content = avg->real(0).value_or(0);
    const double per_chunk = total / (kFiles * kChunksPerFile);
    state.counters["total_B_per_chunk"] = per_chunk;
    state.counters["avg_content_B"] = content;
    state.counters["ratio_to_vector_plus_content"] = per_chunk / (4.0 * kDimension + content);
  }
}
BENCHMARK(BM_Size)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Band {
  const char* name;
  std::string (*query)(int i);
};

std::string selective(int i) { return "sel" + std::to_string((i * 7919) % kFiles); }
std::string broad(int) { return "common"; }
std::string no_term(int) { return ""; }

constexpr int kQueries = 101;

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}

void BM_Search(benchmark::State& state, std::string (*query)(int)) {
  Dataset& d = dataset();
  std::mt19937 random(99);
  const auto vector = random_vector(random);
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kQueries; ++i) {
      const std::string text = query(i);
      const auto start = Clock::now();
      auto hits = rag_store::hybrid_search(*d.db, "ws", vector, text, 8, std::nullopt);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!hits || hits->empty()) std::abort();
    }
    report(state, ms);
  }
}

// The bare candidate statement of the band on one connection: the full-text one, or the newest one.
void BM_Bare(benchmark::State& state, std::string (*query)(int)) {
  Dataset& d = dataset();
  auto c = raw(d.db->options().path);
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kQueries; ++i) {
      const std::string expression = rag_store::fts_match_expression(query(i));
      const auto start = Clock::now();
      auto stmt = expression.empty()
                      ? c.prepare("SELECT id FROM rag_chunks WHERE workspace_id = ?1 ORDER BY id DESC LIMIT 400")
                      : c.prepare("SELECT rag_chunks_fts.rowid\nFROM rag_chunks_fts\nINNER JOIN rag_chunks AS c ON "
                                  "c.id = rag_chunks_fts.rowid\nWHERE rag_chunks_fts MATCH ?1\nAND c.workspace_id = ?2 "
                                  "ORDER BY rag_chunks_fts.rank LIMIT 80");
      if (!stmt) std::abort();
      if (expression.empty()) {
        stmt->bind(1, "ws");
      } else {
        stmt->bind(1, expression).bind(2, "ws");
      }
      int rows = 0;
      while (stmt->step().value_or(false)) ++rows;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (rows == 0) std::abort();
    }
    report(state, ms);
  }
}

BENCHMARK_CAPTURE(BM_Search, selective, selective)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare, selective, selective)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, broad, broad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare, broad, broad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, no_term, no_term)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bare, no_term, no_term)->Iterations(1)->Unit(benchmark::kMillisecond);

// The search's statements, bare, on one connection opened and configured as the pool's are (no
// mutex of its own, the same pragmas): the identity read, the full-text candidates, the newest chunks
// when fewer than 20, the candidates' rows with their vectors, and the contents of the kept ones, bound
// with the search's parameters. Prepared once where the search keeps them prepared, per query where the
// search prepares them (their placeholders vary); every column of every row read in place, each byte of
// its texts and vectors once.
class BareSequence {
 public:
  explicit BareSequence(const fs::path& path) {
    auto opened = sqlite::Connection::open(path.string(), sqlite::OpenOptions{});
    if (!opened || !rag_store::configure_connection(*opened)) std::abort();
    conn_ = std::move(opened).value();
    db_ = conn_.handle();
    identity_ = prepare("SELECT identity_key, dimension, identity_json\nFROM rag_embedding_identity WHERE workspace_id = ?1");
    fts_ = prepare(
        "SELECT rag_chunks_fts.rowid\nFROM rag_chunks_fts\nINNER JOIN rag_chunks AS c ON c.id = rag_chunks_fts.rowid\n"
        "WHERE rag_chunks_fts MATCH ?1\nAND c.workspace_id = ?2 ORDER BY rag_chunks_fts.rank LIMIT 80");
    newest_ = prepare("SELECT id FROM rag_chunks WHERE workspace_id = ?1 ORDER BY id DESC LIMIT 400");
  }
  ~BareSequence() {
    sqlite3_finalize(identity_);
    sqlite3_finalize(fts_);
    sqlite3_finalize(newest_);
  }
  BareSequence(const BareSequence&) = delete;
  BareSequence& operator=(const BareSequence&) = delete;

  // Runs the sequence for one query, reading the contents of `kept` (the ids of the search's hits, in
  // their order); the number of candidate rows read.
  std::size_t run(const std::string& expression, std::string_view ws, const std::vector<std::int64_t>& kept) {
    ids_.clear();
    seen_.clear();
    bind_text(identity_, 1, ws);
    while (sqlite3_step(identity_) == SQLITE_ROW) {
      touch_text(identity_, 0);
      touched_ += static_cast<std::size_t>(sqlite3_column_int64(identity_, 1));
      touch_text(identity_, 2);
    }
    sqlite3_reset(identity_);
    if (!expression.empty()) {
      bind_text(fts_, 1, expression);
      bind_text(fts_, 2, ws);
      collect(fts_);
    }
    if (ids_.size() < rag_store::kNewestBelow) {
      bind_text(newest_, 1, ws);
      collect(newest_);
    }
    if (ids_.empty()) return 0;
    sqlite3_stmt* rows = prepare(
        "SELECT id, path, root_id, relative_path, language, start_line, end_line, embedding\nFROM rag_chunks\n"
        "WHERE workspace_id = ?1 AND id IN (" +
        rag_store::placeholders(2, ids_.size()) + ")");
    bind_text(rows, 1, ws);
    for (std::size_t i = 0; i < ids_.size(); ++i) sqlite3_bind_int64(rows, static_cast<int>(i) + 2, ids_[i]);
    std::size_t n = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      ++n;
      touched_ += static_cast<std::size_t>(sqlite3_column_int64(rows, 0));
      for (int c = 1; c <= 4; ++c) touch_text(rows, c);
      touched_ += static_cast<std::size_t>(sqlite3_column_int64(rows, 5) + sqlite3_column_int64(rows, 6));
      touch_blob(rows, 7);
    }
    sqlite3_finalize(rows);
    if (kept.empty()) return n;
    sqlite3_stmt* contents = prepare("SELECT id, content FROM rag_chunks WHERE workspace_id = ?1 AND id IN (" +
                                     rag_store::placeholders(2, kept.size()) + ")");
    bind_text(contents, 1, ws);
    for (std::size_t i = 0; i < kept.size(); ++i) sqlite3_bind_int64(contents, static_cast<int>(i) + 2, kept[i]);
    while (sqlite3_step(contents) == SQLITE_ROW) {
      touched_ += static_cast<std::size_t>(sqlite3_column_int64(contents, 0));
      touch_text(contents, 1);
    }
    sqlite3_finalize(contents);
    return n;
  }
  std::size_t touched() const { return touched_; }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) std::abort();
    return stmt;
  }
  static void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  // A text or BLOB column, looked up once for its bytes (as the search reads its columns).
  void touch_text(sqlite3_stmt* stmt, int column) {
    sqlite3_value* value = sqlite3_column_value(stmt, column);
    touch_bytes(sqlite3_value_text(value), sqlite3_value_bytes(value));
  }
  void touch_blob(sqlite3_stmt* stmt, int column) {
    sqlite3_value* value = sqlite3_column_value(stmt, column);
    touch_bytes(sqlite3_value_blob(value), sqlite3_value_bytes(value));
  }
  // Reads every byte of a value once: what any use of the value costs at least (a pointer to it alone
  // leaves its bytes where they are).
  void touch_bytes(const void* data, int size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t sum = 0;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      sum += word;
    }
    for (; i < size; ++i) sum += bytes[i];
    touched_ += sum;
  }
  void collect(sqlite3_stmt* stmt) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(stmt, 0);
      if (seen_.insert(id).second) ids_.push_back(id);
    }
    sqlite3_reset(stmt);
  }

  sqlite::Connection conn_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* identity_ = nullptr;
  sqlite3_stmt* fts_ = nullptr;
  sqlite3_stmt* newest_ = nullptr;
  std::vector<std::int64_t> ids_;
  std::unordered_set<std::int64_t> seen_;
  std::size_t touched_ = 0;
};

// The ids of the hits, in their order (path and lines are unique in a workspace); read on a connection
// of its own, outside the timed parts.
class HitIds {
 public:
  explicit HitIds(const fs::path& path) : conn_(raw(path)) {}
  std::vector<std::int64_t> of(std::string_view ws, const std::vector<rag_store::RagSearchHit>& hits) {
    std::vector<std::int64_t> ids;
    for (const auto& h : hits) {
      auto stmt = conn_.prepare_cached(
          "SELECT id FROM rag_chunks WHERE workspace_id = ?1 AND path = ?2 AND start_line = ?3 AND end_line = ?4");
      if (!stmt) std::abort();
      stmt->bind_all(ws, h.path, h.start_line, h.end_line);
      if (!stmt->step().value_or(false)) std::abort();
      ids.push_back(stmt->int64(0).value());
    }
    return ids;
  }

 private:
  sqlite::Connection conn_;
};

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 95 / 100];
}

// The CPU time of the calling thread (the search runs wholly on it), in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_SearchOverSequence(benchmark::State& state, std::string (*query)(int)) {
  Dataset& d = dataset();
  BareSequence bare(d.db->options().path);
  HitIds hit_ids(d.db->options().path);
  std::mt19937 random(99);
  const auto vector = random_vector(random);
  const int queries = std::getenv("CORVANTI_BENCH_RAG_QUERIES") ? std::atoi(std::getenv("CORVANTI_BENCH_RAG_QUERIES")) : kQueries;
  // CORVANTI_BENCH_RAG_DUMP=<file>: every hit of every query, with its score's bits, appended to the file
  // (to compare the results of two builds).
  const char* dump_path = std::getenv("CORVANTI_BENCH_RAG_DUMP");
  std::FILE* dump = dump_path ? std::fopen(dump_path, "a") : nullptr;
  // The ids of each query text's hits, from a search before the timed ones: the bare sequence reads
  // their contents.
  std::map<std::string, std::vector<std::int64_t>> kept;
  for (int i = 0; i < queries; ++i) {
    const std::string text = query(i);
    if (kept.count(text)) continue;
    auto hits = rag_store::hybrid_search(*d.db, "ws", vector, text, 8, std::nullopt);
    if (!hits || hits->empty()) std::abort();
    kept[text] = hit_ids.of("ws", *hits);
  }
  for (auto _ : state) {
    std::vector<double> search_ms, sequence_ms, search_cpu_ms, sequence_cpu_ms;
    for (int i = 0; i < queries; ++i) {
      const std::string text = query(i);
      auto run_search = [&] {
        const auto start = Clock::now();
        const double cpu = thread_cpu_ms();
        auto hits = rag_store::hybrid_search(*d.db, "ws", vector, text, 8, std::nullopt);
        search_cpu_ms.push_back(thread_cpu_ms() - cpu);
        search_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!hits || hits->empty()) std::abort();
        return std::move(hits).value();
      };
      auto run_sequence = [&] {
        const auto start = Clock::now();
        const double cpu = thread_cpu_ms();
        const std::string expression = rag_store::fts_match_expression(text);
        const std::size_t rows = bare.run(expression, "ws", kept[text]);
        sequence_cpu_ms.push_back(thread_cpu_ms() - cpu);
        sequence_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rows == 0) std::abort();
      };
      // Each goes first in turn, so that neither always finds the rows the other has just brought into
      // the processor's caches.
      std::vector<rag_store::RagSearchHit> hits;
      if (i % 2 == 0) {
        hits = run_search();
        run_sequence();
      } else {
        run_sequence();
        hits = run_search();
      }
      if (hit_ids.of("ws", hits) != kept[text]) std::abort();
      if (dump) {
        for (const auto& h : hits) {
          std::fprintf(dump, "%s\t%d\t%s\t%lld\t%lld\t%08x\t%zu\n", text.c_str(), i, h.path.c_str(),
                       static_cast<long long>(h.start_line), static_cast<long long>(h.end_line),
                       std::bit_cast<std::uint32_t>(h.score), std::hash<std::string>{}(h.content));
        }
      }
    }
    state.counters["search_p50_ms"] = p50(search_ms);
    state.counters["search_p95_ms"] = p95(search_ms);
    state.counters["sequence_p50_ms"] = p50(sequence_ms);
    state.counters["sequence_p95_ms"] = p95(sequence_ms);
    state.counters["ratio_p50"] = p50(search_ms) / p50(sequence_ms);
    state.counters["cpu_ratio_p50"] = p50(search_cpu_ms) / p50(sequence_cpu_ms);
  }
  benchmark::DoNotOptimize(bare.touched());
  if (dump) std::fclose(dump);
}

BENCHMARK_CAPTURE(BM_SearchOverSequence, selective, selective)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOverSequence, no_term, no_term)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchOverSequence, broad, broad)->Iterations(1)->Unit(benchmark::kMillisecond);

// A database of its own with a workspace of 50,000 chunks and one whose backup is about 64 MiB.
struct BackupData {
  Folder folder;
  std::unique_ptr<rag_store::RagPool> db;
  BackupData() {
    rag_store::RagOptions o;
    o.path = folder.path / "rag.db";
    db = std::make_unique<rag_store::RagPool>(o);
    fill(*db, "b50", 5000);
    fill(*db, "r64", 1450, 5000);
  }
};

BackupData& backup_data() {
  static BackupData d;
  return d;
}

void BM_Backup50k(benchmark::State& state) {
  BackupData& d = backup_data();
  const fs::path file = d.folder.path / "b50.db";
  for (auto _ : state) {
    if (!rag_store::backup_workspace(*d.db, "b50", file).ok()) std::abort();
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  state.counters["chunks"] = 50'000;
}
BENCHMARK(BM_Backup50k)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Restore64MiB(benchmark::State& state) {
  BackupData& d = backup_data();
  const fs::path file = d.folder.path / "r64.db";
  if (!rag_store::backup_workspace(*d.db, "r64", file).ok()) std::abort();
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto counts = rag_store::restore_workspace(*d.db, "r64", file);
    if (!counts) std::abort();
    chunks = counts->chunks;
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_Restore64MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
