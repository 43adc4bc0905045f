// POST /rag/search end to end against the engine stand-in and a rag.db seeded through the store:
// ranking by the stored vectors, the three stale-index refusals, the model settled from the stored
// identity, the query cache (hit, expiry, invalidation), single flight (64 searches, one engine
// call), the traffic gate during a generation, clients that leave, and the engine's failures.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "embeddings/embed_traffic.hpp"
#include "http/embed_fixture.hpp"
#include "http/rag_fixture.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/async_run.hpp"
#include "support/http_client.hpp"
#include "support/rejections.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rag_e2e;
using test_support::Http1Connection;
using wire_types::JsonValue;

struct Search : RagRoutes {
  // The hits of a search reply: (path, score) in their order.
  static std::vector<std::pair<std::string, double>> hits(const HttpResponse& r) {
    std::vector<std::pair<std::string, double>> out;
    auto body = test_support::HistoryClient::json(r);
    const JsonValue* list = body.find("hits");
    if (!list || !list->is_array()) return out;
    for (const JsonValue& hit : list->as_array()) {
      out.emplace_back(hit.find("path")->as_string(), hit.find("score")->is_null() ? -9.0 : hit.find("score")->number_as_double());
    }
    return out;
  }
  std::string last_engine_body() const {
    auto requests = engine.requests_to("/api/embed");
    return requests.empty() ? std::string("(none)") : requests.back().body;
  }
  // A generation in flight, as a chat request holds it: counted and holding the engine permit.
  concurrency_limiter::GenerationSlot hold_generation() {
    auto slot = test_support::run_async(
        backend->scheduling().take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max()));
    return std::move(slot).value();
  }
  // Four files whose vectors sit at known angles from the first unit vector.
  void seed_four() {
    put(file("a.rs"), {chunk(1, "alpha", {1, 0, 0, 0})});
    put(file("b.rs"), {chunk(1, "beta", {1, 1, 0, 0})});
    put(file("c.rs"), {chunk(1, "gamma", {0, 1, 0, 0})});
    put(file("d.rs"), {chunk(1, "delta", {-1, 0, 0, 0})});
  }
};

