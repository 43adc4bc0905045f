// The replies of the four index routes case by case: the workspace check of each, the start's probe of
// the embedding endpoint and its refusals, the status reply with a live, a stored or no snapshot (its
// flattened keys, the stored identity and the query cache's counters), event streams of live and
// stored runs (over HTTP/1.1 and HTTP/2, with clients that leave), and cancellation of live, paused
// and stored runs, also while the job table fails. Runs that must stay where a test puts them are
// registered by hand: no task moves them on.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/saturating.hpp"
#include "http/rag_index_fixture.hpp"
#include "rag_indexer/index_job.hpp"
#include "routes/rag.hpp"
#include "support/async_run.hpp"
#include "support/http_client.hpp"
#include "support/rejections.hpp"
#include "wire_types/json/record.hpp"

namespace rag_index_routes {
namespace {

namespace asio = boost::asio;
using namespace rag_e2e;
using rag_indexer::IndexJob;
using rag_indexer::IndexPhase;
using test_support::HeaderList;
using test_support::Http2Connection;

std::string routes_compact(const JsonValue& v) {
  auto text = wire_types::to_compact(v);
  return text ? *text : std::string("<unwritable>");
}

struct IndexRoutes : RagIndex {
  // A run registered by hand under the workspace, holding `s` (workspace id filled in).
  std::shared_ptr<IndexJob> hand_job(IndexProgressSnapshot s, const std::string& workspace = {}) {
    s.workspace_id = workspace.empty() ? id : workspace;
    auto job = IndexJob::create(std::move(s), backend->services().stores.index_snapshots());
    EXPECT_TRUE(backend->services().stores.index_jobs().register_job(job));
    return job;
  }
  static IndexProgressSnapshot snapshot(std::string run, IndexJobState state, IndexPhase phase, std::uint64_t sequence) {
    IndexProgressSnapshot s = rag_indexer::initial_snapshot("", std::move(run));
    s.state = state;
    s.phase = phase;
    s.sequence = sequence;
    return s;
  }
  // One publish of the job's task.
  static void publish(const std::shared_ptr<IndexJob>& job, std::function<void(IndexProgressSnapshot&)> change) {
    test_support::run_async([](std::shared_ptr<IndexJob> j, std::function<void(IndexProgressSnapshot&)> c) -> asio::awaitable<int> {
      co_await j->publish(c);
      co_return 0;
    }(job, std::move(change)));
  }
  // A stored row of the job table, as a run's task writes it.
  void store(IndexProgressSnapshot s) {
    s.workspace_id = id;
    auto written = test_support::run_async(backend->services().stores.index_snapshots()->persist_snapshot(std::move(s)));
    ASSERT_TRUE(written.ok()) << written.error();
  }
  std::int64_t stored_sequence(const std::string& run) {
    return count("SELECT sequence FROM rag_index_jobs WHERE run_id = " + sql_text(run));
  }
  static std::string value_text(const IndexProgressSnapshot& s) { return routes_compact(rag_indexer::snapshot_to_value(s)); }
  static std::string event_text(const IndexProgressSnapshot& s) {
    return "event: snapshot\ndata: " + rag_indexer::snapshot_to_json(s).value() + "\n\n";
  }
  // A client whose workspace header names `workspace`.
  test_support::HistoryClient client_of(const std::string& workspace) const {
    test_support::HistoryClient c(backend->port(), backend->token());
    c.set_workspace(workspace);
    return c;
  }
  EventReader events_on(const std::string& query) {
    return EventReader(backend->port(), api->headers(), "/rag/index/events?workspace_id=" + id + query);
  }
};

TEST_F(IndexRoutes, EveryIndexRouteChecksTheWorkspaceFirst) {
  const std::string unknown = std::string(64, 'f');
  const std::string header_required = "X-Corvanti-Workspace required; call POST /workspaces/register first";
  struct Case {
    const char* what;
    std::string method, target, body;
    HeaderList headers;  // besides the token and the JSON content type
    std::string code, message;
  } cases[] = {
      {"start without header", "POST", "/rag/index/start", start_body(), {}, "validation_failed", header_required},
      {"start mismatch (trimmed in the message)", "POST", "/rag/index/start",
       "{\"workspace_id\":" + json_quote(" \t" + id + " ") + ",\"excludes\":[],\"policy_version\":\"v1\"}",
       {{"x-corvanti-workspace", " other "}}, "validation_failed",
       "workspace_id mismatch: header 'other' != body '" + id + "'"},
      {"start blank id", "POST", "/rag/index/start", "{\"workspace_id\":\"  \"}", {{"x-corvanti-workspace", id}},
       "validation_failed", "workspace_id required"},
      {"start unregistered", "POST", "/rag/index/start",
       "{\"workspace_id\":" + json_quote(unknown) + ",\"policy_version\":\"v1\"}", {{"x-corvanti-workspace", unknown}},
       "validation_failed", not_registered(unknown)},
      {"cancel without header", "POST", "/rag/index/cancel", "{\"workspaceId\":" + json_quote(id) + "}", {},
       "validation_failed", header_required},
      {"cancel mismatch", "POST", "/rag/index/cancel", "{\"workspace_id\":\" x \"}", {{"x-corvanti-workspace", id}},
       "validation_failed", "workspace_id mismatch: header '" + id + "' != body 'x'"},
      {"cancel blank id", "POST", "/rag/index/cancel", "{\"workspace_id\":\"\"}", {{"x-corvanti-workspace", id}},
       "validation_failed", "workspace_id required"},
      {"cancel unregistered", "POST", "/rag/index/cancel", "{\"workspace_id\":" + json_quote(unknown) + "}",
       {{"x-corvanti-workspace", unknown}}, "validation_failed", not_registered(unknown)},
      {"status without header", "GET", "/rag/index/status?workspace_id=" + id, "", {}, "validation_failed",
       header_required},
      {"status mismatch", "GET", "/rag/index/status?workspace_id=%20" + id, "", {{"x-corvanti-workspace", "other"}},
       "validation_failed", "workspace_id mismatch: header 'other' != body '" + id + "'"},
      {"status unregistered", "GET", "/rag/index/status?workspace_id=" + unknown, "", {{"x-corvanti-workspace", unknown}},
       "validation_failed", not_registered(unknown)},
      {"events without header", "GET", "/rag/index/events?workspace_id=" + id, "", {}, "validation_failed",
       header_required},
      {"events mismatch", "GET", "/rag/index/events?workspace_id=" + id + "%20", "", {{"x-corvanti-workspace", "other"}},
       "validation_failed", "workspace_id mismatch: header 'other' != body '" + id + "'"},
      {"events unregistered", "GET", "/rag/index/events?workspace_id=" + unknown, "", {{"x-corvanti-workspace", unknown}},
       "validation_failed", not_registered(unknown)},
  };
  for (const Case& c : cases) {
    HeaderList h{backend->token_header(), {"content-type", "application/json"}};
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    auto r = api->send(c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
    EXPECT_EQ(r.body, error_body(c.code, c.message)) << c.what;
  }
  // Nothing was started and no engine was asked.
  EXPECT_EQ(job(), nullptr);
  EXPECT_TRUE(engine.requests_to("/api/version").empty());
}

TEST_F(IndexRoutes, BodiesThatDoNotDecodeNeverReachTheHandlers) {
  const std::string json(test_support::kJsonData);
  const std::string both = "{\"workspace_id\":" + json_quote(id) + ",\"workspaceId\":" + json_quote(id) + "}";
  test_support::expect_rejections(
      backend->port(), backend->token_header(),
      {{"/rag/index/cancel", "application/json", "{\"runId\":\"r\"}", 422,
        json + "missing field `workspace_id` at line 1 column 13"},
       {"/rag/index/cancel", "application/json", both, 422,
        json + "duplicate field `workspace_id` at line 1 column " + std::to_string(both.find(",\"workspaceId\"") + 14)},
       {"/rag/index/start", "application/json", "{\"excludes\":[]}", 422,
        json + "missing field `workspace_id` at line 1 column 15"},
       {"/rag/index/start", std::nullopt, start_body(), 415, std::string(test_support::kExpectJson)},
       {"/rag/index/cancel", "text/plain", "{}", 415, std::string(test_support::kExpectJson)}});
  EXPECT_EQ(job(), nullptr);
  EXPECT_TRUE(engine.requests_to("/api/version").empty());
}

TEST_F(IndexRoutes, TheStartProbesTheEmbeddingEndpointAndRecordsTheProbe) {
  // The engine endpoint's /api/version answers 404: unreachable, before any root is looked at.
  engine.on("/api/version", Reply::json(404, "{}"));
  for (const std::string& extra : {std::string(), std::string(",\"roots\":[]"), std::string(",\"root_ids\":[\"nothing\"]")}) {
    auto r = start(extra);
    EXPECT_EQ(r.status, 503) << extra;
    EXPECT_EQ(r.body, error_body("embed_runtime_unavailable", "Local embedding engine is not reachable yet")) << extra;
  }
  auto record = backend->endpoints().last_connection_status();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->online);
  EXPECT_EQ(record->kind, ollama::client::OllamaConnectionKind::HttpStatus);
  EXPECT_EQ(job(), nullptr);

  // An embedding endpoint of its own (written with trailing slashes) is the one probed, at the same
  // URL as without them; the engine endpoint is not asked.
  engine.on("/api/version", Reply::json(200, "{\"version\":\"0.1\"}"));
  test_support::EngineStandin embedder;
  embedder.on("/api/version", Reply::json(200, "{\"version\":\"0.1\"}"));
  backend->endpoints().set_embed_ollama_url(embedder.base_url() + "//", ollama::client::EndpointSource::configured());
  backend->endpoints().set_ollama_url("http://127.0.0.1:1", ollama::client::EndpointSource::configured());
  engine.forget_requests();
  auto r = start(",\"roots\":[]");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, error_body("roots_empty", "roots empty"));
  EXPECT_EQ(embedder.requests_to("/api/version").size(), 1u);
  EXPECT_TRUE(engine.requests_to("/api/version").empty());
  record = backend->endpoints().last_connection_status();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->online);
  EXPECT_EQ(record->url_port, embedder.base_url().substr(embedder.base_url().rfind(':') + 1));
}

