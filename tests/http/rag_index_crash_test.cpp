// Crash safety of index runs: the backend, run as a child process against the engine stand-in,
// re-indexes a workspace whose every file changed and is killed with SIGKILL at a moment chosen by a
// seed (while the first embeddings go out, half-way through the files, or right after the last
// embedding, as the last writes and the prune run). Reopened, rag.db passes its integrity checks, each
// file's chunks are wholly the old ones or wholly the new ones (and its manifest row counts them), and a
// restarted backend reports the interrupted run as "error"/"backend_restarted" and repairs the index
// with its next run.
//
// The children are the backend process with one change: the machine's load never pauses their
// embedding (tests/http/index_crash_child.cpp), so that a busy test machine does not hold them back.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "common/sqlite.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/engine_standin.hpp"
#include "support/history_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire_types/json/json_value.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::HistoryClient;
using test_support::Subprocess;
using wire_types::JsonValue;

constexpr int kFiles = 24;
constexpr int kOldLines = 120;  // 40 chunks of 4 lines with 1 of overlap
constexpr int kNewLines = 60;

std::string content(const std::string& tag, int file, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += tag + " file " + std::to_string(file) + " line " + std::to_string(i) + "\n";
  return out;
}

struct Child {
  Child(const fs::path& home, const std::string& engine_url) : port(test_support::free_port()) {
    Subprocess::Options options;
    options.program = INDEX_CRASH_CHILD;
    options.env = {{"CORVANTI_BACKEND_TOKEN", "crash-token"}, {"corvanti_port", std::to_string(port)},
                   {"HOME", home.string()},                   {"OLLAMA_URL", engine_url},
                   {"EMBED_OLLAMA_URL", std::nullopt},        {"NO_COLOR", "1"},
                   {"SPDLOG_LEVEL", "warn,extension_backend=info"}};
    process = std::make_unique<Subprocess>(std::move(options));
    EXPECT_TRUE(process->wait_for_stdout("listening on", std::chrono::seconds(60))) << process->stderr_text();
    api = std::make_unique<HistoryClient>(port, "crash-token");
    // The line comes just before the listener is bound.
    EXPECT_TRUE(test_support::eventually([&] { return api->get("/health").status == 200; }));
  }
  std::uint16_t port;
  std::unique_ptr<Subprocess> process;
  std::unique_ptr<HistoryClient> api;
};

struct IndexCrash : ::testing::TestWithParam<unsigned> {
  test_support::TempDir home, work;
  test_support::EngineStandin engine;
  std::string root, id;

  std::string start_body() const {
    return "{\"workspace_id\":\"" + id + "\",\"excludes\":[],\"policy_version\":\"v1\",\"chunk_lines\":4,"
           "\"chunk_overlap\":1,\"max_concurrency\":2}";
  }
  static JsonValue status_of(const Child& c, const std::string& id) {
    return HistoryClient::json(c.api->get("/rag/index/status?workspace_id=" + id));
  }
  static std::string state_of(const JsonValue& st) {
    const JsonValue* s = st.find("state");
    return s && s->is_string() ? s->as_string() : std::string();
  }
  static std::uint64_t processed_of(const JsonValue& st) {
    const JsonValue* s = st.find("processed_files");
    return s && s->is_uint() ? s->as_uint() : 0;
  }
  bool embeds_reach(std::size_t n) {
    return test_support::eventually([&] { return engine.requests_to("/api/embed").size() >= n; },
                                    std::chrono::seconds(120));
  }
  bool run_to_ready(Child& c) {
    auto r = c.api->post("/rag/index/start", start_body());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string state;
    const bool ended = test_support::eventually(
        [&] {
          state = state_of(status_of(c, id));
          return state == "ready" || state == "error" || state == "cancelled";
        },
        std::chrono::seconds(120));
    return ended && state == "ready";
  }
};

