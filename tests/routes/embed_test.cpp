// The embedding routes' own rules: the route-side classification of engine failures, the model and
// keep-alive resolution, the error replies of the three failure variants, the timer of a sub-batch.

#include "routes/embed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "http/json_body.hpp"
#include "ollama/embed.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/scoped_env.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace std::chrono_literals;
using routes::embed::EmbedRouteError;
using routes::embed::FailureClass;
using wire_types::JsonValue;

TEST(EmbedRoutes, ClassifiesEngineFailures) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    FailureClass expected;
  };
  constexpr std::string_view kMissing =
      "Embedding model is missing. Install the recommended embedding model in Corvanti.";
  constexpr std::string_view kBusy = "The local engine is busy. Retry embedding shortly.";
  constexpr std::string_view kRunner =
      "The local inference runner failed while loading the embedding model. Restart the local engine and retry.";
  constexpr std::string_view kTemporary = "The local engine returned a temporary embedding error. Retry shortly.";
  constexpr std::string_view kOther = "The local engine returned an embedding error.";
  const Case cases[] = {
      {404, "", {"embed_model_missing", kMissing, false}},
      {429, "", {"ollama_pressure", kBusy, true}},
      {503, "runner has died", {"ollama_pressure", kBusy, true}},
      {500, R"({"error":"llama runner process has terminated: exit status 2"})", {"embed_runner_dead", kRunner, true}},
      {500, "RUNNER CRASHED", {"embed_runner_dead", kRunner, true}},
      {500, "llama-server exited", {"embed_runner_dead", kRunner, true}},
      {500, R"({"error":"boom"})", {"embed_http_failed", kTemporary, true}},
      {502, "runner process has terminated", {"embed_http_failed", kOther, false}},
      {400, "", {"embed_http_failed", kOther, false}},
      {599, "", {"embed_http_failed", kOther, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::embed::failure_class(ollama::embed::classify_failure(c.status, c.body)), c.expected) << c.status << " " << c.body;
  }
}

TEST(EmbedRoutes, ModelFromTheRequestTheEnvironmentOrTheDefault) {
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "nomic-embed-text"},
      {std::nullopt, "mxbai-embed-large", "mxbai-embed-large"},
      {std::nullopt, "", ""},  // set but empty: used, and refused by the validator
      {std::nullopt, " spaced ", " spaced "},
      {"m", "mxbai-embed-large", "m"},
      {"", std::nullopt, ""},
      {" m ", std::nullopt, " m "},
      {std::nullopt, std::string("\xff"), "nomic-embed-text"},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    if (c.env) {
      env.set(std::string(routes::embed::kEmbedModelVariable), *c.env);
    } else {
      env.unset(std::string(routes::embed::kEmbedModelVariable));
    }
    EXPECT_EQ(routes::embed::resolve_embed_model(c.requested), c.expected);
  }
}

TEST(EmbedRoutes, KeepAliveByRequestAndClass) {
  using embed_traffic::EmbedTrafficClass;
  struct Case {
    std::optional<JsonValue> requested;
    std::string interactive;
    std::string background;
  };
  const Case cases[] = {
      {std::nullopt, "0", R"("30s")"},
      {JsonValue(0), "0", "0"},
      {JsonValue(0.0), "0", "0"},
      {JsonValue(" 0S "), "0", "0"},
      {JsonValue("0ms"), "0", "0"},
      {JsonValue("0"), "0", "0"},
      {JsonValue("5m"), "0", R"("30s")"},
      {JsonValue(-1), "0", R"("30s")"},
      {JsonValue(600), "0", R"("30s")"},
      {JsonValue(true), "0", R"("30s")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_types::to_compact(routes::embed::resolve_embed_keep_alive(c.requested, EmbedTrafficClass::InteractiveQuery))
                  .value(),
              c.interactive);
    EXPECT_EQ(wire_types::to_compact(routes::embed::resolve_embed_keep_alive(c.requested, EmbedTrafficClass::BackgroundIndex))
                  .value(),
              c.background);
  }
}

