// The conversation history at its working size: 100,000 messages of 1 KB (1,000 conversations of 100
// in one project) plus one conversation of 10,000, in a history database under a temporary HOME, served
// by the in-process backend over one kept-alive HTTP/1.1 connection per client.
//
//   BM_StoreAppend        history::append_message on the blocking thread that calls it
//   BM_HttpAppend         POST /history (1 KB) answered "ok"
//   BM_HttpList           GET /conversations (1,001 conversations)
//   BM_HttpLoad/100       GET /history of a conversation of 100 messages
//   BM_HttpLoad/10000     GET /history of the conversation of 10,000 messages
//   BM_StoreLoad/10000    the load's blocking work alone: history::load_messages and the active
//                         conversation's lookup, on the thread that calls them
//   BM_WriteReply/10000   the load's reply alone: the 10,000 messages written as the route writes them
//   BM_LegacyCheck        the import check of a project without older history (one metadata query)
//   BM_ConcurrentAppend   16 clients appending at once: "failures" and "duplicates" must be 0
//
// Each reports "p50_us" and "p99_us" of its iterations. Targets: append p50 < 1 ms (store), < 2 ms
// (HTTP), p99 < 10 ms; list p50 < 5 ms; load of 100 < 2 ms, of 10,000 < 50 ms with p99 < 2x p50; legacy
// check < 20 us. Run with SPDLOG_LEVEL=off to leave the per-request log lines out.
//
// The loads also report "max_us", "cpu_p50_us" and "cpu_p99_us": the CPU time the whole process (the
// backend's threads and this client) spent in each iteration. On a machine shared with other work a
// wall-time tail without a CPU-time tail is time spent waiting for a processor, not work the load did.
// Each load first makes one request of its own, untimed in the percentiles and reported as "first_us":
// the first load of a conversation also pays for the heap growing to the reply's size and the database
// connection's first reading of the rows, which later loads do not.
//
// The process sets the allocator as the product's start-up does (large blocks mapped and unmapped), so
// that the large replies are allocated as they are in the product.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "app/services.hpp"
#include "common/sqlite.hpp"
#include "history/database.hpp"
#include "history/legacy_import.hpp"
#include "history/store.hpp"
#include "platform/allocator.hpp"
#include "routes/history.hpp"
#include "support/backend.hpp"
#include "support/history_client.hpp"
#include "support/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::json_quote;
using test_support::query_escape;

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 100;
constexpr int kLongConversation = 10000;
const std::string kContent(1024, 'm');

test_support::TestBackend::Options unlimited() {
  test_support::TestBackend::Options options;
  options.threads = 4;
  // Every reading of the rate limiter's clock is a new window: the benchmark is never refused.
  options.buckets = std::make_shared<rate_limit::Buckets>([] {
    static std::atomic<std::int64_t> windows{0};
    return Clock::time_point{} + std::chrono::seconds(11 * ++windows);
  });
  return options;
}

// Before the backend's threads start, as the product's start-up does.
bool allocator_set = [] {
  platform::allocator::return_large_blocks_to_the_system();
  return true;
}();

struct World {
  test_support::TestBackend backend{unlimited()};
  test_support::TempDir dir;
  std::string project;
  std::string workspace;
  std::string short_conv = "bench-conv-0";
  std::string long_conv = "bench-long";

  World() {
    fs::create_directories(dir.path() / "ws" / "proj");
    project = fs::canonical(dir.path() / "ws").string() + "/proj";
    test_support::HistoryClient api(backend.port(), backend.token());
    workspace = api.register_workspace({fs::canonical(dir.path() / "ws").string()});
    // Creates the database through the backend, then fills it directly in one transaction.
    api.set_workspace(workspace);
    api.load(project);
    auto conn = sqlite::Connection::open((backend.home() / ".corvanti" / "corvanti.db").string());
    conn->set_busy_timeout(30000);
    auto tx = sqlite::Transaction::begin(*conn, sqlite::Transaction::Kind::Immediate);
    int second = 0;
    auto stamp = [&] { return history::format_timestamp(1700000000 + second++, 123456789).value(); };
    auto add_conversation = [&](const std::string& id, int messages) {
      const std::string created = stamp();
      for (int m = 0; m < messages; ++m) {
        (void)sqlite::execute(*conn, "INSERT INTO messages (conv_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)", id,
                              m % 2 ? "assistant" : "user", kContent, stamp());
      }
      (void)sqlite::execute(*conn, "INSERT INTO conversations (id, project_path, title, created, updated) VALUES (?1, ?2, 't', ?3, ?4)",
                            id, project, created, stamp());
    };
    for (int c = 0; c < kConversations; ++c) add_conversation("bench-conv-" + std::to_string(c), kMessagesEach);
    add_conversation(long_conv, kLongConversation);
    (void)tx->commit();
  }