TEST_F(Search, RanksByTheStoredVectorsAndAnswersTheSortedReply) {
  seed_four();
  embed_vectors({{"find it", {1, 0, 0, 0}}, {"other way", {-1, 0, 0, 0}}});
  auto r = search("  find it \t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The engine gets the trimmed query, the stored model and keep_alive 0, in key order.
  EXPECT_EQ(last_engine_body(), R"({"input":"find it","keep_alive":0,"model":"embedder"})");
  const auto ranked = hits(r);
  ASSERT_EQ(ranked.size(), 4u) << r.body;
  EXPECT_EQ(ranked[0], (std::pair<std::string, double>{file("a.rs"), 1.0}));
  EXPECT_EQ(ranked[1].first, file("b.rs"));
  EXPECT_FLOAT_EQ(static_cast<float>(ranked[1].second), 0.70710677f);
  EXPECT_EQ(ranked[2], (std::pair<std::string, double>{file("c.rs"), 0.0}));
  EXPECT_EQ(ranked[3], (std::pair<std::string, double>{file("d.rs"), -1.0}));
  // Sorted keys at both levels.
  const std::string first_hit = "{\"content\":\"alpha\",\"end_line\":10,\"language\":\"rust\",\"path\":" +
                                json_quote(file("a.rs")) + ",\"relative_path\":\"project/a.rs\"" +
                                ",\"root_id\":\"root1\",\"score\":1.0,\"start_line\":1}";
  EXPECT_TRUE(r.body.starts_with("{\"count\":4,\"hits\":[" + first_hit + ",")) << r.body;
  EXPECT_TRUE(r.body.ends_with("],\"source\":\"backend_sqlite\"}")) << r.body;

  auto reversed = search("other way");
  ASSERT_EQ(reversed.status, 200);
  ASSERT_EQ(hits(reversed).size(), 4u);
  EXPECT_EQ(hits(reversed)[0].first, file("d.rs"));
  EXPECT_EQ(hits(reversed)[3].first, file("a.rs"));
}

TEST_F(Search, LimitsAndRootIds) {
  for (int i = 0; i < 40; ++i) put(file("f" + std::to_string(i) + ".rs"), {chunk(1, "text " + std::to_string(i))});
  embed_vectors({});
  struct Case {
    std::string extra;
    std::size_t hits;
  } cases[] = {
      {"", 8},
      {",\"limit\":null", 8},
      {",\"limit\":0", 1},
      {",\"limit\":3", 3},
      {",\"limit\":33", 32},
      {",\"limit\":100", 32},
      {",\"root_ids\":[]", 0},
      {",\"root_ids\":null", 8},
      {",\"root_ids\":[\"root1\"],\"limit\":2", 2},
      {",\"root_ids\":[\"elsewhere\"]", 0},
  };
  for (const Case& c : cases) {
    const std::size_t calls = embed_calls();
    state->invalidate_query_cache();
    auto r = search("text", c.extra);
    ASSERT_EQ(r.status, 200) << c.extra << ": " << r.body;
    EXPECT_EQ(hits(r).size(), c.hits) << c.extra;
    EXPECT_TRUE(r.body.starts_with("{\"count\":" + std::to_string(c.hits) + ",")) << c.extra;
    EXPECT_EQ(embed_calls(), calls + 1) << c.extra << ": the query is embedded in every case";
  }
}

TEST_F(Search, AWorkspaceNeverIndexedEmbedsWithTheDefaultModelAndFindsNothing) {
  embed_vectors({});
  auto r = search("anything");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"count":0,"hits":[],"source":"backend_sqlite"})");
  EXPECT_EQ(last_engine_body(), R"({"input":"anything","keep_alive":0,"model":"nomic-embed-text"})");
  // A requested model is used as it is (trimmed) when nothing is stored.
  auto named = search("anything", R"(,"embed_model":" custom-embed:v1 ")");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(last_engine_body(), R"({"input":"anything","keep_alive":0,"model":"custom-embed:v1"})");
  // The default model and the same name given explicitly share one cache entry.
  const std::size_t calls = embed_calls();
  EXPECT_EQ(search("anything", R"(,"embed_model":"nomic-embed-text")").status, 200);
  EXPECT_EQ(embed_calls(), calls);
}

