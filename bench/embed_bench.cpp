// The embedding path: POST /embed and POST /embed-batch through the backend against the engine
// stand-in called directly with the requests the backend sends it, in the same run and over the same
// kind of client (one kept-alive HTTP/1.1 connection to each server), the two readings alternating.
//
//   BM_EmbedOneText          one text: "direct_p50_us", "backend_p50_us", "added_p50_us" (the
//                            backend's share per text).
//   BM_EmbedBatch            256 texts of 768 values (eight sub-batches of 32): texts per second each
//                            way, "backend_cost_pct" = backend time / direct time - 1,
//                            "engine_connections_per_batch" = the engine connections that carried the
//                            last batch's sub-batches (1: one kept-alive connection), and
//                            "new_engine_connects_per_batch" = connections opened per batch.
//   BM_ParseAndWrite         the backend's own work on such a batch: reading the eight engine answers
//                            (numbers narrowed to 32-bit floats, "parse_ms") and writing the reply
//                            ("write_ms", the reply as the route writes it).
//   BM_GateAcquireRelease/C  one admission by the embed traffic gate and its release, with the engine
//                            free (C = 0 interactive, 1 background).
//   BM_BatchPreemption       how long a background batch keeps the engine after a chat request starts
//                            waiting for it (the watcher looks every 25 ms).
//
// Run with SPDLOG_LEVEL=off to leave the request log lines out.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "common/logging.hpp"
#include "embeddings/embed_service.hpp"
#include "embeddings/embed_traffic.hpp"
#include "ollama/client.hpp"
#include "ollama/embed.hpp"
#include "routes/embed.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "stream_support.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bench_support::percentile;
using test_support::HeaderList;
using test_support::Http1Connection;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDimensions = 768;
constexpr std::size_t kBatchTexts = 256;

struct Servers {
  test_support::EngineStandin engine;
  test_support::TestBackend backend{test_support::never_rate_limited()};
  Servers() {
    logging::install();
    engine.set_embedding_dimensions(kDimensions);
    backend.endpoints().set_ollama_url(engine.base_url(), ollama::client::EndpointSource::configured());
  }
};

Servers& servers() {
  static Servers* s = new Servers;
  return *s;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::vector<std::string> batch_texts() {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kBatchTexts; ++i) {
    texts.push_back("fn handler_" + std::to_string(i) + "(request: &Request) -> Response { route(request) }");
  }
  return texts;
}

std::string json_texts(const std::vector<std::string>& texts, std::size_t first, std::size_t last) {
  std::string out = "[";
  for (std::size_t i = first; i < last; ++i) out += (i > first ? "," : "") + test_support::json_quote(texts[i]);
  return out + "]";
}

// One POST on a kept-alive connection; false unless it is answered 200.
bool post(Http1Connection& c, std::string_view path, const HeaderList& headers, std::string_view body) {
  auto r = c.request("POST", path, headers, body, 30s);
  return r && r->status == 200;
}

HeaderList backend_headers() {
  return {servers().backend.token_header(), {"content-type", "application/json"}};
}
const HeaderList kJson = {{"content-type", "application/json"}};

