// The index routes end to end against the engine stand-in: POST /rag/index/start, GET
// /rag/index/status, GET /rag/index/events and POST /rag/index/cancel, over real runs of the indexer
// on a temporary workspace (full and incremental), with cancellation, invalidation, races and event
// streams that leave.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <set>
#include <thread>

#include "common/logging.hpp"
#include "embeddings/embed_service.hpp"
#include "http/rag_index_fixture.hpp"
#include "wire_types/json/record.hpp"

namespace rag_e2e {
namespace {

TEST_F(RagIndex, StartThenEventsUntilReadyWithTheRightCounters) {
  write("src/a.rs", file_text("alpha", 3));
  write("src/b.md", file_text("bravo", 2));
  write("notes.txt", file_text("charlie", 1));
  write(".env", "SECRET=1\n");  // listed, excluded
  write("image.bin", "xx");     // not listed at all

  auto r = start();
  ASSERT_EQ(r.status, 200) << r.body;
  const JsonValue reply = parse(r);
  const std::string run = text_of(reply, "run_id");
  // A run id is 36 characters with '4' at index 14, the shape of a version-4 UUID's text form.
  EXPECT_EQ(run.size(), 36u);
  EXPECT_EQ(run[14], '4');
  // The start reply writes its keys in sorted order, with the first snapshot at sequence 0, phase
  // queued and state discovering. The event text checked below keeps the snapshot's field order
  // instead, with workspace_id first.
  EXPECT_EQ(r.body, "{\"ok\":true,\"run_id\":\"" + run + "\",\"scan_authority\":\"backend\",\"snapshot\":{\"changed_files\":0,"
                    "\"chunks\":0,\"current_path\":null,\"error_code\":null,\"pause_reason\":null,\"phase\":\"queued\","
                    "\"processed_files\":0,\"run_id\":\"" + run + "\",\"sequence\":0,\"skipped_files\":0,"
                    "\"state\":\"discovering\",\"total_files\":0,\"workspace_id\":\"" + id + "\"}}");

  // Opened after the start with no after_sequence; all() reads snapshots until the stream closes,
  // so the run must reach a terminal state for this to return.
  auto stream = events();
  ASSERT_TRUE(stream.head());
  EXPECT_EQ(stream.head()->status, 200);
  EXPECT_EQ(stream.head()->header("content-type"), std::optional<std::string>("text/event-stream"));
  EXPECT_EQ(stream.head()->header("cache-control"), std::optional<std::string>("no-cache"));
  auto seen = stream.all();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(stream.ended());
  // Each event carries a strictly higher sequence than the one before it, so no snapshot is sent
  // twice or out of order.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].sequence, seen[i - 1].sequence);
  const IndexProgressSnapshot& last = seen.back();
  EXPECT_EQ(last.state, IndexJobState::Completed);
  EXPECT_EQ(last.run_id, run);
  EXPECT_EQ(rag_indexer::phase_wire_name(last.phase), "terminal");
  // Four files are listed (.env among them, image.bin not), so total and processed are 4; the
  // three indexable files count as changed and .env as skipped.
  EXPECT_EQ(last.total_files, 4u);
  EXPECT_EQ(last.processed_files, 4u);
  EXPECT_EQ(last.changed_files, 3u);
  EXPECT_EQ(last.skipped_files, 1u);
  EXPECT_EQ(last.chunks, 3u);
  EXPECT_EQ(last.error_code, std::nullopt);
  // The text form, in field order.
  EXPECT_TRUE(stream.raw().back().starts_with("event: snapshot\ndata: {\"workspace_id\":\"" + id + "\",\"run_id\":"))
      << stream.raw().back();

  // After the run, status flattens the last snapshot beside the store's figures: files is the
  // store's file count (3), while processed_files is the run's 4.
  auto s = status();
  ASSERT_EQ(s.status, 200) << s.body;
  const JsonValue st = parse(s);
  EXPECT_EQ(text_of(st, "status"), "backend_sqlite");
  EXPECT_EQ(uint_of(st, "chunks"), 3u);
  EXPECT_EQ(uint_of(st, "files"), 3u);
  // A completed run's state is written on the wire as "ready".
  EXPECT_EQ(text_of(st, "state"), "ready");
  EXPECT_EQ(uint_of(st, "processed_files"), 4u);
  // "changed" and "skipped" repeat changed_files and skipped_files under shorter keys.
  EXPECT_EQ(uint_of(st, "changed"), 3u);
  EXPECT_EQ(uint_of(st, "skipped"), 1u);
  EXPECT_EQ(uint_of(st, "index_chunks"), 3u);
  ASSERT_NE(st.find("identity"), nullptr);
  EXPECT_EQ(st.find("identity_dimension")->number_as_double(), 256.0);
  // Keys are sorted, so "changed" and "changed_files" come before "chunks".
  EXPECT_TRUE(s.body.starts_with("{\"changed\":3,\"changed_files\":3,\"chunks\":3,")) << s.body;
}

TEST_F(RagIndex, AnUnchangedRerunMakesNoEngineCallAndAnEditReembedsOnlyThatFile) {
  write("src/a.rs", file_text("alpha", 3));
  write("src/b.rs", file_text("bravo", 3));
  write("src/c.rs", file_text("charlie", 3));
  ASSERT_EQ(run_to_end().state, IndexJobState::Completed);
  // Three new files give three embedding calls on the first run.
  EXPECT_EQ(embed_calls(), 3u);

  for (int round = 0; round < 2; ++round) {  // the metadata shortcut, then the content shortcut
    // The recorded requests are cleared so that embed_calls counts only the next run.
    engine.forget_requests();
    const auto again = run_to_end();
    EXPECT_EQ(again.state, IndexJobState::Completed);
    EXPECT_EQ(embed_calls(), 0u) << round;
    EXPECT_EQ(again.changed_files, 0u);
    // Nothing is re-embedded, yet chunks stays at 3: the count covers the workspace's indexed
    // chunks, not only those of this run.
    EXPECT_EQ(again.skipped_files, 3u);
    EXPECT_EQ(again.chunks, 3u);
  }

  // Only b.rs changes, so exactly one embedding text is sent, and it holds the new content.
  write("src/b.rs", file_text("bravo edited", 3));
  engine.forget_requests();
  const auto edited = run_to_end();
  EXPECT_EQ(edited.state, IndexJobState::Completed);
  EXPECT_EQ(edited.changed_files, 1u);
  const auto texts = embedded_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("bravo edited"), std::string::npos);
}

TEST_F(RagIndex, AFullRunPrunesVanishedFilesAndAnIncrementalRunDeletesOnlyNamedOnes) {
  write("a.rs", file_text("alpha", 2));
  write("b.rs", file_text("bravo", 2));
  write("c.rs", file_text("charlie", 2));
  write("d.rs", file_text("delta", 2));
  ASSERT_EQ(run_to_end().state, IndexJobState::Completed);
  const std::string a = file("a.rs"), b = file("b.rs"), c = file("c.rs"), d = file("d.rs");
  // Each of the four files has one manifest row after the first full run.
  for (const auto& p : {a, b, c, d}) ASSERT_EQ(manifest_rows(p), 1) << p;

  // Incremental: b named and gone, c gone but not named, a named and changed.
  fs::remove(b);
  fs::remove(c);
  write("a.rs", file_text("alpha again", 2));
  // Only the named paths are considered: b.rs, now gone, is deleted and a.rs is re-embedded, so
  // total, processed and changed are all 2. c.rs is gone but not named, so it keeps its row and
  // chunks.
  const auto inc = run_to_end(",\"mode\":\"incremental\",\"changed_paths\":[" + json_quote(b) + "," + json_quote(a) + "]");
  EXPECT_EQ(inc.state, IndexJobState::Completed);
  EXPECT_EQ(inc.total_files, 2u);
  EXPECT_EQ(inc.processed_files, 2u);
  EXPECT_EQ(inc.changed_files, 2u);
  EXPECT_EQ(manifest_rows(b), 0);
  EXPECT_EQ(chunks_of(b), 0);
  EXPECT_EQ(manifest_rows(c), 1);
  EXPECT_GT(chunks_of(c), 0);

  // Full: c is pruned with its chunks.
  const auto full = run_to_end();
  // The full run lists a.rs and d.rs (2 files) and prunes c.rs, which vanished from disk.
  EXPECT_EQ(full.state, IndexJobState::Completed);
  EXPECT_EQ(full.total_files, 2u);
  EXPECT_EQ(manifest_rows(c), 0);
  EXPECT_EQ(chunks_of(c), 0);
  EXPECT_EQ(manifest_rows(a), 1);
  EXPECT_EQ(manifest_rows(d), 1);
}

// The engine holds every embedding answer until the test lets it go.
struct HeldEngine : RagIndex {
  // Shared with every reply's answer_when closure, so flipping this one flag lets every held
  // embedding reply go.
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(true);
  void SetUp() override {
    RagIndex::SetUp();
    engine.on("/api/embed", [hold = hold](const test_support::RecordedRequest& r) {
      auto body = wire_types::decode_document<JsonValue>(r.body);
      // One four-value vector is returned per input when "input" is an array, else a single
      // vector, so any batch size gets a matching answer.
      std::size_t n = 1;
      if (body && body->find("input") && body->find("input")->is_array()) n = body->find("input")->as_array().size();
      std::string vectors = "[";
      for (std::size_t i = 0; i < n; ++i) vectors += std::string(i ? "," : "") + "[1,0,0,0]";
      Reply reply = embeddings_reply(vectors + "]");
      // The reply is held until the flag clears, and never longer than hold_deadline.
      reply.answer_when = [hold] { return !hold->load(); };
      reply.hold_deadline = std::chrono::seconds(120);
      return reply;
    });
    for (int i = 0; i < 6; ++i) write("f" + std::to_string(i) + ".rs", file_text("file " + std::to_string(i), 2));
  }
  void TearDown() override {
    *hold = false;
    RagIndex::TearDown();
  }
  // Starts a run and waits until its first embedding call is held by the engine.
  std::string start_held() {
    auto r = start();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(engine.wait_for_requests(1, std::chrono::seconds(30)));
    // Waiting until one embed call is in flight guarantees the run is mid-embedding, not merely
    // started, when the test acts.
    EXPECT_TRUE(test_support::eventually([&] { return engine.in_flight("/api/embed") == 1; }));
    return text_of(parse(r), "run_id");
  }
};

TEST_F(HeldEngine, CancelAnswersCancellingAndTheRunEndsCancelled) {
  const std::string run = start_held();
  // A second start while the run goes on.
  auto again = start();
  // While the held run is active, a second start is refused with 409.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("index_job_already_active", "index job already active"));
  // Another run id: 404, nothing changed.
  auto other = cancel(",\"run_id\":\"not-this-run\"");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, error_body("index_job_not_found", "index job not found"));
  // A cancel naming another run id answers 404 and leaves the live run's cancel flag down.
  EXPECT_FALSE(job()->cancel_requested());