TEST_F(IndexRoutes, TheStartTrimsTheWorkspaceIdAndWorkspacesRunSideBySide) {
  // A second workspace, and a run of the first held unfinished.
  test_support::TempDir other_dir;
  const std::string other = api->register_workspace({fs::canonical(other_dir.path()).string()});
  ASSERT_FALSE(other.empty());
  auto held = hand_job(snapshot("held", IndexJobState::Running, IndexPhase::Indexing, 3));

  auto r = client_of(other).post(
      "/rag/index/start",
      "{\"workspaceId\":" + json_quote("\u3000 " + other + "\t") + ",\"excludes\":[],\"policyVersion\":\"v1\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const JsonValue reply = parse(r);
  EXPECT_EQ(text_of(*reply.find("snapshot"), "workspace_id"), other);
  auto started = backend->services().stores.index_jobs().find(other);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->run_id(), text_of(reply, "run_id"));
  EXPECT_EQ(job(), held);
  EXPECT_TRUE(test_support::eventually([&] { return rag_indexer::is_terminal(started->latest().state); }));
  EXPECT_EQ(started->latest().state, IndexJobState::Completed);
}

TEST_F(IndexRoutes, AStartWhoseClientLeavesOnceTheRunIsRegisteredStillRunsIt) {
  write("a.rs", file_text("alpha", 2));
  // The first snapshot's store waits for the database's write lock, which the test holds.
  std::unique_lock write_lock(db().write_lock());
  Http1Connection c(backend->port());
  ASSERT_TRUE(c.send_request("POST", "/rag/index/start", api->headers(), start_body()));
  ASSERT_TRUE(test_support::eventually([&] { return job() != nullptr; }));
  c.close(/*reset=*/true);
  // Time for the server to notice the client is gone and to drop the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_lock.unlock();
  // The run was started all the same and ends; the workspace is free for the next start.
  const IndexProgressSnapshot end = until_ended();
  EXPECT_EQ(end.state, IndexJobState::Completed);
  EXPECT_EQ(end.changed_files, 1u);
  EXPECT_EQ(start().status, 200);
  until_ended();
}