  HeaderList headers() const {
    return {{"x-corvanti-token", backend.token()}, {"content-type", "application/json"}, {"x-corvanti-workspace", workspace},
            {"x-corvanti-client", "bench"}};
  }
  std::string append_body(const std::string& conv, const std::string& content) const {
    return "{\"project\":" + json_quote(project) + ",\"role\":\"user\",\"content\":" + json_quote(content) +
           ",\"conv_id\":" + json_quote(conv) + "}";
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

double p50(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }
double p99(const std::vector<double>& sorted) { return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]; }

struct Samples {
  std::vector<double> us;
  void add(Clock::time_point start) { us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count()); }
  void report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = p50(us);
    state.counters["p99_us"] = p99(us);
  }
};

// The CPU time (user and system, all threads) the process has used, in microseconds.
double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Wall and process CPU time of each iteration (see the top of the file).
struct LoadSamples {
  Samples wall;
  std::vector<double> cpu_us;
  Clock::time_point started;
  double cpu_started = 0;
  void start() {
    cpu_started = process_cpu_us();
    started = Clock::now();
  }
  void stop() {
    wall.add(started);
    cpu_us.push_back(process_cpu_us() - cpu_started);
  }
  void report(benchmark::State& state, double first_us) {
    if (cpu_us.empty()) return;
    wall.report(state);
    state.counters["max_us"] = wall.us.back();
    std::sort(cpu_us.begin(), cpu_us.end());
    state.counters["cpu_p50_us"] = p50(cpu_us);
    state.counters["cpu_p99_us"] = p99(cpu_us);
    state.counters["first_us"] = first_us;
  }
};

// Runs `once` untimed and returns its wall time in microseconds.
template <class F>
double first_run(F&& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_StoreAppend(benchmark::State& state) {
  World& w = world();
  auto& db = w.backend.services().stores.history();
  Samples s;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = history::append_message(db, w.project, "user", kContent, w.short_conv);
    s.add(start);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  s.report(state);
}
BENCHMARK(BM_StoreAppend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_HttpAppend(benchmark::State& state) {
  World& w = world();
  Http1Connection c(w.backend.port());
  const std::string body = w.append_body(w.short_conv, kContent);
  Samples s;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = c.request("POST", "/history", w.headers(), body);
    s.add(start);
    if (!r || r->status != 200) state.SkipWithError("append failed");
  }
  s.report(state);
}
BENCHMARK(BM_HttpAppend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_HttpList(benchmark::State& state) {
  World& w = world();
  Http1Connection c(w.backend.port());
  const std::string target = "/conversations?project=" + query_escape(w.project);
  Samples s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = c.request("GET", target, w.headers());
    s.add(start);
    if (!r || r->status != 200) state.SkipWithError("list failed");
    bytes = r ? r->body.size() : 0;
  }
  s.report(state);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HttpList)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_HttpLoad(benchmark::State& state) {
  World& w = world();
  Http1Connection c(w.backend.port());
  const std::string conv = state.range(0) == kLongConversation ? w.long_conv : "bench-conv-1";
  const std::string target = "/history?project=" + query_escape(w.project) + "&conv_id=" + conv;
  auto load = [&] { return c.request("GET", target, w.headers(), {}, std::chrono::seconds(60)); };
  const double first_us = first_run([&] {
    if (auto r = load(); !r || r->status != 200) state.SkipWithError("load failed");
  });
  LoadSamples s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.start();
    auto r = load();
    s.stop();
    if (!r || r->status != 200) state.SkipWithError("load failed");
    bytes = r ? r->body.size() : 0;
  }
  s.report(state, first_us);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
// Enough loads of the long conversation that "p99_us" is not simply the slowest of them (of 50 it would be).
constexpr int kLongLoads = 200;
BENCHMARK(BM_HttpLoad)->Arg(kMessagesEach)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpLoad)->Arg(kLongConversation)->Iterations(kLongLoads)->Unit(benchmark::kMillisecond);

