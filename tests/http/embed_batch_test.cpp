// POST /embed-batch end to end on the real server with the engine stand-in: the split into sub-batches
// and the order of the vectors, the engine requests, the checks before the gate in their order, the
// yield between background sub-batches (429 with Retry-After) and the interactive path that runs to
// its end, the count check, the per-call and whole-batch time limits (shortened), a client that leaves.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "embeddings/embed_service.hpp"
#include "http/embed_fixture.hpp"
#include "support/rejections.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace embed_e2e;
using test_support::Http1Connection;

std::string batch_body(const std::vector<std::string>& texts, std::string_view extra = "") {
  std::string out = "{\"texts\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + test_support::json_quote(texts[i]);
  return out + "]" + std::string(extra) + "}";
}

std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("text " + std::to_string(i));
  return out;
}

// The stand-in's answer to a request of `n` texts: n one-number vectors.
std::string batch_ones(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",[1]" : "[1]";
  return out + "]";
}

// A generation that starts waiting for the engine on a thread of its own, as a chat request would.
class PendingGeneration {
 public:
  explicit PendingGeneration(const concurrency_limiter::EngineScheduling& scheduling) : scheduling_(scheduling) {
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
          auto slot = co_await scheduling_.take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max());
          slot.value().release();
          done_ = true;
        },
        boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PendingGeneration() {
    // Only a failed test leaves it waiting.
    if (!done_) io_.stop();
    thread_.join();
  }
  bool done() const { return done_; }

 private:
  const concurrency_limiter::EngineScheduling& scheduling_;
  boost::asio::io_context io_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

using EmbedBatchRoute = EmbedRoutesTest;

