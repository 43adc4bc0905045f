// The batch embedding service against the engine stand-in: its checks in order, the split into
// sub-batches, the request it sends, the vectors in order; the pre-checks, the background admission,
// the watchers that abandon a request for a generation, an interactive embedding or the cancel flag;
// the batch permit; the time limit; the service-side failure table; the diagnostics events.

#include "embeddings/embed_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/index_signals.hpp"
#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "ollama/embed.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/async_test.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using embed_service::EmbedServiceError;
using embed_service::Vectors;
using test_support::Reply;
using test_support::ReplyEnd;
using Outcome = corvanti::Result<Vectors, EmbedServiceError>;
using Task = std::shared_ptr<test_support::SpawnedTask<Outcome>>;

// Each text is the prefix, a space and its index, so words(3) gives "text 0", "text 1" and "text
// 2". Distinct texts give each one its own vector from the test engine, and their byte lengths are
// predictable: 6 bytes for indexes 0 to 9 and 7 bytes for 10 to 99.
std::vector<std::string> words(std::size_t count, std::string_view prefix = "text") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(prefix) + " " + std::to_string(i));
  return out;
}

// The stand-in's vector of a text, as the backend reads it (six decimals, narrowed).
void expect_vector_of(const std::vector<float>& got, std::string_view text) {
  // The sizes are compared first, so got[i] stays in range. ASSERT_NEAR then stops at the first
  // value that differs by more than 1e-6.
  const auto want = test_support::standin_embedding(text);
  ASSERT_EQ(got.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << text;
}

// A reply whose "embeddings" member is exactly `json`.
Reply embeddings(std::string json) { return Reply::json(200, "{\"model\":\"m\",\"embeddings\":" + json + "}"); }

// A comma goes before every value after the first, so vector_of(3) gives "[0.5,0.5,0.5]" and
// vector_of(0) gives "[]". It builds vectors exactly at and just past the 8192-value bound.
std::string vector_of(std::size_t dimensions) {
  std::string out = "[";
  for (std::size_t i = 0; i < dimensions; ++i) out += i ? ",0.5" : "0.5";
  return out + "]";
}

// The engine never answers this reply, so the client is left waiting; tests use it to reach the
// time limit or to abandon a request while it is in flight.
Reply silent() {
  Reply r;
  r.never_answer = true;
  return r;
}

// Each test gets a fresh engine, a scheduling, a gate over it and a service over the gate. The
// shared io_context drives every task, and TearDown checks that each permit and counter came back.
class EmbedService : public ::testing::Test {
 protected:
  // The endpoints start pointed at the test engine as a configured URL. The diagnostics variable
  // is cleared so diagnostics events stay off unless a test turns them on.
  EmbedService() {
    endpoints->set_ollama_url(engine.base_url(), ollama::client::EndpointSource::configured());
    env.unset(std::string(index_signals::kDiagnosticsVariable));
  }
  // Endpoints read afresh from the environment of this moment, and a service over them.
  void fresh_endpoints() {
    // The old service goes first because it was built over the endpoints object that emplace is
    // about to destroy and rebuild.
    service.reset();
    endpoints.emplace();
    service = std::make_unique<embed_service::EmbedBatchService>(gate, *endpoints, options());
  }
  void TearDown() override {
    // Every path, including refusal, cancellation, time-out and engine failure, must leave the
    // gate's three counters at zero and both one-permit semaphores free again.
    EXPECT_EQ(gate.counters(), (embed_traffic::EmbedTrafficCounters{0, 0, 0}));
    EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 1u);
    EXPECT_EQ(service->batch_semaphore()->available_permits(), 1u);
    // Never more than one embedding request with the engine.
    EXPECT_LE(engine.max_in_flight("/api/embed"), 1u);
  }

  // `texts` must outlive the task.
  Task start(const std::vector<std::string>& texts, std::string model = "m") {
    // The texts are passed by reference and the model is moved. Every batch shares the fixture's
    // cancel flag, so a test that sets it must clear it again before the next batch.
    return test_support::spawn_task(io.get_executor(), service->embed_batch(texts, std::move(model), flag));
  }
  // The io_context is driven until the task finishes. An exception thrown inside the task is
  // rethrown here so that it fails the test instead of being lost.
  Outcome run(const std::vector<std::string>& texts, std::string model = "m") {
    auto t = start(texts, std::move(model));
    EXPECT_TRUE(test_support::run_until(io, [&] { return t->done.load(); }));
    if (t->error) std::rethrow_exception(t->error);
    return std::move(*t->value);
  }
  // Returns whether the task finished instead of asserting, so the caller picks ASSERT or EXPECT.
  bool settle(const Task& t) {
    return test_support::run_until(io, [&] { return t->done.load(); });
  }
  // Reads back the "input" array of each recorded request by stepping from quote to quote. This
  // only works because the texts from words() contain no quotes or escapes.
  std::vector<std::vector<std::string>> inputs_sent() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : engine.requests_to("/api/embed")) {
      std::vector<std::string> texts;
      // The 9 is the length of "input":[ with its quotes, so `at` lands on the opening quote of
      // the first text.
      std::size_t at = r.body.find("\"input\":[") + 9;
      // Example: for ["a 0","a 1"] it takes "a 0", steps over the comma, takes "a 1", then stops
      // at the closing bracket because that is not a quote.
      while (r.body[at] == '"') {
        const std::size_t end = r.body.find('"', at + 1);
        texts.push_back(r.body.substr(at + 1, end - at - 1));
        at = end + 1;
        if (r.body[at] == ',') ++at;
      }
      out.push_back(std::move(texts));
    }
    return out;
  }

  // Never destroyed: the engine client's thread may still be leaving a completion it has just posted
  // into the context when the test ends.
  static asio::io_context& shared_io() {
    // The pointer is kept in a static, so every test in the process runs on this one context,
    // created with a concurrency hint of one thread.
    static asio::io_context* ctx = new asio::io_context(1);
    return *ctx;
  }

  // The service's options: the product's limits unless shortened, and the machine's load as `busy` says.
  embed_service::EmbedServiceOptions options(std::chrono::milliseconds call_limit = embed_service::kCallTimeLimit) {
    // system_busy reads `busy` at every call, so a test can flip it between batches without
    // rebuilding the service.
    embed_service::EmbedServiceOptions o;
    o.call_time_limit = call_limit;
    o.system_busy = [this] { return busy.load(); };
    return o;
  }

  test_support::EngineStandin engine;
  test_support::ScopedEnv env;
  asio::io_context& io = shared_io();
  // The flag is shared and atomic, so storing true while a batch is in flight is seen by the
  // service's watchers.
  index_signals::IndexCancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> busy{false};
  // The scheduling of the generations below, the gate over it (the generations are counted there and
  // take its ENGINE_SEMAPHORE, which the gate hands out) and the service over the gate.
  concurrency_limiter::EngineScheduling scheduling;
  // Members are built in declaration order. The gate must come after the scheduling it wraps, and
  // the service after both the gate and the endpoints; destruction runs in reverse, so the service
  // goes first.
  embed_traffic::EmbedTrafficGate gate{scheduling};
  // The engine and embedding endpoints the service calls.
  std::optional<ollama::client::Endpoints> endpoints{std::in_place};
  std::unique_ptr<embed_service::EmbedBatchService> service =
      std::make_unique<embed_service::EmbedBatchService>(gate, *endpoints, options());
};