// What the route's blocking task does, without the HTTP around it.
routes::history::HistoryResponse store_load(World& w) {
  auto& db = w.backend.services().stores.history();
  routes::history::HistoryResponse reply;
  auto messages = history::load_messages(db, w.project, w.long_conv);
  if (messages) reply.messages = std::move(messages).value();
  if (auto active = history::get_active_conversation(db, w.project)) reply.conv_id = std::move(active).value();
  return reply;
}

void BM_StoreLoad(benchmark::State& state) {
  World& w = world();
  const double first_us = first_run([&] { (void)store_load(w); });
  LoadSamples s;
  std::size_t messages = 0;
  for (auto _ : state) {
    s.start();
    auto reply = store_load(w);
    s.stop();
    messages = reply.messages.size();
  }
  if (messages != static_cast<std::size_t>(kLongConversation)) state.SkipWithError("wrong message count");
  s.report(state, first_us);
}
BENCHMARK(BM_StoreLoad)->Arg(kLongConversation)->Iterations(kLongLoads)->Unit(benchmark::kMillisecond);

void BM_WriteReply(benchmark::State& state) {
  World& w = world();
  const auto reply = store_load(w);
  auto write = [&] { return wire_types::to_compact(reply); };
  const double first_us = first_run([&] { (void)write(); });
  LoadSamples s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    s.start();
    auto text = write();
    s.stop();
    bytes = text ? text->size() : 0;
  }
  s.report(state, first_us);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteReply)->Arg(kLongConversation)->Iterations(kLongLoads)->Unit(benchmark::kMillisecond);

void BM_LegacyCheck(benchmark::State& state) {
  World& w = world();
  auto& db = w.backend.services().stores.history();
  Samples s;
  for (auto _ : state) {
    const auto start = Clock::now();
    history::migrate_from_json(db, w.project);
    s.add(start);
  }
  s.report(state);
}
BENCHMARK(BM_LegacyCheck)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ConcurrentAppend(benchmark::State& state) {
  World& w = world();
  constexpr int kClients = 16;
  constexpr int kEach = 100;
  std::atomic<int> failures{0};
  std::mutex mutex;
  Samples s;
  std::size_t duplicates = 0;
  for (auto _ : state) {
    const std::string tag = "concurrent-" + std::to_string(Clock::now().time_since_epoch().count()) + "-";
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        Http1Connection c(w.backend.port());
        std::vector<double> mine;
        for (int n = 0; n < kEach; ++n) {
          const auto start = Clock::now();
          auto r = c.request("POST", "/history", w.headers(),
                             w.append_body("bench-conv-" + std::to_string(2 + t), tag + std::to_string(t) + "-" + std::to_string(n)));
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (!r || r->status != 200 || r->body != "ok") ++failures;
        }
        std::lock_guard lock(mutex);
        s.us.insert(s.us.end(), mine.begin(), mine.end());
      });
    }
    for (auto& c : clients) c.join();
    // Every message once.
    auto conn = sqlite::Connection::open((w.backend.home() / ".corvanti" / "corvanti.db").string());
    auto stored = sqlite::first_text(*conn, "SELECT CAST(COUNT(*) AS TEXT) || '/' || CAST(COUNT(DISTINCT content) AS TEXT) FROM messages WHERE content LIKE ?1",
                                     tag + "%");
    const std::string counts = stored && *stored ? **stored : "0/0";
    const auto total = std::stoul(counts.substr(0, counts.find('/')));
    const auto distinct = std::stoul(counts.substr(counts.find('/') + 1));
    duplicates += total - distinct;
    if (total != static_cast<std::size_t>(kClients * kEach) - static_cast<std::size_t>(failures.load())) ++failures;
  }
  s.report(state);
  state.counters["failures"] = failures.load();
  state.counters["duplicates"] = static_cast<double>(duplicates);
  state.counters["appends_per_s"] =
      benchmark::Counter(static_cast<double>(kClients * kEach) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConcurrentAppend)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