TEST_F(Search, TheModelIsSettledByTheStoredIdentity) {
  put(file("a.rs"), {chunk(1, "alpha")});
  embed_vectors({});
  struct Case {
    std::string embed_model;
    int status;
    std::string body_or_model;  // the 409 body, or the model the engine got
  } cases[] = {
      {"", 200, "embedder"},
      {"  ", 200, "embedder"},
      {"embedder", 200, "embedder"},
      {"embedder:v9", 200, "embedder"},
      {" embedder :latest", 200, "embedder"},
      {"Embedder", 409,
       error_body("reindex_required", "REINDEX_REQUIRED: query embed model 'Embedder' != stored identity model 'embedder'")},
      {" other:latest ", 409,
       error_body("reindex_required", "REINDEX_REQUIRED: query embed model 'other:latest' != stored identity model 'embedder'")},
  };
  for (const Case& c : cases) {
    state->invalidate_query_cache();
    const std::string extra = c.embed_model.empty() ? "" : ",\"embed_model\":" + json_quote(c.embed_model);
    const std::size_t calls = embed_calls();
    auto r = search("alpha", extra);
    EXPECT_EQ(r.status, c.status) << c.embed_model << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(last_engine_body(), R"({"input":"alpha","keep_alive":0,"model":")" + c.body_or_model + "\"}");
    } else {
      EXPECT_EQ(r.body, c.body_or_model);
      EXPECT_EQ(embed_calls(), calls) << "refused before the engine call";
    }
  }

  // A stored tag other than "latest" is part of the model used, whatever tag was asked for.
  auto tagged = rag_test::identity(4, "key-tagged");
  tagged.tag = "q8";
  const std::string project_id = api->register_workspace({project});
  ASSERT_FALSE(project_id.empty());
  put(file("t.rs"), {chunk(1, "alpha")}, tagged, project_id);
  for (const std::string extra : {"", ",\"embed_model\":\"embedder:other\""}) {
    auto r = raw_post("/rag/search", "{\"workspace_id\":" + json_quote(project_id) + ",\"query\":\"alpha\"" + extra + "}",
                      {{"x-corvanti-workspace", project_id}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(last_engine_body(), R"({"input":"alpha","keep_alive":0,"model":"embedder:q8"})");
  }
}

TEST_F(Search, StaleIndexesAreRefusedWithEachText) {
  put(file("a.rs"), {chunk(1, "alpha")});  // dimension 4
  // A vector of another dimension.
  engine.on("/api/embed", embeddings_reply("[[1,0,0]]"));
  auto r = search("alpha");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("reindex_required",
                               "REINDEX_REQUIRED: query embedding dimension 3 != stored identity dimension 4"));

  // The identity changes while the query is embedded: a reset lands between the two reads.
  std::atomic<bool> go{false};
  Reply held = embeddings_reply("[[1,0,0,0]]");
  held.answer_when = [&] { return go.load(); };
  held.hold_deadline = 20s;
  engine.on("/api/embed", held);
  HttpResponse during;
  std::thread t([&] { during = search("alpha again"); });
  ASSERT_TRUE(test_support::eventually([&] { return embed_calls() >= 2; }));
  auto reset = post("/rag/reset", "{\"workspace_id\":" + json_quote(id) + "}", confirm());
  EXPECT_EQ(reset.status, 200) << reset.body;
  go = true;
  t.join();
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body, error_body("reindex_required", "REINDEX_REQUIRED: embedding identity changed during query"));
  // Nothing was cached across the reset.
  EXPECT_EQ(state->query_cache_counters().entries, 0u);

  // A first index run that stores an identity while a search of the empty workspace embeds.
  go = false;
  HttpResponse first_run;
  std::thread u([&] { first_run = search("alpha once more"); });
  ASSERT_TRUE(test_support::eventually([&] { return embed_calls() >= 3; }));
  put(file("a.rs"), {chunk(1, "alpha")});
  go = true;
  u.join();
  EXPECT_EQ(first_run.status, 409);
  EXPECT_EQ(first_run.body, error_body("reindex_required", "REINDEX_REQUIRED: embedding identity changed during query"));
}

TEST_F(Search, AStoredIdentityThatDoesNotReadIsA500) {
  put(file("a.rs"), {chunk(1, "alpha")});
  exec("UPDATE rag_embedding_identity SET identity_json = '{\"provider\":1}' WHERE workspace_id = " + sql_text(id));
  embed_vectors({});
  auto r = search("alpha");
  EXPECT_EQ(r.status, 500);
  auto body = test_support::HistoryClient::json(r);
  EXPECT_EQ(body.find("code")->as_string(), "rag_identity_parse_failed");
  EXPECT_FALSE(body.find("error")->as_string().empty());
  EXPECT_EQ(embed_calls(), 0u);
}

TEST_F(Search, StoreFailuresAnswer500WithTheCodeOfTheirStep) {
  put(file("a.rs"), {chunk(1, "alpha")});
  embed_vectors({});
  struct Case {
    std::string table;  // renamed away for the search
    std::string code;
    std::size_t engine_calls;  // made before the step failed
  } cases[] = {
      // The first identity read fails: nothing is embedded.
      {"rag_embedding_identity", "rag_identity_failed", 0},
      // The identity reads, the chunks do not: the search step fails after the embedding.
      {"rag_chunks", "rag_search_failed", 1},
  };
  for (const Case& c : cases) {
    state->invalidate_query_cache();
    const std::size_t calls = embed_calls();
    exec("ALTER TABLE " + c.table + " RENAME TO moved_away");
    auto r = search("alpha");
    exec("ALTER TABLE moved_away RENAME TO " + c.table);
    EXPECT_EQ(r.status, 500) << c.table << ": " << r.body;
    auto body = test_support::HistoryClient::json(r);
    ASSERT_TRUE(body.find("code")) << r.body;
    EXPECT_EQ(body.find("code")->as_string(), c.code) << c.table;
    EXPECT_NE(body.find("error")->as_string().find(c.table), std::string::npos) << r.body;
    EXPECT_FALSE(body.find("retryable")) << c.table;
    EXPECT_EQ(embed_calls(), calls + c.engine_calls) << c.table;
  }
  EXPECT_EQ(search("alpha").status, 200);
}