// sub_batch_end returns one past the last text of the sub-batch that begins at `first`. The cases
// show at most 32 texts and a 32,768-byte budget: 16,000 + 16,768 = 32,768 fits in one sub-batch,
// 16,769 does not, and a text over the budget still goes alone.
TEST(SubBatches, SplitByCountAndBytes) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> batches;  // texts per sub-batch
  };
  const Case cases[] = {
      {std::vector<std::size_t>(33, 10), {32, 1}},
      {std::vector<std::size_t>(5, 20000), {1, 1, 1, 1, 1}},
      {std::vector<std::size_t>(4, 16384), {2, 2}},
      {{16000, 16768}, {2}},
      {{16000, 16769}, {1, 1}},
      {{100000, 100000}, {1, 1}},
      {{50000}, {1}},
      {{10, 50000, 10}, {1, 1, 1}},
      {std::vector<std::size_t>(64, 0), {32, 32}},
  };
  // The loop only ends because sub_batch_end always moves past `first`, even for a single
  // 100,000-byte text.
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (std::size_t n : c.sizes) texts.emplace_back(n, 'a');
    std::vector<std::size_t> got;
    for (std::size_t first = 0; first < texts.size();) {
      const std::size_t last = embed_service::sub_batch_end(texts, first);
      got.push_back(last - first);
      first = last;
    }
    EXPECT_EQ(got, c.batches);
  }
}