  // The sequence before the cancel; the cancelling snapshot must be published above it.
  const std::uint64_t before = test_support::run_async(job()->copy()).sequence;
  // The run id is given in camelCase with surrounding spaces; it is trimmed before it is matched.
  auto c = cancel(",\"runId\":\"  " + run + " \"");
  ASSERT_EQ(c.status, 200) << c.body;
  const JsonValue reply = parse(c);
  EXPECT_TRUE(reply.find("cancelled")->as_bool());
  const JsonValue& j = *reply.find("job");
  EXPECT_EQ(text_of(j, "state"), "cancelling");
  // Entering cancelling clears any pause reason.
  EXPECT_TRUE(j.find("pause_reason")->is_null());
  EXPECT_GE(uint_of(j, "sequence"), before + 1);
  EXPECT_TRUE(c.body.starts_with("{\"cancelled\":true,\"job\":{\"changed_files\":")) << c.body;

  // The cancel only raises a flag and publishes cancelling; the run's own task ends it as
  // Cancelled with error code "cancelled".
  const auto end = until_ended(std::chrono::seconds(10));
  EXPECT_EQ(end.state, IndexJobState::Cancelled);
  EXPECT_EQ(end.error_code, std::optional<std::string>("cancelled"));
  // The held engine call was abandoned.
  EXPECT_TRUE(engine.wait_for_abandoned("/api/embed", 1));

