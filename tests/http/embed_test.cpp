// POST /embed end to end on the real server with the engine stand-in: the reply and the engine request
// it sends, the model, keep-alive and purpose rules, the limits and bodies refused before the gate, the
// route-side failure table, and the gate: the ninth interactive request, a held generation, a client
// that leaves at the gate, before the engine permit or during the call (HTTP/1.1 and HTTP/2).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "http/embed_fixture.hpp"
#include "support/rejections.hpp"

namespace {

using namespace embed_e2e;
using test_support::Http1Connection;
using test_support::Http2Connection;
using test_support::ReplyEnd;

// A vector of `n` ones, as JSON.
std::string ones(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",1" : "1";
  return out + "]";
}

std::string embed_body(std::string_view text, std::string_view extra = "") {
  return "{\"text\":" + test_support::json_quote(text) + std::string(extra) + "}";
}

using EmbedRoute = EmbedRoutesTest;

TEST_F(EmbedRoute, AnswersTheFirstVectorInItsFloatForm) {
  engine_.on("/api/embed", vectors_reply("[[0.1,1,-0.000001,1e-7,16777217,0.3],[9]]"));
  auto r = post("/embed", embed_body("hello \"world\""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(r->body, R"({"embedding":[0.1,1.0,-0.000001,1e-7,16777216.0,0.3]})");
  const auto sent = engine_.requests_to("/api/embed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/embed");
  EXPECT_EQ(sent[0].header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(sent[0].body, R"({"input":"hello \"world\"","keep_alive":0,"model":"nomic-embed-text"})");
}

TEST_F(EmbedRoute, ModelKeepAliveAndPurpose) {
  struct Case {
    const char* name;
    std::optional<std::string> env_model;
    std::string extra;  // more members of the request
    std::string engine_body;
    std::string log_line;
  };
  const Case cases[] = {
      {"defaults", std::nullopt, "", R"({"input":"t","keep_alive":0,"model":"nomic-embed-text"})",
       "[embed] model=nomic-embed-text purpose=InteractiveQuery"},
      {"model null", std::nullopt, R"(,"model":null,"keep_alive":null,"purpose":null)",
       R"({"input":"t","keep_alive":0,"model":"nomic-embed-text"})", "purpose=InteractiveQuery"},
      {"model from the environment", "mxbai-embed-large", "",
       R"({"input":"t","keep_alive":0,"model":"mxbai-embed-large"})", "[embed] model=mxbai-embed-large purpose="},
      {"model of the request", "mxbai-embed-large", R"(,"model":"all-minilm:l6-v2")",
       R"({"input":"t","keep_alive":0,"model":"all-minilm:l6-v2"})", "model=all-minilm:l6-v2"},
      {"interactive, ten minutes", std::nullopt, R"(,"keep_alive":"10m")",
       R"({"input":"t","keep_alive":0,"model":"nomic-embed-text"})", "purpose=InteractiveQuery"},
      {"unknown purpose", std::nullopt, R"(,"purpose":"search")",
       R"({"input":"t","keep_alive":0,"model":"nomic-embed-text"})", "purpose=InteractiveQuery"},
      {"background", std::nullopt, R"(,"purpose":"index","keep_alive":"10m")",
       R"({"input":"t","keep_alive":"30s","model":"nomic-embed-text"})", "[embed] model=nomic-embed-text purpose=BackgroundIndex"},
      {"background, zero", std::nullopt, R"(,"purpose":" Background ","keep_alive":"0s")",
       R"({"input":"t","keep_alive":0,"model":"nomic-embed-text"})", "purpose=BackgroundIndex"},
      {"array form", std::nullopt, "", R"({"input":"t","keep_alive":"30s","model":"m"})", "[embed] model=m purpose=BackgroundIndex"},
  };
  // The engine has the models these cases name.
  auto installed = test_support::fixture_models();
  for (const char* name : {"mxbai-embed-large:latest", "all-minilm:l6-v2"}) {
    test_support::StandinModel m;
    m.name = name;
    m.capabilities = {"embedding"};
    installed.push_back(m);
  }
  engine_.set_models(installed);
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    if (c.env_model) env.set("corvanti_embed_model", *c.env_model);
    logging::Capture capture;
    const std::string body =
        std::string(c.name) == "array form" ? R"(["t","m",null,"index"])" : embed_body("t", c.extra);
    auto r = post("/embed", body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name << " " << r->body;
    EXPECT_EQ(last_engine_body(), c.engine_body) << c.name;
    EXPECT_EQ(capture.count(c.log_line, logging::Level::Info), 1u) << c.name;
  }
}

TEST_F(EmbedRoute, RefusalsBeforeTheGate) {
  struct Case {
    const char* name;
    std::optional<std::string> env_model;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string two_byte(2, '\0');
  std::string at_limit;
  for (int i = 0; i < 50'000; ++i) at_limit += "\xc3\xa9";  // 100,000 bytes
  const Case cases[] = {
      {"text over the limit", std::nullopt, embed_body(std::string(100'001, 'a')), 413,
       R"({"code":"embed_error","error":"Embed text exceeds maximum length of 100000 bytes"})"},
      {"two-byte characters over the limit", std::nullopt, embed_body(at_limit + "\xc3\xa9"), 413,
       R"({"code":"embed_error","error":"Embed text exceeds maximum length of 100000 bytes"})"},
      {"length before the model", std::nullopt, embed_body(std::string(100'001, 'a'), R"(,"model":"bad model")"), 413,
       R"({"code":"embed_error","error":"Embed text exceeds maximum length of 100000 bytes"})"},
      {"empty model", std::nullopt, embed_body("t", R"(,"model":"")"), 400,
       R"({"code":"embed_error","error":"model name must not be empty"})"},
      {"empty model from the environment", "", embed_body("t"), 400,
       R"({"code":"embed_error","error":"model name must not be empty"})"},
      {"invalid characters", std::nullopt, embed_body("t", R"(,"model":"a b")"), 400,
       R"({"code":"embed_error","error":"model name contains invalid characters"})"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    if (c.env_model) env.set("corvanti_embed_model", *c.env_model);
    auto r = post("/embed", c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.reply) << c.name;
    EXPECT_FALSE(r->header("retry-after")) << c.name;
  }
  EXPECT_TRUE(engine_.requests().empty());

  // At the limit exactly: embedded.
  for (const std::string& text : {std::string(100'000, 'a'), at_limit}) {
    auto r = post("/embed", embed_body(text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // Bodies that do not decode never reach the handler (nor the engine): not UTF-8, lone surrogates,
  // no text, a repeated key; and bodies over 16 MiB.
  const std::size_t sent = engine_.requests().size();
  for (const std::string& body : {std::string("{\"text\":\"\xff\"}"), std::string(R"({"text":"\ud800"})"),
                                  std::string(R"({"text":"\udc00x"})"), std::string(R"({"model":"m"})"),
                                  std::string(R"({"text":"a","text":"b"})")}) {
    auto r = post("/embed", body);
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->status == 400 || r->status == 422) << body << " " << r->status;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8")) << body;
  }
  test_support::expect_oversized_body_refused(backend_.port(), backend_.token_header(), "/embed");
  EXPECT_EQ(engine_.requests().size(), sent);
}

TEST_F(EmbedRoute, EngineFailures) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  Reply cut_body = Reply::json(200, R"({"embeddings":[[0.5)");
  cut_body.end = ReplyEnd::Cut;
  const Case cases[] = {
      {"404", Reply::json(404, R"({"error":"model \"x\" not found, try pulling it first"})"), 502,
       R"j({"code":"embed_model_missing","error":"Embedding model is missing. Install the recommended embedding model in Corvanti. (HTTP 404 Not Found)","retryable":false})j"},
      {"429", Reply::json(429, "{}"), 429,
       R"j({"code":"ollama_pressure","error":"The local engine is busy. Retry embedding shortly. (HTTP 429 Too Many Requests)","retryable":true})j"},
      {"500 with a runner text", Reply::json(500, R"({"error":"llama runner process has terminated: exit status 2"})"),
       500,
       R"j({"code":"embed_runner_dead","error":"The local inference runner failed while loading the embedding model. Restart the local engine and retry. (HTTP 500 Internal Server Error)","retryable":true})j"},
      {"500 without", Reply::json(500, R"({"error":"boom"})"), 500,
       R"j({"code":"embed_http_failed","error":"The local engine returned a temporary embedding error. Retry shortly. (HTTP 500 Internal Server Error)","retryable":true})j"},
      {"502 with a runner text", Reply::json(502, R"({"error":"runner has crashed"})"), 502,
       R"j({"code":"embed_http_failed","error":"The local engine returned an embedding error. (HTTP 502 Bad Gateway)","retryable":false})j"},
      {"503", Reply::json(503, R"({"error":"server busy"})"), 503,
       R"j({"code":"ollama_pressure","error":"The local engine is busy. Retry embedding shortly. (HTTP 503 Service Unavailable)","retryable":true})j"},
      {"599", Reply::json(599, ""), 502,
       R"j({"code":"embed_http_failed","error":"The local engine returned an embedding error. (HTTP 599 <unknown status code>)","retryable":false})j"},
      {"cut in the body", cut_body, 502, R"({"code":"embed_error","error":"Failed to parse embedding response: )",
       true},
      {"not JSON", Reply::json(200, "oops"), 502,
       R"({"code":"embed_error","error":"Failed to parse embedding response: )", true},
      {"no embeddings", Reply::json(200, R"({"model":"m"})"), 502,
       R"({"code":"embed_error","error":"Failed to parse embedding response: missing field `embeddings`)", true},
      {"a text among the numbers", vectors_reply(R"([[1,"a"]])"), 502,
       R"({"code":"embed_error","error":"Failed to parse embedding response: )", true},
      {"8192 values", vectors_reply("[" + ones(8192) + "]"), 200, R"({"embedding":[1.0)", true},
      {"8193 values", vectors_reply("[" + ones(8193) + "]"), 502,
       R"({"code":"embed_error","error":"Embedding dimension exceeds maximum 8192"})"},
      {"no vector", vectors_reply("[]"), 502, R"({"code":"embed_error","error":"Ollama returned empty embeddings array"})"},
      {"an empty vector", vectors_reply("[[]]"), 200, R"({"embedding":[]})"},
  };
  for (const auto& c : cases) {
    engine_.once("/api/embed", c.reply);
    auto r = post("/embed", embed_body("t"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(r->body.starts_with(c.body)) << c.name << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
    // An engine 429 is not a refusal of the gate.
    EXPECT_FALSE(r->header("retry-after")) << c.name;
  }

  // The request does not get through: 502 "Ollama request failed: ..." (a connection closed before
  // the status line, every time; or nothing listening).
  test_support::EngineStandin closing;
  Reply cut_head;
  cut_head.close_before_head = true;
  closing.on("/api/embed", cut_head);
  for (const std::string& base : {closing.base_url(), "http://127.0.0.1:" + std::to_string(test_support::closed_port())}) {
    backend_.endpoints().set_ollama_url(base, ollama::client::EndpointSource::configured());
    auto r = post("/embed", embed_body("t"));
    ASSERT_TRUE(r) << base;
    EXPECT_EQ(r->status, 502) << base;
    EXPECT_TRUE(r->body.starts_with(R"({"code":"embed_error","error":"Ollama request failed: )")) << r->body;
  }
}

// What the engine itself answers (nothing scripted): a model it does not have, and an empty text, for
// which it sends no vector.
TEST_F(EmbedRoute, TheEnginesOwnAnswers) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"a model that is not installed", R"({"text":"t","model":"absent"})", 502,
       R"j({"code":"embed_model_missing","error":"Embedding model is missing. Install the recommended embedding model in Corvanti. (HTTP 404 Not Found)","retryable":false})j"},
      {"an empty text", R"({"text":""})", 502, R"({"code":"embed_error","error":"Ollama returned empty embeddings array"})"},
  };
  for (const auto& c : cases) {
    const std::size_t before = engine_.requests_to("/api/embed").size();
    auto r = post("/embed", c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(engine_.requests_to("/api/embed").size(), before + 1) << c.name;
  }
  auto r = post("/embed", R"({"text":"t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(EmbedRoute, NinthInteractiveRequestIsRefusedAtOnce) {
  // The engine is taken: eight requests are admitted and wait for its permit inside the gate.
  auto held = backend_.scheduling().engine_semaphore()->try_acquire();
  ASSERT_TRUE(held);
  std::vector<std::unique_ptr<Http1Connection>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Http1Connection>(backend_.port()));
    waiting.back()->send_request("POST", "/embed", headers(), embed_body("word " + std::to_string(i)));
  }
  ASSERT_TRUE(test_support::eventually(
      [&] { return gate().counters() == embed_traffic::EmbedTrafficCounters{8, 0, 8}; }));
  const auto attempts = gate().interactive_attempts();
  auto ninth = post("/embed", embed_body("ninth"));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(gate().interactive_attempts(), attempts);  // no attempts, so no pauses
  EXPECT_EQ(ninth->status, 429);
  EXPECT_EQ(ninth->header("retry-after"), std::optional<std::string>("1"));
  EXPECT_EQ(ninth->body,
            R"({"error":"EMBED_QUEUE_FULL","code":"EMBED_QUEUE_FULL","retryable":true,"message":"embed wait queue full; retry shortly","waitQueueDepth":8,"interactiveActive":8,"backgroundActive":0})");

  // The engine comes free: the eight go to it one at a time.
  held.release();
  for (auto& c : waiting) {
    auto r = c->read_response(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(engine_.requests_to("/api/embed").size(), 8u);
}

TEST_F(EmbedRoute, HeldGenerationRefusesAfterTenAttempts) {
  auto generation = hold_generation();
  const auto attempts = gate().interactive_attempts();
  const auto started = std::chrono::steady_clock::now();
  auto r = post("/embed", embed_body("t"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->header("retry-after"), std::optional<std::string>("1"));
  EXPECT_EQ(r->body,
            R"({"error":"GENERATION_IN_PROGRESS","code":"GENERATION_IN_PROGRESS","retryable":true,"message":"generation in progress; retry after chat completes","waitQueueDepth":0,"interactiveActive":0,"backgroundActive":0})");
  EXPECT_EQ(gate().interactive_attempts() - attempts, 10u);
  EXPECT_GE(took, 450ms);

  // The background path is refused at once: one look at the gate, none of the interactive attempts.
  const auto interactive_before = gate().interactive_attempts();
  auto background = post("/embed", embed_body("t", R"(,"purpose":"index")"));
  ASSERT_TRUE(background);
  EXPECT_EQ(gate().interactive_attempts(), interactive_before);
  EXPECT_EQ(background->status, 429);
  EXPECT_TRUE(background->body.starts_with(R"({"error":"GENERATION_IN_PROGRESS")")) << background->body;
  generation.release();
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(EmbedRoute, ClientThatLeavesFreesEverythingAtOnce) {
  enum class Where { Gate, Permit, Call };
  for (Where where : {Where::Gate, Where::Permit, Where::Call}) {
    for (bool http2 : {false, true}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(where) << (http2 ? " h2" : " h1"));
      concurrency_limiter::GenerationSlot generation;
      async_semaphore::OwnedPermit held;
      if (where == Where::Gate) generation = hold_generation();
      if (where == Where::Permit) held = backend_.scheduling().engine_semaphore()->try_acquire();
      if (where == Where::Call) engine_.once("/api/embed", silent());
      const std::size_t abandoned = engine_.abandoned("/api/embed");
      const std::size_t requests = engine_.requests_to("/api/embed").size();
      const auto attempts = gate().interactive_attempts();

      std::unique_ptr<Http1Connection> one;
      std::unique_ptr<Http2Connection> two;
      std::int32_t stream = 0;
      if (http2) {
        two = std::make_unique<Http2Connection>(backend_.port());
        stream = two->submit("POST", "/embed", headers(), embed_body("t"));
        two->flush();
      } else {
        one = std::make_unique<Http1Connection>(backend_.port());
        one->send_request("POST", "/embed", headers(), embed_body("t"));
      }
      switch (where) {
        case Where::Gate:
          ASSERT_TRUE(test_support::eventually(
              [&] { return gate().counters() == embed_traffic::EmbedTrafficCounters{0, 0, 1}; }));
          break;
        case Where::Permit:
          ASSERT_TRUE(test_support::eventually([&] {
            return gate().counters() == embed_traffic::EmbedTrafficCounters{1, 0, 1} &&
                   backend_.scheduling().engine_semaphore()->waiter_count() == 1;
          }));
          break;
        case Where::Call:
          ASSERT_TRUE(test_support::eventually([&] { return engine_.in_flight("/api/embed") == 1; }));
          break;
      }
      if (http2) {
        two->reset_stream(stream);
        two->flush();
      } else {
        one->close();
      }
      EXPECT_TRUE(test_support::eventually([&] {
        return gate().counters() == embed_traffic::EmbedTrafficCounters{0, 0, 0} &&
               backend_.scheduling().engine_semaphore()->waiter_count() == 0;
      }));
      // Given back because the client left, not because the gate refused the request after its last
      // attempt.
      EXPECT_LT(gate().interactive_attempts() - attempts, embed_traffic::kLimits.max_attempts);
      if (where == Where::Call) {
        EXPECT_TRUE(engine_.wait_for_abandoned("/api/embed", abandoned + 1));
        EXPECT_TRUE(test_support::eventually([&] { return gate_idle(backend_); }));
      } else {
        EXPECT_EQ(engine_.requests_to("/api/embed").size(), requests);
      }
      generation.release();
      held.release();
    }
  }
}

}  // namespace
