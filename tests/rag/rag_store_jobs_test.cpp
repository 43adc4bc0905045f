// Index job records: the sequence guard, the latest run, and the start-up recovery.

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "rag/index_jobs.hpp"
#include "rag_store_fixture.hpp"

namespace {

using namespace rag_store;
using rag_test::RagStoreTest;

// Job tests share a fixture that reads a job row straight from the table.
class Jobs : public RagStoreTest {
 protected:
  std::string row(std::string_view run) {
    auto t = texts("SELECT sequence || '|' || state || '|' || snapshot_json FROM rag_index_jobs WHERE run_id = ?1", run);
    return t.empty() ? "<none>" : t.front();
  }
};

// Workspace and run ids are trimmed before storing. A write with a lower sequence (5 after 7) is
// dropped. One with an equal sequence replaces the state and snapshot and stamps a new updated_at.
TEST_F(Jobs, ALowerSequenceIsIgnoredAnEqualOneReplaces) {
  ASSERT_TRUE(upsert_job(db(), " ws ", " run-1 ", 7, "running", "seven").ok());
  ASSERT_TRUE(upsert_job(db(), "ws", "run-1", 5, "running", "five").ok());
  EXPECT_EQ(row("run-1"), "7|running|seven");
  // Setting updated_at to 1 lets the check below see that the equal-sequence write set a fresh
  // time.
  exec("UPDATE rag_index_jobs SET updated_at = 1");
  ASSERT_TRUE(upsert_job(db(), "ws", "run-1", 7, "completed", "seven again").ok());
  EXPECT_EQ(row("run-1"), "7|completed|seven again");
  EXPECT_GT(count("SELECT updated_at FROM rag_index_jobs"), 1);
  EXPECT_EQ(texts("SELECT workspace_id FROM rag_index_jobs"), std::vector<std::string>{"ws"});  // trimmed
}

TEST_F(Jobs, TheLatestRunIsTheOneCreatedLast) {
  // A workspace with no runs gives an empty result, not an error.
  EXPECT_EQ(load_job_snapshot(db(), "ws", std::nullopt).value(), std::nullopt);
  ASSERT_TRUE(upsert_job(db(), "ws", "old", 50, "completed", "old final").ok());
  // A new run in the same second, with lower sequences than the old run's last.
  ASSERT_TRUE(upsert_job(db(), "ws", "new", 0, "queued", "new first").ok());
  ASSERT_TRUE(upsert_job(db(), "ws", "new", 3, "running", "new third").ok());
  // A late re-persist of the old run's terminal copy does not make it the latest again.
  ASSERT_TRUE(upsert_job(db(), "ws", "old", 50, "completed", "old final").ok());
  // The latest run is the one whose row was created last, not the one with the highest sequence or
  // the newest write. "old" keeps sequence 50 and is rewritten after "new", yet "new" is returned.
  EXPECT_EQ(load_job_snapshot(db(), "ws", std::nullopt).value(), "new third");
  // A blank run id counts as none, and the workspace id is trimmed.
  EXPECT_EQ(load_job_snapshot(db(), " ws", std::string("   ")).value(), "new third");
  EXPECT_EQ(load_job_snapshot(db(), "ws", std::string(" old ")).value(), "old final");
  EXPECT_EQ(load_job_snapshot(db(), "ws", std::string("missing")).value(), std::nullopt);
  EXPECT_EQ(load_job_snapshot(db(), "other", std::nullopt).value(), std::nullopt);
}

// Each unfinished run is named after its state, so row(state) finds it. Recovery moves each one to
// "failed" with a sequence one above its stored sequence, or 1 when that is 0 or below.
TEST_F(Jobs, RecoveryMarksUnfinishedRunsFailed) {
  struct Row {
    const char* state;
    std::int64_t sequence;
    const char* snapshot;
  };
  const Row unfinished[] = {
      {"queued", 0, R"({"sequence":0,"state":"discovering","phase":"queued","pause_reason":null})"},
      {"running", -1, R"({"sequence":3,"state":"indexing"})"},
      {"embedding", 0, "{}"},
      {"writing", 5, "[1,2]"},
      {"paused", 41, R"({"workspace_id":"ws","sequence":41,"state":"paused","pause_reason":"interactive","z":{"b":1,"a":2}})"},
      {"cancelling", -4, R"({"sequence":-4})"},
  };
  for (const Row& r : unfinished) ASSERT_TRUE(upsert_job(db(), "ws", r.state, r.sequence, r.state, r.snapshot).ok());
  // Terminal rows get snapshots that are not JSON, so any attempt to parse them would show.
  for (const char* final_state : {"cancelled", "completed", "failed"}) {
    ASSERT_TRUE(upsert_job(db(), "ws", final_state, 9, final_state, "not JSON, never looked at").ok());
  }
  // Only the six unfinished rows are counted; the three terminal ones are left alone.
  EXPECT_EQ(fail_unfinished_jobs(db()).value(), 6u);

  // The stored sequence 41 becomes 42. The JSON object is rewritten with state "error", phase
  // "terminal", pause_reason null and the error code. Its keys come out in alphabetical order,
  // nested ones included.
  EXPECT_EQ(row("paused"),
            R"(42|failed|{"error_code":"backend_restarted","pause_reason":null,"phase":"terminal","sequence":42,)"
            R"("state":"error","workspace_id":"ws","z":{"a":2,"b":1}})");
  // Sequence 5 becomes 6.
  EXPECT_EQ(row("writing"), "6|failed|[1,2]");  // not an object: its text stays
  for (const char* state : {"queued", "running", "embedding", "cancelling"}) {
    // Every stored sequence here was 0 or below: the new one is 1.
    const std::string r = row(state);
    EXPECT_EQ(r.substr(0, 9), "1|failed|") << state;
    // The snapshot's own sequence is replaced as well; the running row's 3 becomes 1.
    EXPECT_NE(r.find(R"("sequence":1)"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("error_code":"backend_restarted")"), std::string::npos) << r;
  }
  for (const char* final_state : {"cancelled", "completed", "failed"}) {
    EXPECT_EQ(row(final_state), std::string("9|") + final_state + "|not JSON, never looked at");
  }
  // Nothing left to do: an empty transaction.
  EXPECT_EQ(fail_unfinished_jobs(db()).value(), 0u);
}

// One row's snapshot is cut-off JSON; another is made unreadable by type. Recovery must still fail
// every unfinished row.
TEST_F(Jobs, AnUnreadableRowIsMarkedFailedWithoutBlockingTheOthers) {
  ASSERT_TRUE(upsert_job(db(), "ws", "broken", 12, "running", "{\"sequence\":").ok());
  ASSERT_TRUE(upsert_job(db(), "ws", "fine", 2, "embedding", "{}").ok());
  ASSERT_TRUE(upsert_job(db(), "ws", "blob", 2, "writing", "{}").ok());
  // A blob snapshot and a text sequence cannot be read as the store expects.
  exec("UPDATE rag_index_jobs SET snapshot_json = x'00ff', sequence = 'many' WHERE run_id = 'blob'");
  logging::Capture capture;
  index_jobs::recover_jobs_at_startup(db());
  // The whole recovery does not fail on one bad row.
  EXPECT_EQ(capture.count("could not recover index jobs"), 0u);
  EXPECT_EQ(capture.count("[rag] index job record unreadable, marked failed workspace_id=ws run_id=broken",
                          logging::Level::Warn),
            1u);

  // broken's readable sequence 12 gives 13. blob's unreadable sequence gives 1. Both get a fresh,
  // valid snapshot carrying their run id.
  for (auto [run, sequence] : {std::pair{"broken", 13u}, {"blob", 1u}}) {
    auto text = load_job_snapshot(db(), "ws", std::string(run)).value();
    ASSERT_TRUE(text);
    auto snapshot = wire_types::read_index_snapshot(*text);
    ASSERT_TRUE(snapshot.ok()) << *text;
    EXPECT_EQ(snapshot->run_id, run);
    EXPECT_EQ(snapshot->sequence, sequence);
    EXPECT_EQ(snapshot->state, wire_types::IndexJobState::Failed);
    EXPECT_EQ(snapshot->error_code, "backend_restarted");
  }
  // The readable "fine" row ends failed too.
  EXPECT_EQ(texts("SELECT DISTINCT state FROM rag_index_jobs"), std::vector<std::string>{"failed"});
}

}  // namespace