TEST(EmbedRoutes, ErrorRepliesOfTheThreeVariants) {
  struct Case {
    EmbedRouteError error;
    unsigned status;
    std::string body;
    bool retry_after;
  };
  const concurrency_limiter::EngineScheduling scheduling;
  const embed_traffic::EmbedTrafficGate gate(scheduling);
  wire_types::EmbedTrafficErrorBody traffic = gate.rejection_body(embed_traffic::EmbedTrafficRejection::QueueFull);
  const std::string traffic_json = wire_types::to_compact(traffic).value();
  const Case cases[] = {
      {EmbedRouteError::Traffic{traffic, 429}, 429, traffic_json, true},
      {EmbedRouteError::Traffic{traffic, 499}, 499, traffic_json, false},
      {EmbedRouteError::Message{413, "Embed text exceeds maximum length of 100000 bytes"}, 413,
       R"({"code":"embed_error","error":"Embed text exceeds maximum length of 100000 bytes"})", false},
      {EmbedRouteError::Coded{429, "ollama_pressure", "busy (HTTP 429 Too Many Requests)", true}, 429,
       R"j({"code":"ollama_pressure","error":"busy (HTTP 429 Too Many Requests)","retryable":true})j", false},
      {EmbedRouteError::Coded{502, "embed_model_missing", "missing", false}, 502,
       R"({"code":"embed_model_missing","error":"missing","retryable":false})", false},
  };
  for (const auto& c : cases) {
    const http::Response reply = routes::embed::error_response(c.error);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers.first("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_EQ(reply.headers.first("retry-after"),
              c.retry_after ? std::optional<std::string_view>("1") : std::nullopt);
  }
  EXPECT_EQ(routes::embed::traffic_refusal(gate, embed_traffic::EmbedTrafficRejection::Cancelled).status(), 499);
  EXPECT_EQ(routes::embed::traffic_refusal(gate, embed_traffic::EmbedTrafficRejection::GenerationInProgress).status(), 429);
}

TEST(EmbedRoutes, SubBatchTimerIsTheShorterLimitWithTheCallWinningATie) {
  // The real limits, once.
  EXPECT_EQ(embed_service::kCallTimeLimit, 45s);
  EXPECT_EQ(embed_service::kBatchRequestTimeLimit, 90s);
  struct Case {
    std::chrono::milliseconds elapsed;
    routes::embed::SubBatchTimer expected;
  };
  const Case cases[] = {
      {0ms, {45s, true}},
      {40s, {45s, true}},
      {45s, {45s, true}},  // both due together: the call's own limit
      {45001ms, {44999ms, false}},
      {80s, {10s, false}},
      {90s, {0ms, false}},
      {120s, {0ms, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::embed::sub_batch_timer(45s, 90s, c.elapsed), c.expected) << c.elapsed.count();
  }
}

// The batch reply is written by a writer of its own: the same bytes and headers as the record writer's.
TEST(EmbedRoutes, BatchReplyIsTheRecordWritersText) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<std::vector<float>>> cases = {
      {},
      {{}},
      {{0.5f, -0.25f, 0.0f, -0.0f}, {}, {1.0f}},
      {{std::nanf(""), kInf, -kInf, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), -1e-7f, 1e-6f, 123456789012.0f, 1e13f, 0.1f, 16777217.0f}},
      {std::vector<float>(8192, -0.012345679f), std::vector<float>(3, 3.4028235e38f)},
  };
  for (const auto& rows : cases) {
    wire_types::EmbedBatchResponse reply{rows};
    const http::Response fast = routes::embed::batch_reply(reply);
    const http::Response general = http::json_reply(reply);
    EXPECT_EQ(fast.status, general.status);
    EXPECT_EQ(fast.body, general.body);
    EXPECT_EQ(fast.headers.first("content-type"), general.headers.first("content-type"));
  }
}

}  // namespace