TEST_F(Search, RequestChecksInTheirOrder) {
  embed_vectors({});
  const std::string other(64, 'f');
  struct Case {
    std::string body;
    test_support::HeaderList headers;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"workspace_id":"  ","query":"x"})", {{"x-corvanti-workspace", id}}, 400,
       error_body("workspace_id_required", "workspace_id is required")},
      // A blank id is refused before the header is looked at.
      {R"({"workspace_id":"","query":"x"})", {{"x-corvanti-workspace", ""}}, 400,
       error_body("workspace_id_required", "workspace_id is required")},
      {"{\"workspace_id\":" + json_quote(other) + ",\"query\":\"x\"}", {{"x-corvanti-workspace", id}}, 400,
       error_body("validation_failed", "workspace_id mismatch: header '" + id + "' != body '" + other + "'")},
      {"{\"workspace_id\":" + json_quote(other) + ",\"query\":\"  \"}", {{"x-corvanti-workspace", other}}, 400,
       error_body("validation_failed", not_registered(other))},
      {"{\"workspace_id\":" + json_quote(id) + ",\"query\":\" \\n \"}", {}, 400,
       error_body("validation_failed", "X-Corvanti-Workspace required; call POST /workspaces/register first")},
      {"{\"workspace_id\":" + json_quote(id) + ",\"query\":\" \\n \"}", {{"x-corvanti-workspace", id}}, 400,
       error_body("query_required", "query is required")},
  };
  for (const Case& c : cases) {
    auto r = raw_post("/rag/search", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(embed_calls(), 0u);

  // The length of the query, then the model.
  const std::string longest(100000, 'q');
  EXPECT_EQ(search(longest).status, 200);
  auto too_long = search(longest + "q", R"(,"embed_model":"bad model!")");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, error_body("query_too_large", "query exceeds 100000 bytes"));
  // With no stored identity the requested model is checked as it will be sent.
  const struct {
    std::string model_json;
    std::string message;
  } refused_models[] = {
      {R"("bad model!")", "model name contains invalid characters"},
      {R"("a\u0000b")", "model name contains NUL bytes"},
      {"\"" + std::string(257, 'm') + "\"", "model name exceeds maximum length of 256 bytes"},
  };
  for (const auto& m : refused_models) {
    auto bad_model = search("x", ",\"embed_model\":" + m.model_json);
    EXPECT_EQ(bad_model.status, 400) << m.model_json;
    EXPECT_EQ(bad_model.body, error_body("validation_failed", m.message)) << m.model_json;
  }
  EXPECT_EQ(search("x", ",\"embed_model\":\"" + std::string(256, 'm') + "\"").status, 200);
  // A NUL byte in the query goes to the engine as it is.
  EXPECT_EQ(search(std::string("a\0b", 3)).status, 200);
  EXPECT_EQ(last_engine_body(), R"({"input":"a\u0000b","keep_alive":0,"model":"nomic-embed-text"})");

  const std::string kJson(test_support::kJsonData);
  const std::string body_start = "{\"workspace_id\":" + json_quote(id) + ",\"query\":\"x\"";
  test_support::expect_rejections(
      backend->port(), backend->token_header(),
      {{"/rag/search", "application/json", body_start + ",\"limit\":-1}", 422,
        kJson + "limit: invalid value: integer `-1`, expected u32 at line 1 column " +
            std::to_string(body_start.size() + 11)},
       {"/rag/search", "application/json", body_start + ",\"limit\":\"5\"}", 422,
        kJson + "limit: invalid type: string \"5\", expected u32 at line 1 column " +
            std::to_string(body_start.size() + 12)},
       {"/rag/search", "application/json", body_start + ",\"limit\":1.5}", 422,
        kJson + "limit: invalid type: floating point `1.5`, expected u32 at line 1 column " +
            std::to_string(body_start.size() + 12)},
       {"/rag/search", "application/json", R"({"workspaceId":"x","query":"x"})", 422,
        kJson + "missing field `workspace_id` at line 1 column 31"},
       {"/rag/search", "application/json", "{\"workspace_id\":", 400,
        std::string(test_support::kJsonSyntax) + "workspace_id: EOF while parsing a value at line 1 column 16"},
       {"/rag/search", std::nullopt, "{}", 415, std::string(test_support::kExpectJson)}});
}