TEST_F(IndexRoutes, PausedAndCancellingRunsAreActiveAndEachCancelRaisesTheSequence) {
  IndexProgressSnapshot paused = snapshot("run-p", IndexJobState::Paused, IndexPhase::Embedding, 4);
  paused.pause_reason = "busy";
  paused.error_code = "GENERATION_IN_PROGRESS";
  paused.current_path = "/w/a.rs";
  paused.processed_files = 2;
  paused.total_files = 5;
  auto held = hand_job(paused);
  const std::string refused = error_body("index_job_already_active", "index job already active");
  EXPECT_EQ(start().body, refused);

  // A stream that has seen the current snapshot gets every later one.
  auto stream = events_on("&after_sequence=4");
  ASSERT_TRUE(stream.head());
  EXPECT_EQ(stream.head()->status, 200);
  EXPECT_TRUE(test_support::eventually([&] { return held->subscriber_references() >= 2; }));

  IndexProgressSnapshot expected = paused;
  expected.workspace_id = id;
  expected.state = IndexJobState::Cancelling;
  expected.pause_reason.reset();
  for (std::uint64_t sequence : {5u, 6u}) {
    expected.sequence = sequence;
    auto c = cancel(",\"run_id\":\"\"");
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(c.body, "{\"cancelled\":true,\"job\":" + value_text(expected) + ",\"ok\":true}");
    EXPECT_TRUE(held->cancel_requested());
    EXPECT_EQ(held->latest(), expected);
    EXPECT_EQ(stored_sequence("run-p"), static_cast<std::int64_t>(sequence));
    auto seen = stream.next();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, expected);
    EXPECT_EQ(stream.raw().back(), event_text(expected));
    // Still unfinished: a start is refused.
    EXPECT_EQ(start().body, refused);
  }
  // The run ends: the stream sends the end and stops; a cancel then changes nothing.
  publish(held, [](IndexProgressSnapshot& s) {
    s.state = IndexJobState::Cancelled;
    s.phase = IndexPhase::Terminal;
    s.error_code = "cancelled";
  });
  auto last = stream.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, IndexJobState::Cancelled);
  EXPECT_EQ(last->sequence, 7u);
  EXPECT_FALSE(stream.next());
  EXPECT_TRUE(stream.ended());
  auto late = cancel();
  EXPECT_EQ(late.body, "{\"cancelled\":false,\"job\":" + value_text(*last) + ",\"ok\":true}");
  EXPECT_EQ(held->latest(), *last);
}