  // An ended run: unchanged, cancelled false.
  auto late = cancel();
  ASSERT_EQ(late.status, 200);
  EXPECT_FALSE(parse(late).find("cancelled")->as_bool());
  EXPECT_EQ(uint_of(*parse(late).find("job"), "sequence"), end.sequence);
  // And a new start is accepted again.
  *hold = false;
  EXPECT_EQ(run_to_end().state, IndexJobState::Completed);
}

TEST_F(HeldEngine, InvalidatingTheWorkspaceEndsTheRunCancelled) {
  start_held();
  // Invalidating the workspace cancels its run the same way a cancel does.
  auto r = post("/workspaces/invalidate", "{\"workspace_id\":" + json_quote(id) + "}", confirm());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto end = until_ended(std::chrono::seconds(10));
  EXPECT_EQ(end.state, IndexJobState::Cancelled);
  EXPECT_EQ(end.error_code, std::optional<std::string>("cancelled"));
}

TEST_F(HeldEngine, StreamsThatLeaveLeaveNoSubscriberAndEveryStayingStreamSeesTheEnd) {
  start_held();
  std::vector<std::unique_ptr<EventReader>> leaving, staying;
  for (int i = 0; i < 100; ++i) {
    // Each reader is opened and its response head read, so every stream is subscribed before the
    // count is checked.
    leaving.push_back(std::make_unique<EventReader>(backend->port(), api->headers(), "/rag/index/events?workspace_id=" + id));
    ASSERT_TRUE(leaving.back()->head()) << i;
  }
  for (int i = 0; i < 10; ++i) {
    staying.push_back(std::make_unique<EventReader>(backend->port(), api->headers(), "/rag/index/events?workspace_id=" + id));
    ASSERT_TRUE(staying.back()->head()) << i;
  }
  // The 110 open streams each hold at least one reference to the job.
  EXPECT_TRUE(test_support::eventually([&] { return job()->subscriber_references() >= 110; }));
  // Half of the leaving clients reset the connection and half close it normally; either way the
  // server must drop their subscriptions.
  for (std::size_t i = 0; i < leaving.size(); ++i) leaving[i]->connection().close(/*reset=*/i % 2 == 0);
  leaving.clear();
  // Once the leaving clients are gone the count falls to at most 20, though ten streams stay.
  EXPECT_TRUE(test_support::eventually([&] { return job()->subscriber_references() <= 20; }))
      << job()->subscriber_references();

  *hold = false;
  for (auto& s : staying) {
    auto seen = s->all();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, IndexJobState::Completed);
    EXPECT_TRUE(s->ended());
  }
  staying.clear();
  // With every stream closed, no subscriber reference is left.
  EXPECT_TRUE(test_support::eventually([&] { return job()->subscriber_references() == 0; }))
      << job()->subscriber_references();
}