TEST_F(Search, ASecondIdenticalSearchWithin30SecondsMakesNoEngineCall) {
  put(file("a.rs"), {chunk(1, "alpha")});
  embed_vectors({});
  ASSERT_EQ(search("alpha").status, 200);
  ASSERT_EQ(embed_calls(), 1u);
  clock.advance(29999ms);
  auto again = search(" alpha ");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(embed_calls(), 1u);
  EXPECT_EQ(state->query_cache_counters(), (routes::rag::QueryCacheCounters{16, 1, 0, 0, 1, 1}));
  // Another query, model or workspace is another key.
  EXPECT_EQ(search("alpha beta").status, 200);
  EXPECT_EQ(embed_calls(), 2u);

  // 30 seconds after its insertion the entry has expired, hits or not.
  clock.advance(1ms);
  EXPECT_EQ(search("alpha").status, 200);
  EXPECT_EQ(embed_calls(), 3u);
  const auto counters = state->query_cache_counters();
  EXPECT_EQ(counters.expired, 1u);
  EXPECT_EQ(counters.misses, 3u);
  EXPECT_EQ(counters.entries, 2u);

  // An edit that succeeds empties the cache; its counters stay.
  EXPECT_EQ(post("/rag/delete", "{\"workspace_id\":" + json_quote(id) + ",\"paths\":[\"\"]}", confirm()).status, 200);
  EXPECT_EQ(state->query_cache_counters(), (routes::rag::QueryCacheCounters{0, 0, 0, 1, 1, 3}));
  EXPECT_EQ(search("alpha").status, 200);
  EXPECT_EQ(embed_calls(), 4u);
}

TEST_F(Search, SixtyFourIdenticalConcurrentSearchesMakeOneEngineCall) {
  put(file("a.rs"), {chunk(1, "alpha")});
  std::atomic<bool> all_waiting{false};
  Reply held = embeddings_reply("[[1,0,0,0]]");
  held.answer_when = [&] { return all_waiting.load(); };
  held.hold_deadline = 30s;
  engine.on("/api/embed", held);
  constexpr int kSearches = 64;
  std::vector<HttpResponse> replies(kSearches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSearches; ++i) threads.emplace_back([&, i] { replies[i] = search("alpha"); });
  // The leader is with the engine; the 63 others wait on its flight.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto& flights = state->flights();
        std::lock_guard lock(flights.mutex);
        return flights.slots.size() == 1 && flights.slots.begin()->second->waiting() == kSearches - 1;
      },
      30s));
  all_waiting = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(embed_calls(), 1u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, replies[0].body);
  }
  // The leader missed once; each waiter missed, then hit.
  const auto counters = state->query_cache_counters();
  EXPECT_EQ(counters.misses, static_cast<std::uint64_t>(kSearches));
  EXPECT_EQ(counters.hits, static_cast<std::uint64_t>(kSearches - 1));
}

