// POST /chat streamed through the backend, against the engine stand-in called directly with the body
// the backend sends it, in the same run and over the same kind of client (one kept-alive HTTP/1.1
// connection to each server). The two readings alternate in every iteration.
//
//   BM_FirstEvent         time from sending the request to the first event (backend) or the first
//                         reply line (stand-in): "added_*_us" is the time the backend adds; "client_*_us"
//                         is the engine client's part of it (from creating the chat stream to its
//                         first item, without the HTTP server, on an event loop of its own that drives
//                         its engine calls as the backend's loops do); "server_round_trip_p50_us" is one
//                         request answered at once by the backend (the retired route).
//                         "engine_calls_p50_us": the engine calls one chat through the backend makes
//                         (admission's listing, model details and /api/ps, then the chat up to its first
//                         line), made directly over kept-alive connections in the same order, those the
//                         backend makes at once made at once: the stand-in's answer time of those calls;
//                         "backend_share_p50_us" = backend_p50_us - engine_calls_p50_us, the backend's own
//                         share of the first event. "engine_connections_per_1k_chats": connections the
//                         stand-in accepted during the timed iterations per 1,000 chats through the
//                         backend (after twenty warm-up chats; every client of the iterations counts);
//                         "engine_calls_per_chat" and "engine_calls_at_once" tell what was replayed.
//   BM_StreamThroughput/L/W   L reply lines written back to back, W lines per write of the stand-in:
//                         events per second each way; "added_per_event_us" = (backend - direct) / L.
//   BM_EventLatency       lines written 1 ms apart, each stamped with the time it left the stand-in:
//                         the time until it reaches the client, directly and as an event through the
//                         backend; "added_*_us" is the backend's share per event.
//
// The backend logs through the usual filter: run with SPDLOG_LEVEL=off to leave logging out, or
// with the default and --benchmark_out to see what the request log lines cost.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "ollama/stream.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "backend_support.hpp"
#include "stream_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BodyWrite;
using test_support::chat_line;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Reply;
using namespace bench_support;

using Clock = std::chrono::steady_clock;

const std::string kChatRequest = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";
// What the backend sends the engine for kChatRequest.
const std::string kEngineRequest =
    R"({"keep_alive":-1,"messages":[{"content":"hi","role":"user"}],"model":"m","options":{"num_ctx":4096},"stream":true})";

// One side of the comparison: a kept-alive connection and the request that streams the reply.
struct Side {
  Http1Connection connection;
  std::string path;
  HeaderList headers;
  std::string body;

  // Sends the request and reads the head; false on a failure.
  bool send() {
    if (!connection.send_request("POST", path, headers, body)) return false;
    auto head = connection.read_head();
    return head && head->status == 200;
  }
  // Reads chunks until `marker` has arrived (or the body ended without it: false).
  bool read_until(std::string_view marker, std::string& seen) {
    while (seen.find(marker) == std::string::npos) {
      auto chunk = connection.read_chunk();
      if (!chunk || chunk->empty()) return false;
      seen += *chunk;
    }
    return true;
  }
  // Reads the rest of the body; the number of chunks it held.
  std::size_t drain() {
    std::size_t chunks = 0;
    for (;;) {
      auto chunk = connection.read_chunk();
      if (!chunk || chunk->empty()) return chunks;
      ++chunks;
    }
  }
};

Side direct() {
  return Side{Http1Connection(servers().engine.port()), "/api/chat", {{"content-type", "application/json"}},
              kEngineRequest};
}

Side through_backend() {
  auto& b = servers().backend;
  return Side{Http1Connection(b.port()), "/chat", {b.token_header(), {"content-type", "application/json"}},
              kChatRequest};
}