// A shortened watchdog, through the backend's index timings.
struct ShortWatchdog : RagIndex {
  void adjust_backend(test_support::TestBackend::Options& o) const override {
    RagIndex::adjust_backend(o);
    rag_indexer::IndexTimings t;
    // An 800 ms watchdog with 100 ms heartbeats makes a hung embedding call time out within the
    // test.
    t.embed_watchdog = std::chrono::milliseconds(800);
    t.heartbeat_period = std::chrono::milliseconds(100);
    o.index_timings = t;
  }
};

TEST_F(ShortWatchdog, AHangingEngineEndsTheRunStalled) {
  logging::Capture capture;
  Reply hang;
  // The engine never answers any embedding call, so only the watchdog can end the run.
  hang.never_answer = true;
  engine.on("/api/embed", hang);
  write("a.rs", file_text("alpha", 2));
  auto stream_start = start();
  ASSERT_EQ(stream_start.status, 200) << stream_start.body;
  auto stream = events();
  auto seen = stream.all();
  ASSERT_FALSE(seen.empty());
  const auto& end = seen.back();
  // The watchdog fails the run with error code embed_stalled, not a cancel.
  EXPECT_EQ(end.state, IndexJobState::Failed);
  EXPECT_EQ(end.error_code, std::optional<std::string>("embed_stalled"));
  // Heartbeats while the call hung (the stall's own pause may be coalesced with the end).
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.state == IndexJobState::Embedding; }));
  // The deadline is logged exactly once, and the hung call is abandoned.
  EXPECT_EQ(capture.count("embedding watchdog deadline exceeded"), 1u);
  EXPECT_TRUE(engine.wait_for_abandoned("/api/embed", 1));
}

TEST_F(RagIndex, TheProcessRunsWithTheProductsWatchdog) {
  // Without adjust_backend the watchdog is 120 seconds.
  EXPECT_EQ(backend->services().stores.index_runs()->timings.embed_watchdog, std::chrono::seconds(120));
}