TEST_F(IndexRoutes, ACancelWhileTheJobTableFailsStillAnswersCancelling) {
  auto held = hand_job(snapshot("run-f", IndexJobState::Embedding, IndexPhase::Embedding, 9));
  test_support::TempDir other_dir;
  const std::string other = api->register_workspace({fs::canonical(other_dir.path()).string()});
  ASSERT_FALSE(other.empty());
  // The other workspace's last run has ended: a new start replaces it.
  hand_job(snapshot("run-ended", IndexJobState::Completed, IndexPhase::Terminal, 3), other);
  exec("DROP TABLE rag_index_jobs");
  logging::Capture capture;

  auto c = cancel();
  ASSERT_EQ(c.status, 200) << c.body;
  const JsonValue reply = parse(c);
  EXPECT_TRUE(reply.find("cancelled")->as_bool());
  EXPECT_EQ(text_of(*reply.find("job"), "state"), "cancelling");
  EXPECT_EQ(uint_of(*reply.find("job"), "sequence"), 10u);
  EXPECT_EQ(held->latest().state, IndexJobState::Cancelling);
  std::size_t warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message.find("failed to persist index snapshot") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(e.target, "rag_indexer");
    EXPECT_EQ(e.level, logging::Level::Warn);
  }
  EXPECT_EQ(warnings, 1u);

  // A start whose first snapshot cannot be stored: 500, and no entry is left behind, not even the ended
  // run it replaced (the next start is not refused as active).
  const std::string body = "{\"workspace_id\":" + json_quote(other) + ",\"excludes\":[],\"policy_version\":\"v1\"}";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = client_of(other).post("/rag/index/start", body);
    EXPECT_EQ(r.status, 500) << attempt;
    EXPECT_EQ(r.body, error_body("index_job_persist_failed", "index job persist failed")) << attempt;
    EXPECT_EQ(backend->services().stores.index_jobs().find(other), nullptr) << attempt;
  }
  // With no registered run, the unreadable table: status 500, events 500, cancel 404.
  const std::string failed = error_body("index_status_failed", "index status failed");
  const auto as_other = client_of(other);
  auto s = as_other.get("/rag/index/status?workspace_id=" + other);
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body, failed);
  auto e = as_other.get("/rag/index/events?workspace_id=" + other);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.body, failed);
  auto k = as_other.post("/rag/index/cancel", "{\"workspace_id\":" + json_quote(other) + "}");
  EXPECT_EQ(k.status, 404);
  EXPECT_EQ(k.body, failed);
}