TEST_F(Search, AnInvalidationDuringTheEngineCallKeepsTheVectorOutOfTheCache) {
  put(file("a.rs"), {chunk(1, "alpha")});
  std::atomic<bool> go{false};
  Reply held = embeddings_reply("[[1,0,0,0]]");
  held.answer_when = [&] { return go.load(); };
  held.hold_deadline = 20s;
  engine.on("/api/embed", held);
  HttpResponse leader, waiter;
  std::thread a([&] { leader = search("alpha"); });
  ASSERT_TRUE(test_support::eventually([&] { return embed_calls() >= 1; }));
  std::thread b([&] { waiter = search("alpha"); });
  ASSERT_TRUE(test_support::eventually([&] {
    auto& flights = state->flights();
    std::lock_guard lock(flights.mutex);
    return !flights.slots.empty() && flights.slots.begin()->second->waiting() == 1;
  }));
  // A delete of blank paths changes nothing stored but empties the cache.
  EXPECT_EQ(post("/rag/delete", "{\"workspace_id\":" + json_quote(id) + ",\"paths\":[\" \"]}", confirm()).body,
            R"({"deleted":0,"ok":true})");
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(leader.status, 200) << leader.body;
  EXPECT_EQ(waiter.status, 500);
  EXPECT_EQ(waiter.body, error_body("embed_singleflight_failed", "query embedding was not produced"));
  EXPECT_EQ(state->query_cache_counters().entries, 0u);
  EXPECT_EQ(embed_calls(), 1u);
}

TEST_F(Search, AGenerationInFlightRefusesTheSearchWith429) {
  embed_vectors({});
  auto generation = hold_generation();
  const auto started = std::chrono::steady_clock::now();
  auto r = search("alpha");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, error_body("embed_busy", "GenerationInProgress"));
  EXPECT_FALSE(r.header("retry-after"));
  EXPECT_GE(took, 400ms);  // ten attempts, 50 ms apart
  EXPECT_EQ(embed_calls(), 0u);
  generation.release();
  EXPECT_EQ(search("alpha").status, 200);
}

TEST_F(Search, AClientThatLeavesMidSearchGivesTheEnginePermitBack) {
  put(file("a.rs"), {chunk(1, "alpha")});
  Reply silent;
  silent.never_answer = true;
  engine.once("/api/embed", silent);
  embed_vectors({});
  HttpResponse waiter;
  {
    Http1Connection leader(backend->port());
    ASSERT_TRUE(leader.send_request("POST", "/rag/search", api->headers(), search_body("alpha")));
    ASSERT_TRUE(test_support::eventually([&] { return embed_calls() >= 1; }));
    std::thread w([&] { waiter = search("alpha"); });
    ASSERT_TRUE(test_support::eventually([&] {
      auto& flights = state->flights();
      std::lock_guard lock(flights.mutex);
      return !flights.slots.empty() && flights.slots.begin()->second->waiting() == 1;
    }));
    leader.close(true);
    w.join();
  }
  // The waiter wakes at once and finds nothing cached.
  EXPECT_EQ(waiter.status, 500);
  EXPECT_EQ(waiter.body, error_body("embed_singleflight_failed", "query embedding was not produced"));
  ASSERT_TRUE(engine.wait_for_abandoned("/api/embed", 1));
  ASSERT_TRUE(test_support::eventually([&] { return gate_idle(*backend); }));
  // A following generation gets the engine at once.
  auto slot = test_support::run_async(backend->scheduling().take_generation_slot(
      std::nullopt, concurrency_limiter::Clock::now() + std::chrono::seconds(2)));
  EXPECT_TRUE(slot.ok());
  slot = concurrency_limiter::SlotResult(corvanti::err(concurrency_limiter::SlotTimedOut{}));
  // A new search for the key leads a new flight.
  EXPECT_EQ(search("alpha").status, 200);
}

