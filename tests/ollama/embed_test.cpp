// The engine's embedding call against the engine stand-in: the request it sends, the failure-answer
// classification, and what each of its rules changes (the failure body read or dropped, the count,
// the vector sizes, the time limit), with the failures told apart.

#include "ollama/embed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ollama/http_client.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace std::chrono_literals;
namespace embed = ollama::embed;
using test_support::Reply;
using wire_types::JsonValue;
using EmbedKind = embed::EmbedFailure::Kind;

// Wraps JSON array text as the "embeddings" field of a 200 answer. The text is concatenated
// unchecked, so a test can send malformed or empty arrays.
Reply embed_vectors_reply(std::string json) { return Reply::json(200, "{\"embeddings\":" + json + "}"); }

class EmbedCall : public ::testing::Test {
 protected:
  // Builds the body for model "m" with keep_alive "30s" and posts it to base + "/api/embed".
  // call_at lets a test aim at another base, such as a closed port.
  embed::EmbedResult call(embed::EmbedRules rules, JsonValue input = JsonValue("t")) {
    return call_at(engine.base_url(), std::move(rules), std::move(input));
  }
  embed::EmbedResult call_at(const std::string& base, embed::EmbedRules rules, JsonValue input = JsonValue("t")) {
    JsonValue body = embed::request_body("m", std::move(input), JsonValue("30s"));
    return test_support::run_async(embed::call(client, base + "/api/embed", std::move(body), rules));
  }

  test_support::EngineStandin engine;
  ollama::client::HttpClient client;
};

// Status decides first. 404 is ModelMissing even with runner text, and 429 and 503 are Busy
// whatever the body says. Only for 500 does the body matter: text saying a runner terminated or
// failed, in any letter case, gives RunnerDead, and any other 500 is Temporary. In these cases,
// only ModelMissing and Other are not retryable.
TEST(EmbedAnswers, FailureAnswersAreClassifiedByStatusAndRunnerTexts) {
  struct Case {
    unsigned status;
    std::string_view body;
    embed::AnswerFailure expected;
    bool retryable;
  };
  const Case cases[] = {
      {404, "runner has died", embed::AnswerFailure::ModelMissing, false},
      {429, "", embed::AnswerFailure::Busy, true},
      {503, "llama-server", embed::AnswerFailure::Busy, true},
      {500, R"({"error":"llama runner process has terminated: exit status 2"})", embed::AnswerFailure::RunnerDead, true},
      {500, "INFERENCE RUNNER FAILED", embed::AnswerFailure::RunnerDead, true},
      {500, R"({"error":"boom"})", embed::AnswerFailure::Temporary, true},
      {500, "", embed::AnswerFailure::Temporary, true},
      {502, "runner crashed", embed::AnswerFailure::Other, false},
      {400, "", embed::AnswerFailure::Other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed::classify_failure(c.status, c.body), c.expected) << c.status << " " << c.body;
    EXPECT_EQ(embed::is_retryable(c.expected), c.retryable) << c.status;
  }
}