TEST_F(RagIndex, AChatDuringARunPausesItInteractiveAndItResumes) {
  // Embedding answers take a little while, so that the chat begins while the run embeds.
  engine.on("/api/embed", [](const test_support::RecordedRequest& r) {
    auto body = wire_types::decode_document<JsonValue>(r.body);
    // One vector per input, as in the held engine, but each answer is only delayed by 50 ms.
    std::size_t n = body && body->find("input") && body->find("input")->is_array() ? body->find("input")->as_array().size() : 1;
    std::string vectors = "[";
    for (std::size_t i = 0; i < n; ++i) vectors += std::string(i ? "," : "") + "[1,0,0,0]";
    Reply reply = embeddings_reply(vectors + "]");
    reply.head_delay = std::chrono::milliseconds(50);
    return reply;
  });
  // A chat whose stream takes about a second.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(test_support::chat_line("word "));
  lines.push_back(test_support::chat_line("", std::nullopt, true));
  engine.on("/api/chat", Reply::ndjson(lines, std::chrono::milliseconds(100)));
  // Thirty files with delayed answers keep the run embedding long enough for the chat to overlap
  // it.
  for (int i = 0; i < 30; ++i) write("f" + std::to_string(i) + ".rs", file_text("file " + std::to_string(i), 2));
  ASSERT_EQ(start().status, 200);
  auto stream = events();
  ASSERT_TRUE(engine.wait_for_requests(1, std::chrono::seconds(30)));
  // The chat runs on its own thread while the main thread reads the event stream to the end.
  std::thread chat([&] {
    auto r = post("/chat", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  auto seen = stream.all();
  chat.join();
  ASSERT_FALSE(seen.empty());
  // Despite the pause the run completes and processes all 30 files.
  EXPECT_EQ(seen.back().state, IndexJobState::Completed);
  EXPECT_EQ(seen.back().processed_files, 30u);
  bool paused = false;
  for (const auto& s : seen) {
    // At least one snapshot must be Paused with reason "interactive", and each such snapshot
    // carries error code GENERATION_IN_PROGRESS.
    if (s.state == IndexJobState::Paused && s.pause_reason == std::optional<std::string>("interactive")) {
      paused = true;
      EXPECT_EQ(s.error_code, std::optional<std::string>("GENERATION_IN_PROGRESS"));
    }
  }
  EXPECT_TRUE(paused);
}

TEST_F(RagIndex, EventStreamsOfAnEndedRunAndAfterSequence) {
  write("a.rs", file_text("alpha", 2));
  const auto end = run_to_end();
  ASSERT_EQ(end.state, IndexJobState::Completed);
  // An ended live run: its terminal snapshot once, or nothing when the client has seen it.
  auto once = events("&after_sequence=" + std::to_string(end.sequence - 1));
  auto seen = once.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], end);
  // The camelCase afterSequence is accepted; at the terminal sequence nothing is sent, but the
  // stream still closes.
  auto none = events("&afterSequence=" + std::to_string(end.sequence));
  EXPECT_TRUE(none.all().empty());
  EXPECT_TRUE(none.ended());
  // Another run id of a live workspace: 404.
  auto other = get("/rag/index/events?workspace_id=" + id + "&run_id=elsewhere");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, error_body("index_job_not_found", "index job not found"));
  // Blank run id: as if absent.
  auto blank = events("&run_id=%20%20&after_sequence=0");
  EXPECT_EQ(blank.all().size(), 1u);
}

