// A reset and a restore of a workspace while an index run of it is in progress: both answer at once
// and neither stops the run, which goes on to its own end and writes on top; rag.db stays sound.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "common/sqlite.hpp"
#include "http/rag_fixture.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/index_registry.hpp"

namespace {

using namespace rag_e2e;
using rag_indexer::IndexJobState;
using wire_types::JsonValue;

// Adds to the route fixture a run whose embedding calls can be held open, so a reset and a restore
// can be sent while an index job of the workspace is still in progress.
struct EditsDuringARun : RagRoutes {
  // SetUp calls this before it builds the backend, so the option is already in place when the
  // backend starts.
  void adjust_backend(test_support::TestBackend::Options& o) const override {
    o.embeddings = test_support::never_busy_embeddings();
  }

  // Truncates any earlier content and creates missing parent folders, so the second run sees whole
  // new files in place of the first run's.
  void write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(project) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  HttpResponse start() {
    return post("/rag/index/start",
                "{\"workspace_id\":" + json_quote(id) + ",\"excludes\":[],\"policy_version\":\"v1\"}");
  }
  rag_indexer::IndexProgressSnapshot latest() {
    auto job = backend->services().stores.index_jobs().find(id);
    return job ? job->latest() : rag_indexer::IndexProgressSnapshot{};
  }
  // False while no job is registered for the workspace, so a state read from the empty default
  // snapshot never counts as an end.
  bool ended() {
    return backend->services().stores.index_jobs().find(id) && rag_indexer::is_terminal(latest().state);
  }
  // Builds its own header list so that the body goes out as raw backup bytes, with the workspace
  // and the confirmation header set by hand.
  HttpResponse restore(const std::string& bytes) {
    test_support::HeaderList h{backend->token_header(), {"content-type", "application/octet-stream"},
                               {"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"}};
    return api->send("POST", "/rag/restore?workspace_id=" + id, h, bytes);
  }

  // The engine's embeddings (one unit vector per input) wait while `held` is set.
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
  void answer_embeddings() {
    // The lambda copies the shared pointer, so the flag it reads stays alive with the handler and
    // the test can flip it later.
    engine.on("/api/embed", [held = held](const test_support::RecordedRequest& r) {
      // A body whose "input" is missing or not an array gets one vector; an array of three inputs
      // gets "[[1,0,0,0],[1,0,0,0],[1,0,0,0]]".
      std::size_t inputs = 1;
      if (auto body = wire_types::decode_document<JsonValue>(r.body); body && body->find("input") &&
                                                                    body->find("input")->is_array()) {
        inputs = body->find("input")->as_array().size();
      }
      std::string vectors = "[";
      for (std::size_t i = 0; i < inputs; ++i) vectors += (i ? ",[1,0,0,0]" : "[1,0,0,0]");
      Reply reply = embeddings_reply(vectors + "]");
      reply.answer_when = [held] { return !held->load(); };
      // A hold lasts at most 120 seconds.
      reply.hold_deadline = std::chrono::seconds(120);
      return reply;
    });
  }
};

TEST_F(EditsDuringARun, AResetAndARestoreLeaveTheRunGoingOn) {
  answer_embeddings();
  for (int i = 0; i < 3; ++i) write("src/f" + std::to_string(i) + ".rs", "fn first_" + std::to_string(i) + "() {}\n");
  ASSERT_EQ(start().status, 200);
  ASSERT_TRUE(test_support::eventually([&] { return ended(); }, std::chrono::seconds(60)));
  ASSERT_EQ(latest().state, IndexJobState::Completed);
  auto file = post("/rag/backup", "{}");
  ASSERT_EQ(file.status, 200);
  // Three one-line files give three chunk rows, one per file.
  const std::int64_t indexed = chunk_rows(id);
  ASSERT_EQ(indexed, 3);

  // A second run, held at its first embedding call.
  for (int i = 0; i < 3; ++i) write("src/f" + std::to_string(i) + ".rs", "fn second_" + std::to_string(i) + "() {}\n");
  // Set before the start, so the run's first embedding call already waits.
  held->store(true);
  ASSERT_EQ(start().status, 200);
  // Once a call is in flight, the run is known to be mid-way before the reset is sent.
  ASSERT_TRUE(test_support::eventually([&] { return engine.in_flight("/api/embed") > 0; }, std::chrono::seconds(60)));

  // The reset removes the three rows of the first run and is answered while the run still waits.
  auto reset = post("/rag/reset", "{\"workspace_id\":" + json_quote(id) + "}", confirm());
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, R"({"deleted":3,"ok":true})");
  EXPECT_FALSE(ended());
  auto restored = restore(file.body);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_NE(restored.body.find("\"chunks\":3,"), std::string::npos) << restored.body;
  EXPECT_FALSE(ended());
  // Neither edit may ask the run to stop.
  EXPECT_NE(latest().state, IndexJobState::Cancelling);

  // Let go: the run ends by itself and its writes land on top of the restored rows.
  held->store(false);
  ASSERT_TRUE(test_support::eventually([&] { return ended(); }, std::chrono::seconds(60)));
  EXPECT_EQ(latest().state, IndexJobState::Completed) << latest().error_code.value_or("");
  // At least one row of the second run's content must exist beside the restored ones.
  EXPECT_GE(count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = " + sql_text(id) + " AND content LIKE 'fn second_%'"),
            1);
  auto conn = db().checkout();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite::first_text(conn->get(), "PRAGMA integrity_check").value(), std::optional<std::string>("ok"));
  // The full-text table's own check, run alongside SQLite's general integrity check.
  EXPECT_TRUE(conn->get().exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')").ok());
}

}  // namespace