// An /api/embed answer whose body stops after these bytes (the connection is cut).
Reply cut_after(std::string bytes) {
  Reply r = Reply::json(200, std::move(bytes));
  r.end = test_support::ReplyEnd::Cut;
  return r;
}
// A 200 answer whose body is one byte over the engine client's bound on whole replies.
Reply over_reply_bound() {
  std::vector<test_support::BodyWrite> writes(64, test_support::BodyWrite{0ms, std::string(1u << 20, ' ')});
  writes.push_back({0ms, " "});
  Reply r = Reply::stream(std::move(writes), "application/json");
  return r;
}
Reply closed_before_head() {
  Reply r;
  r.close_before_head = true;
  return r;
}

TEST_F(Search, ARunningIndexEmbeddingOrAFullGateAnswers429WithItsReason) {
  put(file("a.rs"), {chunk(1, "alpha")});
  embed_vectors({});
  auto& gate = embed_e2e::gate_of(*backend);

  // Background indexing holds its slot for all ten attempts.
  {
    const embed_traffic::NeverCancelled never;
    auto background = test_support::run_async(gate.acquire(embed_traffic::EmbedTrafficClass::BackgroundIndex, never));
    ASSERT_TRUE(background.ok());
    auto r = search("alpha");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, error_body("embed_busy", "InteractivePreempt"));
    EXPECT_FALSE(r.header("retry-after"));
    EXPECT_EQ(embed_calls(), 0u);
  }

  // Eight searches admitted and waiting for the engine permit fill the gate: a ninth distinct search
  // is refused at once, without an engine call; the eight go on once the permit is free.
  auto permit = backend->scheduling().engine_semaphore()->try_acquire();
  ASSERT_TRUE(permit);
  constexpr int kWaiting = 8;
  std::vector<HttpResponse> replies(kWaiting);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i) {
    threads.emplace_back([&, i] { replies[i] = search("alpha " + std::to_string(i)); });
  }
  ASSERT_TRUE(test_support::eventually([&] { return gate.counters().wait_queue_depth == kWaiting; }, 30s));
  auto ninth = search("alpha 9");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, error_body("embed_busy", "QueueFull"));
  EXPECT_EQ(embed_calls(), 0u);
  permit.release();
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(embed_calls(), static_cast<std::size_t>(kWaiting));
}

TEST_F(Search, AStaleIndexFoundByTheSearchStepItselfIsA409) {
  put(file("a.rs"), {chunk(1, "alpha")});
  embed_vectors({});
  // Both identity reads pass; the search step fails with a text that names REINDEX_REQUIRED (SQLite's
  // own, through a view over a table that is not there), which is answered as a stale index.
  exec("ALTER TABLE rag_chunks RENAME TO moved_away");
  exec("CREATE VIEW rag_chunks AS SELECT * FROM REINDEX_REQUIRED_gone");
  auto r = search("alpha");
  exec("DROP VIEW rag_chunks");
  exec("ALTER TABLE moved_away RENAME TO rag_chunks");
  EXPECT_EQ(r.status, 409) << r.body;
  auto body = test_support::HistoryClient::json(r);
  ASSERT_TRUE(body.find("code")) << r.body;
  EXPECT_EQ(body.find("code")->as_string(), "reindex_required");
  EXPECT_NE(body.find("error")->as_string().find("REINDEX_REQUIRED_gone"), std::string::npos) << r.body;
  EXPECT_FALSE(body.find("retryable"));
  EXPECT_EQ(embed_calls(), 1u);
  EXPECT_EQ(search("alpha").status, 200);
}

struct ShortFlightWait : Search {
  routes::rag::RagRouteOptions route_options() const override {
    auto o = Search::route_options();
    o.flight_wait = 300ms;
    return o;
  }
};

TEST_F(ShortFlightWait, WaitersGiveUpButTheLeaderStillCachesItsVector) {
  put(file("a.rs"), {chunk(1, "alpha")});
  Reply slow = embeddings_reply("[[1,0,0,0]]");
  slow.head_delay = 1500ms;
  engine.on("/api/embed", slow);
  HttpResponse leader, waiter;
  std::thread a([&] { leader = search("alpha"); });
  ASSERT_TRUE(test_support::eventually([&] { return embed_calls() >= 1; }));
  waiter = search("alpha");
  EXPECT_EQ(waiter.status, 504);
  EXPECT_EQ(waiter.body, error_body("embed_singleflight_timeout", "timed out waiting for in-flight query embedding"));
  a.join();
  EXPECT_EQ(leader.status, 200);
  EXPECT_EQ(state->query_cache_counters().entries, 1u);
}