TEST_F(IndexRoutes, StatusFlattensTheLiveSnapshotBesideTheStoreAndTheCacheCounters) {
  put(file("a.rs"), {chunk(1, "alpha")});
  embed_vectors({});
  ASSERT_EQ(search("alpha").status, 200);
  ASSERT_EQ(search("alpha").status, 200);  // a hit

  IndexProgressSnapshot live = snapshot("run-live", IndexJobState::Embedding, IndexPhase::Embedding, 7);
  live.processed_files = 3;
  live.total_files = 9;
  live.changed_files = 2;
  live.skipped_files = 1;
  live.chunks = 11;
  live.current_path = "/w/a.rs";
  auto held = hand_job(live);
  live.workspace_id = id;
  // A stored row of another run of the workspace.
  store(snapshot("run-stored", IndexJobState::Completed, IndexPhase::Terminal, 40));

  const std::string identity = routes_compact(rag_store::embed_identity_to_value(rag_test::identity()).value());
  const std::string store_keys = "\"chunks\":1,\"current_path\":\"/w/a.rs\",\"error_code\":null,\"files\":1,"
                                 "\"identity\":" + identity + ",\"identity_dimension\":4,\"identity_key\":\"key-1\","
                                 "\"index_chunks\":11,\"message\":\"Backend RAG store has indexed chunks\",\"migrated\":true,";
  const std::string cache = "\"query_embedding_cache\":{\"bytes\":16,\"entries\":1,\"evictions\":0,\"expired\":0,"
                            "\"hits\":1,\"misses\":1},";
  const std::string expected =
      "{\"changed\":2,\"changed_files\":2," + store_keys + "\"pause_reason\":null,\"phase\":\"embedding\","
      "\"processed_files\":3," + cache + "\"run_id\":\"run-live\",\"scan_authority\":\"backend\",\"sequence\":7,"
      "\"skipped\":1,\"skipped_files\":1,\"snapshot\":" + value_text(live) + ",\"state\":\"embedding\","
      "\"status\":\"backend_sqlite\",\"total_files\":9,\"workspace_id\":\"" + id + "\",\"workspaces\":1}";
  for (const std::string query : {"", "&run_id=run-live", "&runId=%20%20", "&after_sequence=99&path=x"}) {
    auto s = status(query);
    ASSERT_EQ(s.status, 200) << query;
    EXPECT_EQ(s.body, expected) << query;  // reading changes no counter either
  }
  // Another run id: no snapshot and no snapshot key, though the table holds that run.
  auto other = status("&run_id=run-stored");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "{\"chunks\":1,\"files\":1,\"identity\":" + identity + ",\"identity_dimension\":4,"
                        "\"identity_key\":\"key-1\",\"message\":\"Backend RAG store has indexed chunks\",\"migrated\":true," +
                        cache + "\"scan_authority\":\"backend\",\"snapshot\":null,\"status\":\"backend_sqlite\","
                        "\"workspace_id\":\"" + id + "\",\"workspaces\":1}");

  // A stored identity that does not decode: its key and dimension, no identity.
  exec("UPDATE rag_embedding_identity SET identity_json = '{\"provider\":' WHERE workspace_id = " + sql_text(id));
  auto broken = status();
  ASSERT_EQ(broken.status, 200) << broken.body;
  const JsonValue b = parse(broken);
  EXPECT_EQ(b.find("identity"), nullptr);
  EXPECT_EQ(text_of(b, "identity_key"), "key-1");
  ASSERT_NE(b.find("identity_dimension"), nullptr);
  EXPECT_EQ(b.find("identity_dimension")->number_as_double(), 4.0);

  // The store step fails: 500 "rag_status_failed" with the store's text, and its permit comes back.
  exec("DROP TABLE rag_embedding_identity");
  auto failed = status();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(text_of(parse(failed), "code"), "rag_status_failed");
  EXPECT_NE(text_of(parse(failed), "error").find("rag_embedding_identity"), std::string::npos) << failed.body;
  EXPECT_EQ(held->latest(), live);
  // Neither a refused start nor a cancel touches the query cache.
  EXPECT_EQ(start().status, 409);
  EXPECT_EQ(cancel().status, 200);
  EXPECT_EQ(state->query_cache_counters(), (routes::rag::QueryCacheCounters{16, 1, 0, 0, 1, 1}));
}