TEST_F(EmbedBatchRoute, SplitsIntoSubBatchesAndKeepsTheOrder) {
  const auto texts = numbered(33);
  auto r = post("/embed-batch", batch_body(texts, R"(,"model":"m","keep_alive":"5m")"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto reply = wire_types::decode_document<wire_types::EmbedBatchResponse>(r->body);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->embeddings.size(), 33u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto want = test_support::standin_embedding(texts[i]);
    ASSERT_EQ(reply->embeddings[i].size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j) ASSERT_NEAR(reply->embeddings[i][j], want[j], 1e-6) << i;
  }
  const auto sent = engine_.requests_to("/api/embed");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].body.starts_with(R"({"input":["text 0","text 1",)")) << sent[0].body;
  EXPECT_TRUE(sent[0].body.ends_with(R"("text 31"],"keep_alive":"30s","model":"m"})")) << sent[0].body;
  EXPECT_EQ(sent[1].body, R"({"input":["text 32"],"keep_alive":"30s","model":"m"})");

  // Byte bounds: 5 x 20,000 -> five calls; 4 x 16,384 -> two of two; 2 x 100,000 -> two.
  struct Case {
    std::size_t count, bytes, calls;
  };
  for (const Case c : {Case{5, 20'000, 5}, Case{4, 16'384, 2}, Case{2, 100'000, 2}}) {
    const std::size_t before = engine_.requests_to("/api/embed").size();
    auto big = post("/embed-batch", batch_body(std::vector<std::string>(c.count, std::string(c.bytes, 'a'))));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(engine_.requests_to("/api/embed").size() - before, c.calls) << c.count << " x " << c.bytes;
  }

  // The interactive path and a zero keep-alive send 0.
  for (std::string_view extra : {R"(,"purpose":"query")", R"(,"keep_alive":"0s")"}) {
    ASSERT_EQ(post("/embed-batch", batch_body({"a"}, extra))->status, 200);
    EXPECT_EQ(last_engine_body(), R"({"input":["a"],"keep_alive":0,"model":"nomic-embed-text"})") << extra;
  }
  // One connection to the engine for all of it on each of the backend's two event loops (each loop
  // keeps its own engine connections; the requests came on connections of their own, spread over both).
  EXPECT_EQ(engine_.connections_accepted(), 2u);
}

TEST_F(EmbedBatchRoute, ChecksBeforeTheGateInTheirOrder) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  std::vector<std::string> at_total(20, std::string(100'000, 'a'));
  at_total.push_back(std::string(97'152, 'a'));  // 2,097,152 bytes
  std::vector<std::string> over_total = at_total;
  over_total.back() += "a";
  std::vector<std::string> over_total_and_long = over_total;
  over_total_and_long.front() += "a";
  std::vector<std::string> long_at_3 = {"a", "b", "c", std::string(100'001, 'd')};
  const Case cases[] = {
      {"empty", R"({"texts":[]})", 200, R"({"embeddings":[]})"},
      {"empty with a bad model", R"({"texts":[],"model":"a b"})", 400,
       R"({"code":"embed_error","error":"model name contains invalid characters"})"},
      {"257 texts", batch_body(numbered(257)), 413, R"({"code":"embed_error","error":"Batch size 257 exceeds maximum 256"})"},
      {"model before the count", batch_body(numbered(257), R"(,"model":"")"), 400,
       R"({"code":"embed_error","error":"model name must not be empty"})"},
      {"one byte over the total", batch_body(over_total), 413,
       R"({"code":"embed_error","error":"Batch text payload 2097153 bytes exceeds maximum 2097152"})"},
      {"the total before a long text", batch_body(over_total_and_long), 413,
       R"({"code":"embed_error","error":"Batch text payload 2097154 bytes exceeds maximum 2097152"})"},
      {"a long text", batch_body(long_at_3), 413,
       R"({"code":"embed_error","error":"texts[3] (100001 bytes) exceeds maximum length of 100000 bytes"})"},
  };
  // Also while a generation is in flight: none of these reaches the gate.
  auto generation = hold_generation();
  logging::Capture capture;
  for (const auto& c : cases) {
    auto r = post("/embed-batch", c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.reply) << c.name;
  }
  // The request line is logged also for refused batches (after the model check).
  EXPECT_EQ(capture.count("[embed-batch] model=nomic-embed-text texts=0 purpose=BackgroundIndex", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[embed-batch] model=nomic-embed-text texts=257 purpose=BackgroundIndex"), 1u);
  EXPECT_EQ(capture.count("texts=0 purpose"), 1u);
  generation.release();
  EXPECT_TRUE(engine_.requests().empty());

  // At the limits: 256 texts; exactly 2 MiB.
  for (const auto& texts : {numbered(256), at_total}) {
    auto r = post("/embed-batch", batch_body(texts));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  test_support::expect_oversized_body_refused(backend_.port(), backend_.token_header(), "/embed-batch");
}

TEST_F(EmbedBatchRoute, ChatThatStartsDuringTheFirstSubBatch) {
  // A background batch yields before its next sub-batch; an interactive one runs to its end.
  struct Case {
    const char* name;
    std::string extra;
    bool yields;
  };
  for (const Case& c : {Case{"background", "", true}, Case{"interactive", R"(,"purpose":"query")", false}}) {
    SCOPED_TRACE(c.name);
    // The first sub-batch is answered once a chat request is counted (waiting for the engine).
    std::atomic<bool> chat_waiting{false};
    Reply first = vectors_reply(batch_ones(32));
    first.answer_when = [&] { return chat_waiting.load(); };
    first.hold_deadline = 60s;  // only the condition, not the deadline, may let it go
    engine_.once("/api/embed", first);
    const std::size_t sent = engine_.requests_to("/api/embed").size();
    logging::Capture capture;
    Http1Connection conn(backend_.port());
    conn.send_request("POST", "/embed-batch", headers(), batch_body(numbered(100), c.extra));
    ASSERT_TRUE(test_support::eventually([&] { return engine_.requests_to("/api/embed").size() == sent + 1; }));
    PendingGeneration chat(backend_.scheduling());
    ASSERT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 1; }));
    chat_waiting = true;
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    if (c.yields) {
      EXPECT_EQ(r->status, 429);
      EXPECT_EQ(r->header("retry-after"), std::optional<std::string>("1"));
      // Built while the batch still held its background slot.
      EXPECT_EQ(r->body,
                R"({"error":"GENERATION_IN_PROGRESS","code":"GENERATION_IN_PROGRESS","retryable":true,"message":"generation in progress; retry after chat completes","waitQueueDepth":0,"interactiveActive":0,"backgroundActive":1})");
      EXPECT_EQ(capture.count("[embed-batch] preempted (GenerationInProgress) after 32/100 vectors; returning 429",
                              logging::Level::Info),
                1u);
      EXPECT_EQ(engine_.requests_to("/api/embed").size(), sent + 1);
    } else {
      ASSERT_EQ(r->status, 200);
      EXPECT_EQ(wire_types::decode_document<wire_types::EmbedBatchResponse>(r->body)->embeddings.size(), 100u);
      EXPECT_EQ(engine_.requests_to("/api/embed").size(), sent + 4);
    }
    // The chat gets the engine.
    EXPECT_TRUE(test_support::eventually([&] { return chat.done(); }));
  }
}

TEST_F(EmbedBatchRoute, InteractiveEmbeddingMakesABackgroundBatchYield) {
  std::atomic<bool> query_waiting{false};
  Reply first = vectors_reply(batch_ones(32));
  first.answer_when = [&] { return query_waiting.load(); };
  first.hold_deadline = 60s;  // only the condition, not the deadline, may let it go
  engine_.once("/api/embed", first);
  Http1Connection batch(backend_.port());
  batch.send_request("POST", "/embed-batch", headers(), batch_body(numbered(100)));
  ASSERT_TRUE(engine_.wait_for_requests(1));
  Http1Connection query(backend_.port());
  query.send_request("POST", "/embed", headers(), R"({"text":"where is main"})");
  ASSERT_TRUE(test_support::eventually([&] { return gate().counters().wait_queue_depth == 1; }));
  query_waiting = true;
  auto r = batch.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_TRUE(r->body.starts_with(R"({"error":"INTERACTIVE_PREEMPT")")) << r->body;
  // The query embedding goes next.
  auto q = query.read_response();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
}

TEST_F(EmbedBatchRoute, WrongNumberOfVectors) {
  engine_.once("/api/embed", vectors_reply(batch_ones(31)));
  auto r = post("/embed-batch", batch_body(numbered(40)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, R"({"code":"embed_error","error":"Ollama returned 31 embeddings for 32 inputs"})");
  // A failure of the call is answered as the call gives it.
  engine_.once("/api/embed", Reply::json(404, "{}"));
  r = post("/embed-batch", batch_body(numbered(2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(r->body.starts_with(R"({"code":"embed_model_missing")")) << r->body;
}

// The backend's limits shortened: each call 2 s, the batch 2.9 s (margins wide enough for a loaded
// machine).
class EmbedBatchRouteShortLimits : public EmbedRoutesTest {
 protected:
  EmbedBatchRouteShortLimits() : EmbedRoutesTest(short_limits()) {}
  static embed_service::EmbedServiceOptions short_limits() {
    embed_service::EmbedServiceOptions o = app::product_embed_options();
    o.call_time_limit = 2000ms;
    o.batch_time_limit = 2900ms;
    return o;
  }
};

TEST_F(EmbedBatchRouteShortLimits, CallAndBatchTimeLimits) {
  // One call that never ends: the call's own limit.
  engine_.once("/api/embed", silent());
  auto r = post("/embed-batch", batch_body(numbered(2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body,
            R"({"code":"embed_error","error":"Embedding request timed out while the local engine was under pressure"})");
  EXPECT_TRUE(engine_.wait_for_abandoned("/api/embed", 1));

  // Calls of 1 s each: two end normally, the third runs under what is left of the batch (at most
  // 900 ms, less than its own limit and than the call takes).
  Reply slow = vectors_reply(batch_ones(32));
  slow.head_delay = 1000ms;
  engine_.on("/api/embed", slow);
  r = post("/embed-batch", batch_body(numbered(100)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body,
            R"({"code":"embed_error","error":"Embedding batch deadline exceeded while the local engine was under pressure"})");
  EXPECT_EQ(engine_.requests_to("/api/embed").size(), 4u);
  EXPECT_TRUE(engine_.wait_for_abandoned("/api/embed", 2));
}

TEST_F(EmbedBatchRoute, ClientThatLeavesMidBatch) {
  engine_.once("/api/embed", vectors_reply(batch_ones(32)));
  engine_.once("/api/embed", silent());
  {
    Http1Connection c(backend_.port());
    c.send_request("POST", "/embed-batch", headers(), batch_body(numbered(100)));
    ASSERT_TRUE(engine_.wait_for_requests(2));
    c.close();
  }
  EXPECT_TRUE(engine_.wait_for_abandoned("/api/embed", 1));
  EXPECT_TRUE(test_support::eventually([&] { return gate_idle(backend_); }));
}

}  // namespace