TEST_P(IndexCrash, KilledMidRunLeavesEveryFileWhollyOldOrWhollyNew) {
  fs::create_directories(work.path() / "ws");
  root = fs::canonical(work.path() / "ws").string();
  for (int f = 0; f < kFiles; ++f) std::ofstream(root + "/f" + std::to_string(f) + ".txt") << content("old", f, kOldLines);
  const fs::path rag_db = home.path() / ".corvanti" / "rag.db";

  {
    Child first(home.path(), engine.base_url());
    id = first.api->register_workspace({root});
    ASSERT_FALSE(id.empty());
    first.api->set_workspace(id);
    ASSERT_TRUE(run_to_ready(first));
    first.process->kill(9);
    ASSERT_TRUE(first.process->wait_exit(std::chrono::seconds(30)));
  }

  for (int f = 0; f < kFiles; ++f) std::ofstream(root + "/f" + std::to_string(f) + ".txt") << content("new", f, kNewLines);
  const unsigned seed = GetParam();
  std::string moment;
  {
    Child second(home.path(), engine.base_url());
    ASSERT_EQ(second.api->register_workspace({root}), id);
    second.api->set_workspace(id);
    engine.forget_requests();
    auto r = second.api->post("/rag/index/start", start_body());
    ASSERT_EQ(r.status, 200) << r.body;
    switch (seed % 3) {
      case 0: {  // among the first embeddings
        const std::size_t k = 1 + std::mt19937(seed)() % 5;
        ASSERT_TRUE(embeds_reach(k));
        moment = "after embedding call " + std::to_string(k);
        break;
      }
      case 1: {  // half-way through the files
        ASSERT_TRUE(test_support::eventually([&] { return processed_of(status_of(second, id)) >= kFiles / 2; },
                                             std::chrono::seconds(120)));
        moment = "half-way";
        break;
      }
      default: {  // the last embedding answered: the last writes, the finalizing step and the prune
        ASSERT_TRUE(embeds_reach(kFiles));
        const auto delay = std::chrono::microseconds(std::mt19937(seed)() % 20000);
        std::this_thread::sleep_for(delay);  // the seeded moment of the kill, not a wait for a condition
        moment = std::to_string(delay.count()) + " us after the last embedding";
        break;
      }
    }
    second.process->kill(9);
    ASSERT_TRUE(second.process->wait_exit(std::chrono::seconds(30)));
  }

  {
    auto conn = sqlite::Connection::open(rag_db.string());
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(sqlite::first_text(*conn, "PRAGMA integrity_check").value(), std::optional<std::string>("ok"));
    EXPECT_TRUE(conn->exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')").ok());
    auto number = [&](const std::string& sql) {
      return std::stoll(sqlite::first_text(*conn, "SELECT CAST((" + sql + ") AS TEXT)").value().value_or("-1"));
    };
    int old_files = 0, new_files = 0;
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = root + "/f" + std::to_string(f) + ".txt";
      const std::string where = "workspace_id = '" + id + "' AND path = '" + path + "'";
      const auto total = number("SELECT COUNT(*) FROM rag_chunks WHERE " + where);
      const auto old_rows = number("SELECT COUNT(*) FROM rag_chunks WHERE " + where + " AND content LIKE 'old %'");
      const auto new_rows = number("SELECT COUNT(*) FROM rag_chunks WHERE " + where + " AND content LIKE 'new %'");
      const auto manifest = number("SELECT chunk_count FROM rag_index_manifest WHERE " + where);
      const bool wholly_old = total > 0 && old_rows == total;
      const bool wholly_new = total > 0 && new_rows == total;
      EXPECT_TRUE(wholly_old || wholly_new) << path << ": total " << total << ", old " << old_rows << ", new " << new_rows;
      EXPECT_EQ(manifest, total) << path;
      old_files += wholly_old;
      new_files += wholly_new;
    }
    std::cout << "seed " << seed << ": killed " << moment << "; files old " << old_files << ", new " << new_files << "\n";
  }

  Child third(home.path(), engine.base_url());
  ASSERT_EQ(third.api->register_workspace({root}), id);
  third.api->set_workspace(id);
  const JsonValue restarted = status_of(third, id);
  const std::string state = state_of(restarted);
  // A run killed before it ended is reported failed by the restart; one that had ended stays as it was.
  if (state != "ready") {
    EXPECT_EQ(state, "error");
    const JsonValue* code = restarted.find("error_code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->as_string(), "backend_restarted");
  }
  ASSERT_TRUE(run_to_ready(third));
  auto conn = sqlite::Connection::open(rag_db.string());
  ASSERT_TRUE(conn.ok());
  const std::string ws = "workspace_id = '" + id + "'";
  EXPECT_EQ(sqlite::first_text(*conn, "SELECT CAST(COUNT(*) AS TEXT) FROM rag_chunks WHERE " + ws + " AND content LIKE 'old %'")
                .value(),
            std::optional<std::string>("0"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexCrash, ::testing::Values(0u, 1u, 2u));

}  // namespace