TEST_F(Search, EngineFailuresAreMappedToTheirStatuses) {
  put(file("a.rs"), {chunk(1, "alpha")});  // dimension 4
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string code;
    std::string message;  // empty: any text
  } cases[] = {
      {"404", Reply::json(404, R"({"error":"model not found"})"), 502, "embed_failed", "Ollama /api/embed HTTP 404 Not Found"},
      {"500", Reply::text(500, "boom"), 502, "embed_failed", "Ollama /api/embed HTTP 500 Internal Server Error"},
      {"no vectors", embeddings_reply("[]"), 500, "embed_empty", "Ollama returned empty embedding"},
      {"empty vector", embeddings_reply("[[]]"), 500, "embed_empty", "Ollama returned empty embedding"},
      {"not JSON", Reply::json(200, "not json"), 500, "embed_parse_failed", ""},
      {"repeated key", Reply::json(200, R"({"embeddings":[[1,0,0,0]],"embeddings":[[1,0,0,0]]})"), 500,
       "embed_parse_failed", ""},
      {"array form", Reply::json(200, R"([[[1,0,0,0]]])"), 200, "", ""},
      {"two vectors", embeddings_reply("[[1,0,0,0],[0,1]]"), 200, "", ""},
      // The answer's head came, its body did not: the body cannot be read.
      {"cut body", cut_after(R"({"embeddings":[[1,0,)"), 500, "embed_parse_failed", ""},
      // The engine's whole-reply bound (64 MiB) holds for embeddings too.
      {"body over 64 MiB", over_reply_bound(), 500, "embed_parse_failed",
       "error reading response body: the body is longer than 67108864 bytes"},
  };
  for (auto& c : cases) {
    state->invalidate_query_cache();
    engine.once("/api/embed", c.reply);
    auto r = search("alpha");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.code.empty()) continue;
    auto body = test_support::HistoryClient::json(r);
    EXPECT_EQ(body.find("code")->as_string(), c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(body.find("error")->as_string(), c.message) << c.what;
    }
    EXPECT_FALSE(body.find("retryable")) << c.what;
    EXPECT_EQ(state->query_cache_counters().entries, 0u) << c.what << ": errors are never cached";
  }

  // Vectors of 4096 numbers pass, 4097 do not (a workspace without an identity has no dimension check).
  exec("DELETE FROM rag_embedding_identity WHERE workspace_id = " + sql_text(id));
  for (std::size_t n : {4096u, 4097u}) {
    state->invalidate_query_cache();
    engine.once("/api/embed", embeddings_reply("[" + vector_json(std::vector<float>(n, 0.5f)) + "]"));
    auto r = search("alpha");
    if (n == 4096) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, error_body("embed_dimension_too_large", "query embedding has 4097 dimensions, maximum is 4096"));
    }
  }

  // An engine that takes the request and closes every connection without answering.
  state->invalidate_query_cache();
  engine.on("/api/embed", closed_before_head());
  auto unanswered = search("alpha");
  EXPECT_EQ(unanswered.status, 500) << unanswered.body;
  EXPECT_EQ(test_support::HistoryClient::json(unanswered).find("code")->as_string(), "embed_failed");
  EXPECT_EQ(state->query_cache_counters().entries, 0u);

  // An engine that cannot be reached.
  backend->endpoints().set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                 ollama::client::EndpointSource::configured());
  auto unreachable = search("alpha unreachable");
  EXPECT_EQ(unreachable.status, 500);
  auto body = test_support::HistoryClient::json(unreachable);
  EXPECT_EQ(body.find("code")->as_string(), "embed_failed");
  EXPECT_FALSE(body.find("error")->as_string().empty());
}

}  // namespace