TEST_F(RagIndex, BadQueriesAreRefusedBeforeTheHandler) {
  // A negative value, one above the largest unsigned 64-bit value, letters, an empty value and a
  // fraction all fail query decoding with 400, on both routes.
  for (const char* bad : {"-1", "18446744073709551616", "abc", "", "1.5"}) {
    auto r = get("/rag/index/events?workspace_id=" + id + "&after_sequence=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << " " << r.body;
    auto s = get("/rag/index/status?workspace_id=" + id + "&after_sequence=" + bad);
    EXPECT_EQ(s.status, 400) << bad;
  }
  // The largest value is accepted (the workspace never ran: 404).
  auto max = get("/rag/index/events?workspace_id=" + id + "&after_sequence=18446744073709551615");
  EXPECT_EQ(max.status, 404);
  for (const char* path : {"/rag/index/events", "/rag/index/status"}) {
    // A missing, empty or blank workspace_id is refused with workspace_id_required on both GET
    // routes.
    for (const std::string q : {"", "?workspace_id=", "?workspace_id=%20"}) {
      auto r = get(std::string(path) + q);
      EXPECT_EQ(r.status, 400) << path << q;
      EXPECT_EQ(r.body, error_body("workspace_id_required", "workspace_id is required")) << path << q;
    }
  }
}

TEST_F(RagIndex, StatusBeforeAnyRunAndCancelWithoutAJob) {
  auto s = status();
  ASSERT_EQ(s.status, 200) << s.body;
  const JsonValue st = parse(s);
  // Before any run the store reports "empty", not migrated, with a null snapshot and no state or
  // identity_key keys.
  EXPECT_EQ(text_of(st, "status"), "empty");
  EXPECT_FALSE(st.find("migrated")->as_bool());
  EXPECT_TRUE(st.find("snapshot")->is_null());
  EXPECT_EQ(st.find("state"), nullptr);
  EXPECT_EQ(st.find("identity_key"), nullptr);
  const JsonValue* cache = st.find("query_embedding_cache");
  ASSERT_NE(cache, nullptr);
  // The query cache object always carries its six counters, even when they are all zero.
  EXPECT_EQ(cache->as_object().size(), 6u);
  EXPECT_TRUE(s.body.starts_with("{\"chunks\":0,")) << s.body;
  EXPECT_TRUE(s.body.ends_with(",\"workspace_id\":\"" + id + "\",\"workspaces\":1}")) << s.body;

  auto c = cancel();
  ASSERT_EQ(c.status, 200);
  // A cancel with no run, live or stored, still answers 200 with a null job and cancelled false.
  EXPECT_EQ(c.body, "{\"cancelled\":false,\"job\":null,\"ok\":true}");
  auto e = get("/rag/index/events?workspace_id=" + id);
  // With no run to stream, the events route answers 404.
  EXPECT_EQ(e.status, 404);
}

TEST_F(RagIndex, StartRefusals) {
  const auto paths_json = [](const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + json_quote(paths[i]);
    return out + "]";
  };
  const auto with_excludes = [&](const std::vector<std::string>& excludes) {
    return "{\"workspace_id\":" + json_quote(id) + ",\"policy_version\":\"v1\",\"excludes\":" + paths_json(excludes) + "}";
  };
  const auto identity_json = [](std::int64_t dimension, const std::string& key) {
    auto value = rag_store::embed_identity_to_value(rag_test::identity(dimension, key));
    // When the identity cannot be turned into a value or written, the JSON null is sent in its
    // place.
    if (!value) return std::string("null");
    auto text = wire_types::to_compact(*value);
    return text ? *text : std::string("null");
  };
  struct Case {
    std::string extra_or_body;
    // When true, extra_or_body is the whole request body; otherwise it is appended to the default
    // start body.
    bool whole_body;
    int status;
    std::string code;
  } cases[] = {
      {"{\"workspace_id\":" + json_quote(id) + ",\"policy_version\":\"v1\"}", true, 400, "excludes_required"},
      {"{\"workspace_id\":" + json_quote(id) + ",\"excludes\":[]}", true, 400, "policy_version_required"},
      {",\"mode\":\"FULL\"", false, 400, "index_mode_invalid"},
      {",\"mode\":\"full\",\"changed_paths\":[\"/x\"]", false, 400, "changed_paths_requires_incremental"},
      {",\"roots\":[]", false, 400, "roots_empty"},
      {",\"roots\":[" + json_quote(project) + "]", false, 400, "root_path_not_registered"},
      {",\"root_ids\":[\"000000000000\"]", false, 400, "root_ids_invalid"},
      {",\"changed_paths\":[" + json_quote(outside + "/x.rs") + "]", false, 400, "changed_path_outside_roots"},
      {",\"max_concurrency\":5", false, 400, "index_policy_limits_invalid"},
      {with_excludes(std::vector<std::string>(2049, "*.o")), true, 400, "too_many_excludes"},
      {with_excludes({std::string(2049, 'x')}), true, 400, "exclude_pattern_invalid"},
      {with_excludes({std::string("a\0b", 3)}), true, 400, "exclude_pattern_invalid"},
      {"{\"workspace_id\":" + json_quote(id) + ",\"excludes\":[],\"policy_version\":\"   \"}", true, 400,
       "policy_version_required"},
      {"{\"workspace_id\":" + json_quote(id) + ",\"excludes\":[],\"policyVersion\":\"" + std::string(129, 'v') + "\"}",
       true, 400, "policy_version_required"},
      {",\"embedModel\":\"bad model\"", false, 400, "invalid_embed_model"},
      {",\"changed_paths\":" + paths_json(std::vector<std::string>(10001, "/x")), false, 400, "too_many_changed_paths"},
      {",\"changedPaths\":[\" \"]", false, 400, "changed_path_invalid"},
      {",\"embeddingIdentity\":" + identity_json(0, "k"), false, 400, "embedding_identity_invalid"},
      {",\"identity\":" + identity_json(4, " "), false, 400, "embedding_identity_invalid"},
      {",\"roots\":[\"relative/root\"]", false, 400, "root_path_invalid"},
      {",\"mode\":\"incremental\",\"changed_paths\":[" + json_quote(project) + "]", false, 400, "changed_path_not_file"},
  };
  for (const auto& c : cases) {
    auto r = post("/rag/index/start", c.whole_body ? c.extra_or_body : start_body(c.extra_or_body));
    EXPECT_EQ(r.status, c.status) << c.code << " " << r.body;
    // Each refusal's message is its code with underscores turned to spaces, e.g. "roots_empty"
    // gives "roots empty".
    std::string message = c.code;
    std::replace(message.begin(), message.end(), '_', ' ');
    EXPECT_EQ(r.body, error_body(c.code, message));
  }
  // No refused start leaves a job behind.
  EXPECT_EQ(job(), nullptr);
  // The engine unreachable: 503 before the roots are looked at.
  engine.on("/api/version", Reply::json(404, "{}"));
  // With the version probe failing, even an empty roots list gets 503: the probe runs before the
  // roots are checked.
  auto down = start(",\"roots\":[]");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, error_body("embed_runtime_unavailable", "Local embedding engine is not reachable yet"));
}

