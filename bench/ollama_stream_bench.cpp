// Stream pass-through of the engine client: the engine stand-in writes chat reply lines as fast as it
// can, the chat stream reads them into items.
//
//   BM_ChatStreamPassThrough/L/W   L lines per reply, W lines per write of the stand-in (W = 1: one
//                                  chunk and one flush per line): lines per second through the reader.
//   BM_ChatStreamLatency           lines written 1 ms apart, each stamped with the time it left the
//                                  stand-in: the time until its item comes out of the chat stream;
//                                  the same for the bare body pieces of the HTTP client (the transport
//                                  alone) and for those pieces fed to the line reader by hand;
//                                  "added_*" (stream - transport) is the stream reader's own share.
//   BM_StreamParserLines           the line reader alone, over an in-memory body.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ollama/client.hpp"
#include "ollama/http_client.hpp"
#include "ollama/stream.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "stream_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::stream;
using test_support::BodyWrite;
using test_support::chat_line;
using test_support::Reply;
using namespace bench_support;

// The engine endpoints of the streams: the stand-in's.
ollama::client::Endpoints& endpoints() {
  static auto* e = new ollama::client::Endpoints;
  return *e;
}

test_support::EngineStandin& engine() {
  static test_support::EngineStandin* e = [] {
    auto* s = new test_support::EngineStandin;
    endpoints().set_ollama_url(s->base_url(), ollama::client::EndpointSource::configured());
    return s;
  }();
  return *e;
}

ChatInput input() {
  ChatInput in;
  in.model = "m";
  in.messages = {{"user", "hi"}};
  return in;
}

// A POST to the stand-in's /api/generate, read by hand as body data.
ollama::client::HttpRequest generate_request() {
  ollama::client::HttpRequest r;
  r.method = "POST";
  r.url = engine().base_url() + "/api/generate";
  r.body = "{}";
  return r;
}

// Every item of one chat stream; returns how many there were.
std::size_t drain_chat() {
  return test_support::run_async([]() -> asio::awaitable<std::size_t> {
    ItemStream s = chat_stream(endpoints(), input());
    std::size_t n = 0;
    while (auto item = co_await s.next()) ++n;
    co_return n;
  }());
}

void BM_ChatStreamPassThrough(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const auto per_write = static_cast<std::size_t>(state.range(1));
  engine().on("/api/chat", Reply::stream(line_writes(lines, per_write)));
  std::size_t total = 0;
  for (auto _ : state) {
    const std::size_t n = drain_chat();
    if (n != lines) state.SkipWithError("lost items");
    total += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// The same replies read as bare body data of the HTTP client: what the transport alone allows.
void BM_TransportPassThrough(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const auto per_write = static_cast<std::size_t>(state.range(1));
  engine().on("/api/generate", Reply::stream(line_writes(lines, per_write)));
  std::size_t total = 0;
  for (auto _ : state) {
    total += test_support::run_async([]() -> asio::awaitable<std::size_t> {
      auto head = co_await endpoints().http_client().send(generate_request());
      std::size_t n = 0;
      if (!head) co_return n;
      for (;;) {
        auto piece = co_await head->next_data();
        if (!piece || !*piece) break;
        for (char c : **piece) n += c == '\n';
      }
      co_return n;
    }());
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransportPassThrough)->Args({10000, 1})->Args({10000, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ChatStreamPassThrough)
    ->Args({10000, 1})
    ->Args({10000, 64})
    ->Args({100000, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reads one stamped reply as body pieces of the HTTP client; with a parser, through its lines too.
void read_pieces(std::vector<double>& out_us, StreamParser* parser) {
  test_support::run_async([&]() -> asio::awaitable<int> {
    auto head = co_await endpoints().http_client().send(generate_request());
    if (!head) co_return 1;
    std::deque<StreamItem> items;
    for (;;) {
      auto piece = co_await head->next_data();
      if (!piece || !*piece) break;
      if (!parser) {
        collect_stamps(**piece, now_ns(), out_us);
        continue;
      }
      parser->feed(**piece);
      while (parser->next_line(items)) {
        for (const auto& i : items) collect_stamps(i.text, now_ns(), out_us);
        items.clear();
      }
    }
    co_return 0;
  }());
}

void BM_ChatStreamLatency(benchmark::State& state) {
  constexpr int kLines = 200;
  std::vector<BodyWrite> writes;
  for (int i = 0; i < kLines; ++i) writes.push_back({i == 0 ? 0ms : 1ms, chat_line("<t" + std::string(kStamp) + ">") + "\n"});
  Reply reply = Reply::stream(std::move(writes));
  reply.stamp_marker = std::string(kStamp);
  engine().on("/api/chat", reply);
  engine().on("/api/generate", reply);
  std::vector<double> stream_us, transport_us, parser_us;
  auto through_stream = [&] {
    test_support::run_async([&]() -> asio::awaitable<int> {
      ItemStream s = chat_stream(endpoints(), input());
      while (auto item = co_await s.next()) collect_stamps(item->text, now_ns(), stream_us);
      co_return 0;
    }());
  };
  auto through_transport = [&] { read_pieces(transport_us, nullptr); };
  auto through_parser = [&] {
    StreamParser parser(StreamFormat::Chat);
    read_pieces(parser_us, &parser);
  };
  int round = 0;
  for (auto _ : state) {
    // The three readings take turns in every position, so that the order does not favour one.
    switch (round++ % 3) {
      case 0: through_stream(); through_transport(); through_parser(); break;
      case 1: through_transport(); through_parser(); through_stream(); break;
      default: through_parser(); through_stream(); through_transport(); break;
    }
  }
  for (auto [name, v] : {std::pair{"stream", &stream_us}, {"transport", &transport_us}, {"parser", &parser_us}}) {
    state.counters[std::string(name) + "_mean_us"] = mean(*v);
    state.counters[std::string(name) + "_p50_us"] = percentile(*v, 0.5);
    state.counters[std::string(name) + "_p99_us"] = percentile(*v, 0.99);
  }
  state.counters["added_mean_us"] = mean(stream_us) - mean(transport_us);
  state.counters["added_p50_us"] = percentile(stream_us, 0.5) - percentile(transport_us, 0.5);
  state.counters["lines"] = static_cast<double>(stream_us.size());
}
BENCHMARK(BM_ChatStreamLatency)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamParserLines(benchmark::State& state) {
  std::string body;
  const int kLines = 10000;
  for (int i = 0; i < kLines; ++i) body += chat_line("tok" + std::to_string(i % 100) + " ", std::nullopt, false) + "\n";
  std::deque<StreamItem> items;
  for (auto _ : state) {
    StreamParser parser(StreamFormat::Chat);
    for (std::size_t off = 0; off < body.size(); off += 16384) {
      parser.feed(std::string_view(body).substr(off, 16384));
      while (parser.next_line(items)) {
        benchmark::DoNotOptimize(items.back());
        items.clear();
      }
    }
    parser.finish(items);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StreamParserLines)->Unit(benchmark::kMillisecond);

}  // namespace