TEST_F(IndexRoutes, WithoutARegisteredRunTheRoutesReadTheJobTable) {
  IndexProgressSnapshot older = snapshot("run-old", IndexJobState::Completed, IndexPhase::Terminal, 12);
  older.chunks = 4;
  IndexProgressSnapshot latest = snapshot("run-new", IndexJobState::Failed, IndexPhase::Terminal, 3);
  latest.error_code = "backend_restarted";
  store(older);
  store(latest);  // inserted last: the workspace's latest run, though its sequence is lower
  older.workspace_id = latest.workspace_id = id;
  ASSERT_EQ(job(), nullptr);

  struct Case {
    std::string query;
    std::string cancel_extra;  // the same run id in a cancel body
    std::optional<IndexProgressSnapshot> reported;
  } cases[] = {
      {"", "", latest},
      {"&run_id=%20", ",\"run_id\":\" \"", latest},
      {"&run_id=run-old", ",\"run_id\":\"run-old\"", older},
      {"&runId=%20run-old", ",\"runId\":\" run-old\"", older},
      {"&run_id=run-missing", ",\"run_id\":\"run-missing\"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = status(c.query);
    ASSERT_EQ(s.status, 200) << c.query << " " << s.body;
    const JsonValue st = parse(s);
    if (!c.reported) {
      EXPECT_TRUE(st.find("snapshot")->is_null()) << c.query;
      EXPECT_EQ(st.find("run_id"), nullptr) << c.query;
    } else {
      EXPECT_EQ(routes_compact(*st.find("snapshot")), value_text(*c.reported)) << c.query;
      EXPECT_EQ(text_of(st, "state"), rag_indexer::state_wire_name(c.reported->state)) << c.query;
    }
    // The stream of a stored run: its one snapshot when newer than what the client saw, then the end.
    auto stream = events_on(c.query);
    if (!c.reported) {
      ASSERT_TRUE(stream.head());
      EXPECT_EQ(stream.head()->status, 404) << c.query;
      auto r = get("/rag/index/events?workspace_id=" + id + c.query);
      EXPECT_EQ(r.body, error_body("index_job_not_found", "index job not found")) << c.query;
    } else {
      auto seen = stream.all();
      ASSERT_EQ(seen.size(), 1u) << c.query;
      EXPECT_EQ(seen[0], *c.reported) << c.query;
      EXPECT_EQ(stream.raw(), std::vector<std::string>{event_text(*c.reported)}) << c.query;
      EXPECT_TRUE(stream.ended()) << c.query;
      auto seen_already = events_on(c.query + "&after_sequence=" + std::to_string(c.reported->sequence));
      EXPECT_TRUE(seen_already.all().empty()) << c.query;
      EXPECT_TRUE(seen_already.ended()) << c.query;
    }
    // A cancel answers the stored snapshot and changes nothing.
    auto k = cancel(c.cancel_extra);
    ASSERT_EQ(k.status, 200) << c.query;
    EXPECT_EQ(k.body, "{\"cancelled\":false,\"job\":" + (c.reported ? value_text(*c.reported) : "null") + ",\"ok\":true}")
        << c.query;
  }
  EXPECT_EQ(stored_sequence("run-old"), 12);
  EXPECT_EQ(stored_sequence("run-new"), 3);

  // A stored run left unfinished: cancel answers it as it is, with cancelled true, and stores nothing.
  IndexProgressSnapshot unfinished = snapshot("run-open", IndexJobState::Running, IndexPhase::Indexing, 2);
  store(unfinished);
  unfinished.workspace_id = id;
  auto open = cancel();
  EXPECT_EQ(open.body, "{\"cancelled\":true,\"job\":" + value_text(unfinished) + ",\"ok\":true}");
  EXPECT_EQ(stored_sequence("run-open"), 2);
  EXPECT_EQ(job(), nullptr);

  // A stored snapshot that does not decode: status and events 500, cancel 404.
  exec("UPDATE rag_index_jobs SET snapshot_json = '{\"workspace_id\":1}' WHERE run_id = 'run-open'");
  const std::string invalid = error_body("index_snapshot_invalid", "index snapshot invalid");
  auto s = status();
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body, invalid);
  auto e = get("/rag/index/events?workspace_id=" + id);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.body, invalid);
  auto k = cancel();
  EXPECT_EQ(k.status, 404);
  EXPECT_EQ(k.body, invalid);
}