// Runs the two readings of one iteration, in turns first and second, so that the order favours neither.
template <class A, class B>
void in_turn(int& round, A&& first, B&& second) {
  if (round++ % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Runs the task to its end on an event loop of its own that drives its engine calls, as each of the
// backend's loops does (the loop and its engine connections are kept from one run to the next).
bool on_client_loop(boost::asio::awaitable<bool> task) {
  static boost::asio::io_context& io = [] () -> boost::asio::io_context& {
    auto* loop = new boost::asio::io_context(1);
    ollama::client::run_engine_calls_on(*loop);
    return *loop;
  }();
  io.restart();
  bool value = false;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&value, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { value = co_await std::move(t); },
      [&error](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return value;
}

void report(benchmark::State& state, const std::vector<double>& direct_us, const std::vector<double>& backend_us) {
  state.counters["direct_p50_us"] = percentile(direct_us, 0.5);
  state.counters["backend_p50_us"] = percentile(backend_us, 0.5);
  state.counters["backend_p99_us"] = percentile(backend_us, 0.99);
  state.counters["added_mean_us"] = mean(backend_us) - mean(direct_us);
  state.counters["added_p50_us"] = percentile(backend_us, 0.5) - percentile(direct_us, 0.5);
  state.counters["added_p99_us"] = percentile(backend_us, 0.99) - percentile(direct_us, 0.99);
}

// The engine calls of one chat through the backend, as the stand-in recorded them, made again directly:
// consecutive calls to the same path were made at once by the backend and are made at once here, each
// on a kept-alive connection of its own; the chat call is read up to `marker`.
class EngineCalls {
 public:
  EngineCalls(std::vector<test_support::RecordedRequest> calls, std::string marker) : marker_(std::move(marker)) {
    for (auto& c : calls) {
      if (groups_.empty() || groups_.back().front().path != c.path) groups_.emplace_back();
      groups_.back().push_back(std::move(c));
    }
    std::size_t widest = 0;
    for (const auto& g : groups_) widest = std::max(widest, g.size());
    for (std::size_t i = 0; i < widest; ++i) {
      connections_.push_back(std::make_unique<Http1Connection>(servers().engine.port()));
    }
  }
  std::size_t calls() const {
    std::size_t n = 0;
    for (const auto& g : groups_) n += g.size();
    return n;
  }
  std::size_t widest() const { return connections_.size(); }
  bool ends_with_chat() const { return !groups_.empty() && groups_.back().back().path == "/api/chat"; }

  // The time until the chat's first line; nothing on a failure.
  std::optional<double> run() {
    const auto t0 = Clock::now();
    std::optional<double> first;
    for (const auto& group : groups_) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (!connections_[i]->send_request(group[i].method, group[i].target, headers(group[i]), group[i].body)) {
          return std::nullopt;
        }
      }
      for (std::size_t i = 0; i < group.size(); ++i) {
        Http1Connection& c = *connections_[i];
        if (group[i].path != "/api/chat") {
          auto r = c.read_response();
          if (!r || r->status != 200) return std::nullopt;
          continue;
        }
        auto head = c.read_head();
        if (!head || head->status != 200) return std::nullopt;
        std::string seen;
        while (seen.find(marker_) == std::string::npos) {
          auto chunk = c.read_chunk();
          if (!chunk || chunk->empty()) return std::nullopt;
          seen += *chunk;
        }
        first = micros(Clock::now() - t0);
        for (;;) {
          auto chunk = c.read_chunk();
          if (!chunk || chunk->empty()) break;
        }
      }
    }
    return first;
  }

 private:
  static HeaderList headers(const test_support::RecordedRequest& r) {
    HeaderList h;
    if (auto type = r.header("content-type")) h.push_back({"content-type", *type});
    return h;
  }
  std::vector<std::vector<test_support::RecordedRequest>> groups_;
  std::vector<std::unique_ptr<Http1Connection>> connections_;
  std::string marker_;
};

void BM_FirstEvent(benchmark::State& state) {
  servers().engine.on("/api/chat", Reply::ndjson({chat_line("first"), chat_line("", std::nullopt, true)}));
  Side a = direct();
  Side b = through_backend();
  std::vector<double> direct_us, backend_us;
  // Chats through the backend first, so that the iterations find the backend's connections to
  // the engine open, as in steady state; the engine calls of the last one are what the direct replay
  // makes.
  // A loop's pool grows to the most transfers its chats run at once (the six model details), which a
  // few first chats do not always reach.
  for (int warm_up = 0; warm_up < 20; ++warm_up) {
    servers().engine.forget_requests();
    std::string seen;
    if (!b.send() || !b.read_until("data: first\n\n", seen)) {
      state.SkipWithError("warm-up chat failed");
      return;
    }
    b.drain();
  }
  EngineCalls calls(servers().engine.requests(), "first");
  if (!calls.ends_with_chat()) {
    state.SkipWithError("the chat's engine calls did not end with /api/chat");
    return;
  }
  // Once before the iterations: the stand-in has accepted the replay's connections before they are counted.
  if (!calls.run()) {
    state.SkipWithError("direct engine calls failed");
    return;
  }
  std::vector<double> calls_us;
  auto replay = [&] {
    if (auto t = calls.run()) {
      calls_us.push_back(*t);
    } else {
      state.SkipWithError("direct engine calls failed");
    }
  };
  auto one = [&](Side& side, std::string_view marker, std::vector<double>& out) {
    std::string seen;
    const auto t0 = Clock::now();
    if (!side.send() || !side.read_until(marker, seen)) {
      state.SkipWithError("request failed");
      return;
    }
    out.push_back(micros(Clock::now() - t0));
    side.drain();
  };
  std::vector<double> client_us;
  auto through_client = [&] {
    const auto t0 = Clock::now();
    const bool got = on_client_loop([&]() -> boost::asio::awaitable<bool> {
      ollama::stream::ChatInput input;
      input.model = "m";
      input.messages = {{"user", "hi"}};
      input.keep_alive = wire_types::JsonValue(-1);
      input.num_ctx = 4096;
      auto items = ollama::stream::chat_stream(servers().backend.endpoints(), std::move(input));
      auto first = co_await items.next();
      if (first) client_us.push_back(micros(Clock::now() - t0));
      while (co_await items.next()) {
      }
      co_return first.has_value();
    }());
    if (!got) state.SkipWithError("engine client failed");
  };
  // The client-alone reading's loop opens its connection before the count, as the backend's have.
  through_client();
  client_us.clear();
  int round = 0;
  const std::size_t accepted_before = servers().engine.connections_accepted();
  for (auto _ : state) {
    switch (round++ % 3) {
      case 0:
        one(a, "first", direct_us);
        one(b, "data: first\n\n", backend_us);
        through_client();
        replay();
        break;
      case 1:
        replay();
        one(b, "data: first\n\n", backend_us);
        through_client();
        one(a, "first", direct_us);
        break;
      default:
        through_client();
        replay();
        one(a, "first", direct_us);
        one(b, "data: first\n\n", backend_us);
    }
  }
  const std::size_t accepted_during = servers().engine.connections_accepted() - accepted_before;
  // The HTTP server alone: a request answered by the retired route (decoded, then 410).
  std::vector<double> server_us;
  {
    auto& backend = servers().backend;
    Http1Connection c(backend.port());
    const HeaderList h{backend.token_header(), {"content-type", "application/json"}};
    for (int i = 0; i < 500; ++i) {
      const auto t0 = Clock::now();
      auto r = c.request("POST", "/diagnostics/fix", h, R"({"model":"m","diagnostic":"d","file":"f","code":"c"})");
      if (!r || r->status != 410) state.SkipWithError("retired route failed");
      server_us.push_back(micros(Clock::now() - t0));
    }
  }
  report(state, direct_us, backend_us);
  state.counters["server_round_trip_p50_us"] = percentile(server_us, 0.5);
  state.counters["engine_connections"] = static_cast<double>(servers().engine.connections_accepted());
  state.counters["client_p50_us"] = percentile(client_us, 0.5);
  state.counters["client_added_p50_us"] = percentile(client_us, 0.5) - percentile(direct_us, 0.5);
  state.counters["engine_calls_p50_us"] = percentile(calls_us, 0.5);
  state.counters["backend_share_p50_us"] = percentile(backend_us, 0.5) - percentile(calls_us, 0.5);
  state.counters["engine_calls_per_chat"] = static_cast<double>(calls.calls());
  state.counters["engine_calls_at_once"] = static_cast<double>(calls.widest());
  state.counters["engine_connections_per_1k_chats"] =
      backend_us.empty() ? 0.0 : 1000.0 * static_cast<double>(accepted_during) / static_cast<double>(backend_us.size());
}
BENCHMARK(BM_FirstEvent)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StreamThroughput(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const auto per_write = static_cast<std::size_t>(state.range(1));
  servers().engine.on("/api/chat", Reply::stream(line_writes(lines, per_write)));
  Side a = direct();
  Side b = through_backend();
  std::vector<double> direct_us, backend_us;
  auto one = [&](Side& side, std::vector<double>& out) {
    const auto t0 = Clock::now();
    if (!side.send()) {
      state.SkipWithError("request failed");
      return;
    }
    const std::size_t chunks = side.drain();
    out.push_back(micros(Clock::now() - t0));
    // Through the backend every line is one event, and every event one chunk.
    if (&side == &b && chunks != lines) state.SkipWithError("lost events");
  };
  int round = 0;
  for (auto _ : state) in_turn(round, [&] { one(a, direct_us); }, [&] { one(b, backend_us); });
  const double n = static_cast<double>(lines);
  state.counters["direct_events_per_s"] = n / (mean(direct_us) / 1e6);
  state.counters["backend_events_per_s"] = n / (mean(backend_us) / 1e6);
  state.counters["added_per_event_us"] = (mean(backend_us) - mean(direct_us)) / n;
  state.counters["backend_per_event_us"] = mean(backend_us) / n;
}
BENCHMARK(BM_StreamThroughput)
    ->Args({10000, 1})
    ->Args({10000, 64})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EventLatency(benchmark::State& state) {
  constexpr int kLines = 200;
  std::vector<BodyWrite> writes;
  for (int i = 0; i < kLines; ++i) {
    writes.push_back({i == 0 ? 0ms : 1ms, chat_line("<t" + std::string(kStamp) + ">") + "\n"});
  }
  Reply reply = Reply::stream(std::move(writes));
  reply.stamp_marker = std::string(kStamp);
  servers().engine.on("/api/chat", reply);
  Side a = direct();
  Side b = through_backend();
  std::vector<double> direct_us, backend_us;
  auto one = [&](Side& side, std::vector<double>& out) {
    if (!side.send()) {
      state.SkipWithError("request failed");
      return;
    }
    for (;;) {
      auto chunk = side.connection.read_chunk();
      if (!chunk || chunk->empty()) break;
      collect_stamps(*chunk, now_ns(), out);
    }
  };
  int round = 0;
  for (auto _ : state) in_turn(round, [&] { one(a, direct_us); }, [&] { one(b, backend_us); });
  report(state, direct_us, backend_us);
  state.counters["events"] = static_cast<double>(backend_us.size());
}
BENCHMARK(BM_EventLatency)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