void BM_EmbedOneText(benchmark::State& state) {
  Http1Connection backend(servers().backend.port());
  Http1Connection direct(servers().engine.port());
  const std::string request = R"({"text":"where is the request router"})";
  const std::string engine_request = R"({"input":"where is the request router","keep_alive":0,"model":"nomic-embed-text"})";
  std::vector<double> backend_us, direct_us;
  auto timed = [&](Http1Connection& c, std::string_view path, const HeaderList& h, std::string_view body,
                   std::vector<double>& out) {
    const auto t0 = Clock::now();
    if (!post(c, path, h, body)) state.SkipWithError("request failed");
    out.push_back(micros(Clock::now() - t0));
  };
  int round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      timed(backend, "/embed", backend_headers(), request, backend_us);
      timed(direct, "/api/embed", kJson, engine_request, direct_us);
    } else {
      timed(direct, "/api/embed", kJson, engine_request, direct_us);
      timed(backend, "/embed", backend_headers(), request, backend_us);
    }
  }
  state.counters["direct_p50_us"] = percentile(direct_us, 0.5);
  state.counters["backend_p50_us"] = percentile(backend_us, 0.5);
  state.counters["added_p50_us"] = percentile(backend_us, 0.5) - percentile(direct_us, 0.5);
  state.counters["added_p99_us"] = percentile(backend_us, 0.99) - percentile(direct_us, 0.99);
}
BENCHMARK(BM_EmbedOneText)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmbedBatch(benchmark::State& state) {
  const auto texts = batch_texts();
  const std::string request = "{\"texts\":" + json_texts(texts, 0, texts.size()) + ",\"model\":\"m\"}";
  std::vector<std::string> engine_requests;
  for (std::size_t first = 0; first < texts.size();) {
    const std::size_t last = embed_service::sub_batch_end(texts, first);
    engine_requests.push_back("{\"input\":" + json_texts(texts, first, last) + R"(,"keep_alive":"30s","model":"m"})");
    first = last;
  }
  Http1Connection backend(servers().backend.port());
  Http1Connection direct(servers().engine.port());
  // Warm: the backend's connection to the engine is open before the first reading.
  post(backend, "/embed-batch", backend_headers(), request);
  double backend_s = 0, direct_s = 0;
  std::size_t connects = 0;
  std::set<std::uint64_t> connections;
  for (auto _ : state) {
    const std::size_t accepted = servers().engine.connections_accepted();
    auto t0 = Clock::now();
    if (!post(backend, "/embed-batch", backend_headers(), request)) state.SkipWithError("batch failed");
    backend_s += std::chrono::duration<double>(Clock::now() - t0).count();
    connects += servers().engine.connections_accepted() - accepted;
    // The stand-in connections that carried this batch's sub-batches.
    const auto sent = servers().engine.requests_to("/api/embed");
    connections.clear();
    for (std::size_t i = sent.size() - engine_requests.size(); i < sent.size(); ++i) connections.insert(sent[i].connection);
    t0 = Clock::now();
    for (const auto& body : engine_requests) {
      if (!post(direct, "/api/embed", kJson, body)) state.SkipWithError("engine request failed");
    }
    direct_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["backend_texts_per_s"] = n * kBatchTexts / backend_s;
  state.counters["direct_texts_per_s"] = n * kBatchTexts / direct_s;
  state.counters["backend_cost_pct"] = (backend_s / direct_s - 1.0) * 100.0;
  state.counters["new_engine_connects_per_batch"] = static_cast<double>(connects) / n;
  state.counters["engine_connections_per_batch"] = static_cast<double>(connections.size());
}
BENCHMARK(BM_EmbedBatch)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAndWrite(benchmark::State& state) {
  // The eight engine answers of a batch, in the stand-in's number form.
  std::vector<std::string> answers;
  const auto texts = batch_texts();
  for (std::size_t first = 0; first < texts.size(); first += 32) {
    std::string body = R"({"model":"m","embeddings":[)";
    for (std::size_t i = first; i < first + 32; ++i) {
      body += i > first ? ",[" : "[";
      const auto v = test_support::standin_embedding(texts[i], kDimensions);
      for (std::size_t j = 0; j < v.size(); ++j) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6f", v[j]);
        body += (j ? "," : "") + std::string(buf);
      }
      body += "]";
    }
    answers.push_back(body + "]}");
  }
  std::size_t bytes = 0;
  double parse_s = 0, write_s = 0;
  for (auto _ : state) {
    wire_types::EmbedBatchResponse reply;
    reply.embeddings.reserve(kBatchTexts);
    auto t0 = Clock::now();
    for (const auto& a : answers) {
      auto vectors = ollama::embed::parse_embed_answer(a);
      if (!vectors) state.SkipWithError("parse failed");
      for (auto& v : *vectors) reply.embeddings.push_back(std::move(v));
    }
    auto t1 = Clock::now();
    http::Response written = routes::embed::batch_reply(reply);
    parse_s += std::chrono::duration<double>(t1 - t0).count();
    write_s += std::chrono::duration<double>(Clock::now() - t1).count();
    bytes = written.body.size();
    benchmark::DoNotOptimize(written);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse_s * 1000 / n;
  state.counters["write_ms"] = write_s * 1000 / n;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ParseAndWrite)->Unit(benchmark::kMillisecond);

void BM_GateAcquireRelease(benchmark::State& state) {
  const auto traffic_class =
      state.range(0) == 0 ? embed_traffic::EmbedTrafficClass::InteractiveQuery : embed_traffic::EmbedTrafficClass::BackgroundIndex;
  asio::io_context io(1);
  embed_traffic::NeverCancelled never;
  const concurrency_limiter::EngineScheduling scheduling;
  embed_traffic::EmbedTrafficGate gate(scheduling);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto guard = co_await gate.acquire(traffic_class, never);
          if (!guard) {
            state.SkipWithError("refused");
            break;
          }
          guard.value().release();
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_GateAcquireRelease)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_BatchPreemption(benchmark::State& state) {
  auto& engine = servers().engine;
  test_support::Reply silent;
  silent.never_answer = true;
  const auto texts = batch_texts();
  std::vector<double> held_us;
  for (auto _ : state) {
    engine.once("/api/embed", silent);
    const std::size_t sent = engine.requests_to("/api/embed").size();
    asio::io_context io(1);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ended{false};
    Clock::time_point chat_counted;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await servers().backend.services().engine.embed_batches.embed_batch(texts, "m", flag);
          held_us.push_back(micros(Clock::now() - chat_counted));
          ended = true;
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    while (engine.requests_to("/api/embed").size() == sent) std::this_thread::yield();
    // A chat request of the backend: counted, then waiting for the engine permit that the batch holds.
    asio::io_context chat_io(1);
    chat_counted = Clock::now();
    const concurrency_limiter::EngineScheduling& scheduling = servers().backend.scheduling();
    asio::co_spawn(
        chat_io,
        [&scheduling]() -> asio::awaitable<void> {
          auto slot = co_await scheduling.take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max());
          slot.value().release();
        },
        asio::detached);
    chat_io.run();
    runner.join();
    if (!ended) state.SkipWithError("batch did not end");
  }
  state.counters["engine_held_p50_us"] = percentile(held_us, 0.5);
  state.counters["engine_held_max_us"] = percentile(held_us, 1.0);
}
BENCHMARK(BM_BatchPreemption)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