TEST_F(IndexRoutes, ALiveStreamSendsOnlyWhatComesAfterItsFirstSnapshotAndEndsAtTheEnd) {
  auto held = hand_job(rag_indexer::initial_snapshot("", "run-s"));
  // Opened on the first snapshot (sequence 0) without after_sequence: nothing at first.
  auto stream = events_on("");
  ASSERT_TRUE(stream.head());
  ASSERT_EQ(stream.head()->status, 200);
  EXPECT_TRUE(test_support::eventually([&] { return held->subscriber_references() >= 2; }));
  // Another run id of the live workspace: 404, even with the stored row of that run.
  store(snapshot("run-other", IndexJobState::Completed, IndexPhase::Terminal, 1));
  auto other = get("/rag/index/events?workspace_id=" + id + "&run_id=run-other");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, error_body("index_job_not_found", "index job not found"));

  publish(held, [](IndexProgressSnapshot& s) {
    s.state = IndexJobState::Running;
    s.phase = IndexPhase::Discovery;
  });
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->state, IndexJobState::Running);
  publish(held, [](IndexProgressSnapshot& s) {
    s.state = IndexJobState::Completed;
    s.phase = IndexPhase::Terminal;
  });
  auto end = stream.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->sequence, 2u);
  EXPECT_FALSE(stream.next());
  EXPECT_TRUE(stream.ended());
  EXPECT_EQ(stream.raw().size(), 2u);
  EXPECT_TRUE(test_support::eventually([&] { return held->subscriber_references() == 0; }));
}

struct QuickKeepAlive : IndexRoutes {
  QuickKeepAlive() { keep_alive = std::chrono::milliseconds(300); }
};