TEST_F(EmbedCall, SendsOneBodyInKeyOrderAndAnswersEveryVector) {
  engine.once("/api/embed", embed_vectors_reply("[[0.5,1],[2]]"));
  std::vector<std::string> texts{"a", "b", "c"};
  // input_array(texts, 1, 3) sends texts 1 and 2, "b" and "c". Two vectors come back for those two
  // texts, and vector sizes may differ under the default rules.
  embed::EmbedResult r = call({}, embed::input_array(texts, 1, 3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (embed::Vectors{{0.5f, 1.0f}, {2.0f}}));
  const auto sent = engine.requests_to("/api/embed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The keys are in order: input, keep_alive, model.
  EXPECT_EQ(sent[0].body, R"({"input":["b","c"],"keep_alive":"30s","model":"m"})");
  EXPECT_EQ(sent[0].header("content-type"), std::optional<std::string>("application/json"));
}

// Unread failure bodies hide the runner text, so that 500 becomes Temporary, while a 404 is still
// ModelMissing by its status. The count is checked before vector sizes. An empty vector passes
// unless refuse_empty_vectors is set, and without max_dimensions any size passes.
TEST_F(EmbedCall, RulesDecideWhatFails) {
  embed::EmbedRules whole;  // the failure body read, nothing checked
  embed::EmbedRules unread;
  unread.read_failure_body = false;
  embed::EmbedRules two;
  two.count = 2;
  two.max_dimensions = 2;
  embed::EmbedRules small;
  small.max_dimensions = 2;
  embed::EmbedRules no_empty = small;
  no_empty.refuse_empty_vectors = true;
  // The body stops inside the array and the connection is cut. The result is Unreadable, whatever
  // read_failure_body says.
  Reply cut = Reply::json(200, R"({"embeddings":[[0.5)");
  cut.end = test_support::ReplyEnd::Cut;
  const Reply runner = Reply::json(500, R"({"error":"llama runner process has terminated"})");

  struct Case {
    const char* name;
    Reply reply;
    embed::EmbedRules rules;
    std::optional<EmbedKind> failure;  // none: success
    // The answer field is compared only for Answer failures.
    embed::AnswerFailure answer = embed::AnswerFailure::Other;
  };
  const Case cases[] = {
      {"runner text read", runner, whole, EmbedKind::Answer, embed::AnswerFailure::RunnerDead},
      {"runner text left unread", runner, unread, EmbedKind::Answer, embed::AnswerFailure::Temporary},
      {"404", Reply::json(404, "{}"), unread, EmbedKind::Answer, embed::AnswerFailure::ModelMissing},
      {"not the answer", Reply::json(200, "oops"), whole, EmbedKind::Unreadable},
      {"not the answer, unread failures", Reply::json(200, "{}"), unread, EmbedKind::Unreadable},
      {"cut body", cut, whole, EmbedKind::Unreadable},
      {"cut body, unread failures", cut, unread, EmbedKind::Unreadable},
      {"no rule on the count", embed_vectors_reply("[]"), whole, std::nullopt},
      {"count", embed_vectors_reply("[[1]]"), two, EmbedKind::Count},
      {"count before sizes", embed_vectors_reply("[[1,2,3]]"), two, EmbedKind::Count},
      {"count met", embed_vectors_reply("[[1],[1,2]]"), two, std::nullopt},
      {"too large", embed_vectors_reply("[[1],[1,2,3]]"), small, EmbedKind::Dimensions},
      {"empty allowed", embed_vectors_reply("[[]]"), small, std::nullopt},
      {"empty refused", embed_vectors_reply("[[1],[]]"), no_empty, EmbedKind::Dimensions},
      {"no size rule", embed_vectors_reply("[[1,2,3,4]]"), whole, std::nullopt},
  };
  for (const auto& c : cases) {
    engine.once("/api/embed", c.reply);
    embed::EmbedResult r = call(c.rules);
    // The assert stops at the first case whose outcome is wrong, since the checks below need
    // r.error().
    ASSERT_EQ(r.ok(), !c.failure) << c.name;
    if (!c.failure) continue;
    EXPECT_EQ(r.error().kind, *c.failure) << c.name;
    if (*c.failure == EmbedKind::Answer) {
      // An Answer failure keeps the HTTP status it came with.
      EXPECT_EQ(r.error().status, c.reply.status) << c.name;
      EXPECT_EQ(r.error().answer, c.answer) << c.name;
    }
    if (*c.failure == EmbedKind::Unreadable) {
      EXPECT_FALSE(r.error().text.empty()) << c.name;
    }
  }
  // One request per case, so the call never retries, not even a retryable answer.
  EXPECT_EQ(engine.requests_to("/api/embed").size(), std::size(cases));
}

TEST_F(EmbedCall, NoAnswerAndTheTimeLimit) {
  // Nothing listens: the request did not get through, with the client's text.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  // NotSent for both settings of read_failure_body, with the client's text naming the address.
  for (const bool read_failure_body : {true, false}) {
    embed::EmbedRules rules;
    rules.read_failure_body = read_failure_body;
    embed::EmbedResult r = call_at(closed, rules);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, EmbedKind::NotSent);
    EXPECT_NE(r.error().text.find("127.0.0.1"), std::string::npos) << r.error().text;
  }
  // An engine that never answers: the time limit ends the call.
  Reply silent;
  silent.never_answer = true;
  engine.once("/api/embed", silent);
  embed::EmbedRules limited;
  limited.time_limit = 200ms;
  // The 200 ms limit keeps the test short. An engine that never answers ends as TimedOut, not
  // NotSent or Unreadable.
  embed::EmbedResult r = call(limited);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, EmbedKind::TimedOut);
}

}  // namespace