struct ShortKeepAlive : RagIndex {
  // A 100 ms keep-alive period, so quiet stretches show up quickly.
  ShortKeepAlive() { keep_alive = std::chrono::milliseconds(100); }
};

TEST_F(ShortKeepAlive, KeepAlivesWhileNothingHappens) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  engine.on("/api/embed", [held](const test_support::RecordedRequest&) {
    Reply reply = embeddings_reply("[[1,0,0,0]]");
    // The single embedding answer is held until the flag clears, so the run sits in one call.
    reply.answer_when = [held] { return !held->load(); };
    reply.hold_deadline = std::chrono::seconds(60);
    return reply;
  });
  write("a.rs", "one line\n");
  ASSERT_EQ(start().status, 200);
  ASSERT_TRUE(engine.wait_for_requests(1, std::chrono::seconds(30)));
  auto stream = events();
  // The heartbeat of the held call is an event; quiet stretches give ":\n\n".
  ASSERT_TRUE(test_support::eventually([&] {
    stream.next(std::chrono::milliseconds(50));
    // At least two ":\n\n" keep-alives must arrive while the call is held, beside its heartbeat
    // events.
    return stream.keep_alives() >= 2;
  }, std::chrono::seconds(20)));
  *held = false;
  // Reads until the stream closes once the released run ends.
  while (stream.next()) {
  }
  EXPECT_TRUE(stream.ended());
  EXPECT_EQ(until_ended().state, IndexJobState::Completed);
}