// The refusals come in a fixed order. An empty list succeeds before the model is looked at, a
// count over 256 is refused before the model, the model before the 2 MiB total, and the total
// before the 100,000-byte per-text bound.
TEST_F(EmbedService, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string model;
    std::string_view code;  // empty: an empty list, no error
  };
  std::vector<std::string> over_total(21, std::string(100'000, 'a'));
  over_total.push_back(std::string(97'153, 'a'));  // 2,097,153 bytes
  std::vector<std::string> at_total(20, std::string(100'000, 'a'));
  at_total.push_back(std::string(97'152, 'a'));
  // The total is 100,002 bytes, well under 2 MiB, so only the per-text check can refuse this list.
  std::vector<std::string> long_item = {"a", std::string(100'001, 'b')};
  const Case cases[] = {
      {"empty, even with a bad model", {}, "bad model!", ""},
      {"257 texts before the model", words(257), "bad model!", "embed_batch_too_large"},
      {"model", words(3), "bad model!", "invalid_embed_model"},
      {"empty model", words(3), "", "invalid_embed_model"},
      {"total over 2 MiB", over_total, "m", "embed_batch_bytes_too_large"},
      {"one text over 100,000 bytes", long_item, "m", "embed_item_too_large"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.texts, c.model);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_TRUE(r->empty()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), EmbedServiceError::invalid_input(c.code)) << c.name;
    }
  }
  // No refusal reached the engine; every check runs before the first request.
  EXPECT_TRUE(engine.requests().empty());

  // At the limits exactly: accepted (the total passes; items of exactly 100,000 bytes pass).
  Outcome r = run(at_total);
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r->size(), at_total.size());
}

TEST_F(EmbedService, SplitsSendsAndKeepsTheOrder) {
  // The endpoints read the environment only when they are built, so fresh_endpoints is needed for
  // the new URL to take effect.
  env.set("EMBED_OLLAMA_URL", engine.base_url() + "//");  // trailing slashes leave the path single
  fresh_endpoints();
  // 33 texts split into 32 and 1, so exactly two requests go out.
  const auto texts = words(33, "alpha beta");
  Outcome r = run(texts, "nomic-embed-text");
  ASSERT_TRUE(r.ok()) << r.error().code;
  ASSERT_EQ(r->size(), 33u);
  for (std::size_t i = 0; i < texts.size(); ++i) expect_vector_of((*r)[i], texts[i]);

  const auto sent = engine.requests_to("/api/embed");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/embed");
  // The whole body is compared byte for byte, so key order, spacing and the "30s" keep_alive are
  // all part of the expected request.
  EXPECT_EQ(sent[1].body, R"({"input":["alpha beta 32"],"keep_alive":"30s","model":"nomic-embed-text"})");
  const auto inputs = inputs_sent();
  EXPECT_EQ(inputs[0].size(), 32u);
  EXPECT_EQ(inputs[0].front(), "alpha beta 0");
  // One connection for the whole batch.
  EXPECT_EQ(engine.connections_accepted(), 1u);
}

// The raw status and body are classified and then mapped to the service's error. The
// runner-terminated text counts only on a 500, and it is matched without regard to case; the same
// text on a 502 stays permanent, and an unknown 599 is permanent too.
TEST(ServiceClassification, EngineFailureAnswers) {
  using embed_traffic::EmbedServiceError;
  struct Case {
    unsigned status;
    std::string_view body;
    EmbedServiceError expected;
  };
  const Case cases[] = {
      {404, R"({"error":"model \"x\" not found, try pulling it first"})", EmbedServiceError::permanent("embed_http_failed")},
      {429, "", EmbedServiceError::transient("embed_http_failed")},
      {503, R"({"error":"server busy"})", EmbedServiceError::transient("embed_http_failed")},
      {500, R"({"error":"llama runner process has terminated: exit status 2"})",
       EmbedServiceError::transient("embed_runner_dead")},
      {500, R"({"error":"LLAMA RUNNER PROCESS HAS TERMINATED"})", EmbedServiceError::transient("embed_runner_dead")},
      {500, "error: invalid argument: --load-mode", EmbedServiceError::transient("embed_runner_dead")},
      {500, R"({"error":"boom"})", EmbedServiceError::transient("embed_http_failed")},
      {502, R"({"error":"llama runner process has terminated"})", EmbedServiceError::permanent("embed_http_failed")},
      {599, "", EmbedServiceError::permanent("embed_http_failed")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed_service::answer_error(ollama::embed::classify_failure(c.status, c.body)), c.expected) << c.status << " " << c.body;
  }
}

// Two texts are sent by default, so one vector or none is a count mismatch. "[[]]" shows the count
// is checked before the dimensions, and 8193 values is over the bound while 8192 passes.
TEST_F(EmbedService, FailureAnswersOfTheEngine) {
  struct Case {
    const char* name;
    Reply reply;
    EmbedServiceError expected;
    std::size_t texts = 2;
  };
  // The reply ends partway through its body, and that counts as a permanent parse failure rather
  // than a failed request.
  Reply cut_body = Reply::json(200, R"({"embeddings":[[0.5)");
  cut_body.end = ReplyEnd::Cut;
  const auto P = [](std::string_view c) { return EmbedServiceError::permanent(c); };
  const auto T = [](std::string_view c) { return EmbedServiceError::transient(c); };
  const Case cases[] = {
      {"404", Reply::json(404, R"({"error":"model \"x\" not found, try pulling it first"})"), P("embed_http_failed")},
      {"429", Reply::json(429, "{}"), T("embed_http_failed")},
      {"500 runner", Reply::json(500, R"({"error":"llama runner process has terminated: exit status 2"})"),
       T("embed_runner_dead")},
      {"500 runner, capitals", Reply::json(500, R"({"error":"LLAMA RUNNER PROCESS HAS TERMINATED"})"),
       T("embed_runner_dead")},
      {"500 plain", Reply::json(500, R"({"error":"boom"})"), T("embed_http_failed")},
      {"502 runner", Reply::json(502, R"({"error":"llama runner process has terminated"})"), P("embed_http_failed")},
      {"503", Reply::json(503, R"({"error":"server busy"})"), T("embed_http_failed")},
      {"599", Reply::json(599, ""), P("embed_http_failed")},
      {"cut in the body", cut_body, P("embed_parse_failed")},
      {"not JSON", Reply::json(200, "oops"), P("embed_parse_failed")},
      {"no embeddings", Reply::json(200, "{}"), P("embed_parse_failed")},
      {"embeddings not a list", embeddings("\"x\""), P("embed_parse_failed")},
      {"a text among numbers", embeddings("[[1,\"a\"],[1]]"), P("embed_parse_failed")},
      {"embeddings twice", Reply::json(200, R"({"embeddings":[[1],[1]],"embeddings":[[1],[1]]})"),
       P("embed_parse_failed")},
      {"trailing text", Reply::json(200, R"({"embeddings":[[1],[1]]} x)"), P("embed_parse_failed")},
      {"count short", embeddings("[[0.5]]"), P("embed_count_mismatch")},
      {"none at all", embeddings("[]"), P("embed_count_mismatch")},
      {"count before dimensions", embeddings("[[]]"), P("embed_count_mismatch")},
      {"an empty vector", embeddings("[[0.5],[]]"), P("embed_dimension_invalid")},
      {"8193 values", embeddings("[[0.5]," + vector_of(8193) + "]"), P("embed_dimension_invalid")},
      // Over the client's bound on whole replies (64 MiB): the transfer is abandoned.
      {"a reply over 64 MiB", embeddings("[[0.5]," + std::string(64u << 20, ' ') + "[0.5]]"), P("embed_parse_failed")},
  };
  // once() answers only the next request to the path, and later requests get the engine's usual
  // answer.
  for (const auto& c : cases) {
    engine.once("/api/embed", c.reply);
    Outcome r = run(words(c.texts));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // Accepted: 8192 values, extra keys, the array form of the reply.
  for (const Reply& reply : {embeddings("[" + vector_of(8192) + "," + vector_of(1) + "]"),
                             Reply::json(200, R"({"x":{"y":[1]},"embeddings":[[1.5],[2]],"z":null})"),
                             Reply::json(200, R"([[[1.5],[2]]])")}) {
    engine.once("/api/embed", reply);
    Outcome r = run(words(2));
    ASSERT_TRUE(r.ok()) << r.error().code;
    EXPECT_EQ(r->size(), 2u);
  }

  // The request does not get through: the connection is closed before any status line (every time,
  // since the client sends a request again once when a reused connection closes that way), or nothing
  // listens.
  test_support::EngineStandin closing;
  // The connection is closed before any status line. The second address has nothing listening;
  // both outcomes are the transient embed_request_failed.
  Reply cut_head;
  cut_head.close_before_head = true;
  closing.on("/api/embed", cut_head);
  for (const std::string& base : {closing.base_url(), "http://127.0.0.1:" + std::to_string(test_support::closed_port())}) {
    // The URL is changed on the same endpoints object the service was built over, without
    // rebuilding the service.
    endpoints->set_ollama_url(base, ollama::client::EndpointSource::configured());
    Outcome refused = run(words(1));
    ASSERT_FALSE(refused.ok()) << base;
    EXPECT_EQ(refused.error(), T("embed_request_failed")) << base;
  }
}

// The generation slot has no deadline (time_point::max), and poll lets it actually be taken before
// the batch starts.
TEST_F(EmbedService, PreChecksAndAdmissionEndTheBatchBeforeAnyRequest) {
  // A generation in flight.
  auto gen = test_support::spawn_task(
      io.get_executor(), scheduling.take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max()));
  test_support::poll(io);
  Outcome r = run(words(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EmbedServiceError::transient("GENERATION_IN_PROGRESS"));
  // The slot is given back so the gate and scheduling counters balance for TearDown.
  gen->value->value().release();

  // A background /embed-batch holds the background slot: the pre-checks pass, admission refuses.
  embed_traffic::NeverCancelled never;
  auto background = test_support::spawn_task(
      io.get_executor(), gate.acquire(embed_traffic::EmbedTrafficClass::BackgroundIndex, never));
  // The background class is held before the batch starts, so the batch is refused at admission
  // rather than waiting.
  ASSERT_TRUE(test_support::run_until(io, [&] { return background->done.load(); }));
  r = run(words(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EmbedServiceError::transient("INTERACTIVE_PREEMPT"));
  background->value->value().release();

  // The machine is busy.
  busy = true;
  r = run(words(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EmbedServiceError::transient("system_busy"));
  busy = false;

  // The flag already set.
  flag->store(true);
  r = run(words(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EmbedServiceError::cancelled());
  // None of the four refusals sent anything to the engine.
  EXPECT_TRUE(engine.requests().empty());
}

// The stand-in answers the sub-batch that starts with "text 0" and never answers the next one.
void answer_first_sub_batch_only(test_support::EngineStandin& engine) {
  // Only the body containing the quoted text "text 0" is answered, with 32 one-value vectors.
  // Every later sub-batch stays unanswered, so a batch of 40 hangs on its second request of 8
  // texts.
  engine.on("/api/embed", [](const test_support::RecordedRequest& req) {
    if (req.body.find("\"text 0\"") == std::string::npos) return silent();
    std::string vectors = "[";
    for (int i = 0; i < 32; ++i) vectors += i ? ",[0.5]" : "[0.5]";
    return embeddings(vectors + "]");
  });
}

TEST_F(EmbedService, RequestInFlightIsAbandonedWhenItMustYield) {
  enum class Cause { Generation, Interactive, CancelFlag };
  struct Case {
    const char* name;
    Cause cause;
    EmbedServiceError expected;
  };
  const Case cases[] = {
      {"a chat starts", Cause::Generation, EmbedServiceError::transient("GENERATION_IN_PROGRESS")},
      {"an interactive embedding waits", Cause::Interactive, EmbedServiceError::transient("INTERACTIVE_PREEMPT")},
      {"the cancel flag", Cause::CancelFlag, EmbedServiceError::cancelled()},
  };
  embed_traffic::NeverCancelled never;
  answer_first_sub_batch_only(engine);
  const auto texts = words(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CancelFlag case leaves the flag set, so it is cleared first. The counts taken before the
    // batch make each case check only its own requests.
    flag->store(false);
    const std::size_t abandoned = engine.abandoned("/api/embed");
    const std::size_t sent = engine.requests_to("/api/embed").size();
    auto t = start(texts);
    // Two requests means the first sub-batch has been answered and the second is in flight,
    // unanswered.
    ASSERT_TRUE(test_support::run_until(io, [&] { return engine.requests_to("/api/embed").size() == sent + 2; }));

    std::shared_ptr<test_support::SpawnedTask<concurrency_limiter::SlotResult>> gen;
    std::shared_ptr<test_support::SpawnedTask<embed_traffic::AcquireResult>> interactive;
    const auto triggered = std::chrono::steady_clock::now();
    switch (c.cause) {
      case Cause::Generation:
        gen = test_support::spawn_task(
            io.get_executor(), scheduling.take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max()));
        break;
      case Cause::Interactive:
        interactive = test_support::spawn_task(
            io.get_executor(), gate.acquire(embed_traffic::EmbedTrafficClass::InteractiveQuery, never));
        break;
      case Cause::CancelFlag: flag->store(true); break;
    }
    // The time is measured from the trigger, not from the start of the batch.
    ASSERT_TRUE(settle(t));
    const auto took = std::chrono::steady_clock::now() - triggered;
    ASSERT_FALSE(t->value->ok());
    EXPECT_EQ(t->value->error(), c.expected);
    // The watchers look every 25 ms; the bound here only guards against waiting for the engine, which
    // stays silent for 30 s.
    EXPECT_LT(took, 10s);
    // The measured delay goes into the test report under the cause's index: 0 for Generation, 1
    // for Interactive and 2 for CancelFlag.
    RecordProperty(std::string("abandoned_after_us_") + std::to_string(static_cast<int>(c.cause)),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // The transfer was abandoned: its connection closed.
    EXPECT_TRUE(engine.wait_for_abandoned("/api/embed", abandoned + 1));
    // The engine went to whoever made the batch yield.
    if (gen) {
      ASSERT_TRUE(test_support::run_until(io, [&] { return gen->done.load(); }));
      ASSERT_TRUE(gen->value->ok());
      gen->value->value().release();
    }
    if (interactive) {
      ASSERT_TRUE(test_support::run_until(io, [&] { return interactive->done.load(); }));
      ASSERT_TRUE(interactive->value->ok());
      interactive->value->value().release();
    }
  }
}

// The only batch permit is held here, so the new batch must queue on it, which waiter_count
// confirms.
TEST_F(EmbedService, CancelWhileWaitingForTheBatchPermitNeverTakesIt) {
  auto held = service->batch_semaphore()->try_acquire();
  ASSERT_TRUE(held);
  const auto texts = words(2);
  auto t = start(texts);
  test_support::poll(io);
  EXPECT_FALSE(t->done);
  EXPECT_EQ(service->batch_semaphore()->waiter_count(), 1u);
  // Setting the flag while the batch is waiting removes the waiter. After the held permit is
  // released, one permit is free again, which shows the cancelled batch never took it.
  flag->store(true);
  ASSERT_TRUE(settle(t));
  EXPECT_EQ(t->value->error(), EmbedServiceError::cancelled());
  EXPECT_EQ(service->batch_semaphore()->waiter_count(), 0u);
  held.release();
  EXPECT_EQ(service->batch_semaphore()->available_permits(), 1u);
  EXPECT_TRUE(engine.requests().empty());

  // A second batch waits for the first and then runs.
  flag->store(false);
  // The earlier permit was already released, so try_acquire takes the single permit again and
  // makes the second batch wait.
  held = service->batch_semaphore()->try_acquire();
  auto second = start(texts);
  test_support::poll(io);
  EXPECT_FALSE(second->done);
  held.release();
  ASSERT_TRUE(settle(second));
  EXPECT_TRUE(second->value->ok());
}

TEST_F(EmbedService, RequestOverItsTimeLimit) {
  // The real limit, once: 45 seconds.
  EXPECT_EQ(embed_service::kCallTimeLimit, 45s);
  EXPECT_EQ(service->call_time_limit(), 45s);
  // The service is rebuilt with a 150 ms call limit so the silent reply times out quickly.
  service = std::make_unique<embed_service::EmbedBatchService>(gate, *endpoints, options(150ms));
  engine.once("/api/embed", silent());
  Outcome r = run(words(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EmbedServiceError::transient("embed_timeout"));
  // The timed-out transfer is abandoned on the engine's side. The batch after it succeeds, so a
  // time-out leaves no lasting state.
  EXPECT_TRUE(engine.wait_for_abandoned("/api/embed", 1));
  // The next batch gets through.
  Outcome next = run(words(2));
  EXPECT_TRUE(next.ok());
}

TEST_F(EmbedService, DiagnosticsEventsOnlyWithTheSwitchOn) {
  // Only events with the diagnostics target are kept, and each one must be logged at Info level.
  auto diagnostics = [](const logging::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.target == "rag_diagnostics") {
        EXPECT_EQ(e.level, logging::Level::Info);
        out.push_back(e.message);
      }
    }
    return out;
  };
  logging::Capture capture;
  ASSERT_TRUE(run(words(33)).ok());
  EXPECT_TRUE(diagnostics(capture).empty());

  // The variable is set after the service was built, and it takes effect on the next batch, so it
  // is read while the batch runs.
  env.set(std::string(index_signals::kDiagnosticsVariable), "on");
  ASSERT_TRUE(run(words(33)).ok());
  auto events = diagnostics(capture);
  // One event per sub-batch: 33 texts split into 32 and 1. The first sub-batch has 10 × 6 + 22 × 7
  // = 214 bytes, and "text 32" alone is 7 bytes.
  ASSERT_EQ(events.size(), 2u);
  // "text 0" .. "text 9" are 6 bytes, "text 10" .. "text 31" 7 bytes.
  EXPECT_TRUE(events[0].starts_with("RAG embedding batch completed model=m batch_items=32 batch_bytes=214 elapsed_ms="))
      << events[0];
  EXPECT_TRUE(events[0].ends_with(" embedding_count=32 outcome=ok")) << events[0];
  EXPECT_TRUE(events[1].starts_with("RAG embedding batch completed model=m batch_items=1 batch_bytes=7 ")) << events[1];

  capture.clear();
  // A failed sub-batch logs a "failed" event carrying its error code. Two six-byte texts give
  // batch_bytes=12.
  engine.once("/api/embed", Reply::json(404, R"({"error":"model not found"})"));
  ASSERT_FALSE(run(words(2)).ok());
  events = diagnostics(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("RAG embedding batch failed model=m batch_items=2 batch_bytes=12 elapsed_ms="))
      << events[0];
  EXPECT_TRUE(events[0].ends_with(" error_code=embed_http_failed outcome=error")) << events[0];

  // A cancelled request logs nothing.
  capture.clear();
  // The first sub-batch of 40 is answered and logs its completion; the cancelled second one adds
  // no event.
  answer_first_sub_batch_only(engine);
  const std::size_t sent = engine.requests_to("/api/embed").size();
  const auto texts = words(40);
  auto t = start(texts);
  ASSERT_TRUE(test_support::run_until(io, [&] { return engine.requests_to("/api/embed").size() == sent + 2; }));
  flag->store(true);
  ASSERT_TRUE(settle(t));
  EXPECT_EQ(t->value->error(), EmbedServiceError::cancelled());
  events = diagnostics(capture);
  ASSERT_EQ(events.size(), 1u);  // only the first sub-batch
  EXPECT_TRUE(events[0].starts_with("RAG embedding batch completed")) << events[0];
}

}  // namespace