TEST_F(QuickKeepAlive, WakeUpsThatBringNothingNewDoNotPutOffTheKeepAlive) {
  // At the top of the sequence range the run's copies keep their sequence: each wakes the stream but
  // none is sent again.
  auto held = hand_job(snapshot("run-top", IndexJobState::Running, IndexPhase::Indexing, saturating::kMax));
  auto stream = events_on("&after_sequence=" + std::to_string(saturating::kMax));
  ASSERT_TRUE(stream.head());
  ASSERT_EQ(stream.head()->status, 200);
  std::atomic<bool> stop{false};
  std::thread run([&] {
    while (!stop) {
      publish(held, [](IndexProgressSnapshot& s) { ++s.processed_files; });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  const bool kept_alive = test_support::eventually([&] {
    stream.next(std::chrono::milliseconds(50));
    return stream.keep_alives() >= 3;
  }, std::chrono::seconds(20));
  stop = true;
  run.join();
  EXPECT_TRUE(kept_alive) << stream.keep_alives();
  for (const auto& piece : stream.raw()) EXPECT_EQ(piece, ":\n\n");
}

TEST_F(IndexRoutes, Http2StreamsThatAreResetOrCutLeaveNoSubscriberBehind) {
  auto held = hand_job(snapshot("run-h2", IndexJobState::Running, IndexPhase::Indexing, 1));
  const std::string target = "/rag/index/events?workspace_id=" + id;
  auto reset = std::make_unique<Http2Connection>(backend->port());
  auto cut = std::make_unique<Http2Connection>(backend->port());
  Http2Connection staying(backend->port());
  std::vector<std::int32_t> resets, cuts, stays;
  for (int i = 0; i < 40; ++i) {
    resets.push_back(reset->submit("GET", target, api->headers()));
    cuts.push_back(cut->submit("GET", target, api->headers()));
  }
  for (int i = 0; i < 5; ++i) stays.push_back(staying.submit("GET", target, api->headers()));
  for (auto s : resets) ASSERT_TRUE(reset->wait_body(s, "event: snapshot\n"));
  for (auto s : cuts) ASSERT_TRUE(cut->wait_body(s, "event: snapshot\n"));
  for (auto s : stays) ASSERT_TRUE(staying.wait_body(s, "event: snapshot\n"));
  EXPECT_TRUE(test_support::eventually([&] { return held->subscriber_references() >= 85; }));

  for (auto s : resets) reset->reset_stream(s);
  reset->flush();
  cut->close();
  EXPECT_TRUE(test_support::eventually([&] { return held->subscriber_references() <= 10; }))
      << held->subscriber_references();

  publish(held, [](IndexProgressSnapshot& s) {
    s.state = IndexJobState::Completed;
    s.phase = IndexPhase::Terminal;
  });
  for (auto s : stays) {
    auto r = staying.wait_response(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.ends_with("\"state\":\"ready\",\"sequence\":2,\"phase\":\"terminal\",\"processed_files\":0,"
                                  "\"total_files\":0,\"changed_files\":0,\"skipped_files\":0,\"chunks\":0,"
                                  "\"current_path\":null,\"pause_reason\":null,\"error_code\":null}\n\n"))
        << r->body;
  }
  EXPECT_TRUE(test_support::eventually([&] { return held->subscriber_references() == 0; }))
      << held->subscriber_references();
}

TEST_F(IndexRoutes, InvalidationRaisesOnlyTheFlagOfTheRunUnderTheTrimmedId) {
  auto held = hand_job(snapshot("run-i", IndexJobState::Writing, IndexPhase::Persisting, 5));
  const IndexProgressSnapshot before = held->latest();
  auto& registry = backend->services().stores.index_jobs();
  routes::rag::cancel_workspace_index_job(registry, "unknown");
  routes::rag::cancel_workspace_index_job(registry, id + "x");
  EXPECT_FALSE(held->cancel_requested());
  routes::rag::cancel_workspace_index_job(registry, "\u00a0 " + id + "\t");
  EXPECT_TRUE(held->cancel_requested());
  // Its snapshot, channel and stored row are untouched.
  EXPECT_EQ(test_support::run_async(held->copy()), before);
  EXPECT_EQ(held->latest(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_index_jobs"), 0);

  // Through the route, with the id as the client sent it.
  test_support::TempDir other_dir;
  const std::string other = api->register_workspace({fs::canonical(other_dir.path()).string()});
  auto second = hand_job(snapshot("run-j", IndexJobState::Running, IndexPhase::Indexing, 1), other);
  auto r = post("/workspaces/invalidate", "{\"workspace_id\":" + json_quote(" " + other + " ") + "}", confirm());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"workspace_id\":" + json_quote(" " + other + " ") + "}");
  EXPECT_TRUE(second->cancel_requested());
  EXPECT_EQ(second->latest().state, IndexJobState::Running);
}

}  // namespace
}  // namespace rag_index_routes