TEST_F(RagIndex, StartsAndCancelsRacingFromSixteenClients) {
  for (int i = 0; i < 20; ++i) write("f" + std::to_string(i) + ".rs", file_text("file " + std::to_string(i), 2));
  std::atomic<int> bad{0}, accepted{0}, unended{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      test_support::HistoryClient mine(backend->port(), backend->token());
      mine.set_workspace(id);
      for (int k = 0; k < 10; ++k) {
        // Each client alternates by the parity of c + k: starts on one parity, cancels on the
        // other, so the two race throughout.
        if ((c + k) % 2 == 0) {
          auto r = mine.post("/rag/index/start", start_body());
          if (r.status == 200) {
            ++accepted;
          } else if (r.status != 409) {
            ++bad;
          }
          // Only every other accepted start (when (c + k) % 4 is 0) follows its run's stream.
          if (r.status != 200 || (c + k) % 4 != 0) continue;
          // Following the accepted run: its stream ends with its terminal snapshot, unless a newer run
          // has already replaced it (404).
          const std::string run = text_of(parse(r), "run_id");
          EventReader stream(backend->port(), mine.headers(), "/rag/index/events?workspace_id=" + id + "&run_id=" + run);
          // A 404 is allowed, because a newer run may have replaced this one before the stream
          // opened.
          if (!stream.head() || (stream.head()->status != 200 && stream.head()->status != 404)) {
            ++bad;
          } else if (stream.head()->status == 200) {
            const auto seen = stream.all();
            // A followed stream must close after a terminal snapshot of this very run.
            if (!stream.ended() || seen.empty() || !rag_indexer::is_terminal(seen.back().state) ||
                seen.back().run_id != run) {
              ++unended;
            }
          }
        } else {
          auto r = mine.post("/rag/index/cancel", "{\"workspace_id\":" + json_quote(id) + "}");
          // A cancel always answers 200, whether or not a run is active.
          if (r.status != 200) ++bad;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(unended.load(), 0);
  EXPECT_GE(accepted.load(), 1);
  const auto end = until_ended();
  // The last run either ran to the end or was caught by a cancel.
  EXPECT_TRUE(end.state == IndexJobState::Completed || end.state == IndexJobState::Cancelled)
      << rag_indexer::state_wire_name(end.state) << " " << end.error_code.value_or("");
  // The last run's stored row agrees with the live snapshot.
  EXPECT_TRUE(test_support::eventually([&] {
    // The stored row is polled because it can be written after the live snapshot is published.
    return count("SELECT COUNT(*) FROM rag_index_jobs WHERE run_id = " + sql_text(end.run_id) +
                 " AND sequence = " + std::to_string(end.sequence)) == 1;
  }));
  // A run after the race completes.
  EXPECT_EQ(run_to_end().state, IndexJobState::Completed);
}

TEST_F(RagIndex, AWorkspaceWithManyFilesEndsWhenCancelled) {
  // 200,000 entries, most of them never listed; the indexable ones keep the run busy long enough.
  // In memory when the machine has a tmpfs: making and removing them on a disk is most of the time.
  if (fs::is_directory("/dev/shm")) env.set("TMPDIR", "/dev/shm");
  test_support::TempDir big;
  env.set("TMPDIR", tmp.path().string());
  const auto began = std::chrono::steady_clock::now();
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = big.path() / ("d" + std::to_string(d));
    fs::create_directories(folder);
    // Per folder, 990 ".o" entries and 10 text files: 200 folders give 200,000 entries, of which
    // 2,000 are text files.
    for (int f = 0; f < 990; ++f) std::ofstream(folder / ("o" + std::to_string(f) + ".o")) << "x";
    for (int f = 0; f < 10; ++f) std::ofstream(folder / ("t" + std::to_string(f) + ".txt")) << "t " << d << " " << f << "\n";
  }
  // The big directory becomes a new workspace, and the API client is switched to it so that start,
  // latest and cancel refer to it.
  id = api->register_workspace({fs::canonical(big.path()).string()});
  ASSERT_FALSE(id.empty());
  api->set_workspace(id);
  // Each embedding answer takes a while, so that the cancel finds the run busy.
  engine.on("/api/embed", [](const test_support::RecordedRequest&) {
    Reply reply = embeddings_reply("[[1,0,0,0]]");
    // A 20 ms delay per answer keeps 2,000 embeddings far longer than the wait for the first 20.
    reply.head_delay = std::chrono::milliseconds(20);
    return reply;
  });
  const auto made = std::chrono::steady_clock::now();
  auto r = start();
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(test_support::eventually([&] { return latest().processed_files >= 20; }, std::chrono::seconds(120)))
      << rag_indexer::phase_wire_name(latest().phase) << " " << rag_indexer::state_wire_name(latest().state) << " "
      << latest().processed_files << "/" << latest().total_files << " " << latest().error_code.value_or("");
  // Only the 2,000 text files are listed; the ".o" entries are not counted.
  EXPECT_EQ(latest().total_files, 2000u);
  ASSERT_EQ(cancel().status, 200);
  const auto end = until_ended();
  EXPECT_EQ(end.state, IndexJobState::Cancelled);
  // Fewer than 2,000 processed files shows the cancel stopped the run before discovery's total was
  // reached.
  EXPECT_LT(end.processed_files, 2000u);
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  // Timings are printed for inspection only; nothing is asserted on them.
  std::cout << "files made in " << seconds(made - began) << " s, run ended after "
            << seconds(std::chrono::steady_clock::now() - made) << " s\n";
}

}  // namespace
}  // namespace rag_e2e
