// Crash safety of POST /rag/restore: the backend, run as a child process, restores a large backup over
// a workspace's rows and is killed with SIGKILL at a moment chosen by a seed (once the upload is staged,
// or once the restore's transaction has begun writing to rag.db's log). Reopened, rag.db passes its
// integrity checks and the workspace holds either all of its old rows or all of the backup's.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <thread>

#include "common/sqlite.hpp"
#include "rag/rag_store.hpp"
#include "rag/rag_store_records.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/history_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Subprocess;

// Twenty old files and three hundred new ones give 200 and 3000 chunks, so the totals alone tell
// which set of rows survived.
constexpr int kOldFiles = 20;
constexpr int kNewFiles = 300;
constexpr int kChunksPerFile = 10;
constexpr std::int64_t kDimension = 768;

void fill(rag_store::RagPool& db, const std::string& workspace, const std::string& tag, int files) {
  for (int f = 0; f < files; ++f) {
    const std::string path = "/p/" + tag + std::to_string(f) + ".rs";
    std::vector<rag_store::RagChunkIn> chunks;
    for (int k = 0; k < kChunksPerFile; ++k) {
      std::vector<float> v(kDimension, 0.0f);
      v[(f * kChunksPerFile + k) % kDimension] = 1.0f;
      chunks.push_back(rag_test::chunk(path, k * 10, k * 10 + 9, tag + " " + std::to_string(f) + " " + std::to_string(k), v));
    }
    auto done = rag_store::upsert_file_chunks(db, workspace, rag_test::entry(path), chunks, rag_test::identity(kDimension));
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
}

// The seed comes from GetParam. home becomes HOME, which holds rag.db. work holds the workspace,
// the source store and the backup file. tmp becomes TMPDIR, where the staged upload is looked for.
struct RestoreCrash : ::testing::TestWithParam<unsigned> {
  test_support::TempDir home, work, tmp;
};

TEST_P(RestoreCrash, KilledMidRestoreLeavesTheRowsWhollyOldOrWhollyNew) {
  fs::create_directories(work.path() / "ws");
  const std::string root = fs::canonical(work.path() / "ws").string();
  const std::string id = workspace_registry::canonical_id(std::vector<std::string>{root});
  const fs::path rag_db = home.path() / ".corvanti" / "rag.db";
  std::string backup;
  {
    rag_store::RagOptions here;
    here.path = rag_db;
    rag_store::RagPool db(here);
    fill(db, id, "old", kOldFiles);
    rag_store::RagOptions there;
    there.path = work.path() / "source" / "rag.db";
    rag_store::RagPool source(there);
    fill(source, id, "new", kNewFiles);
    const fs::path file = work.path() / "backup.db";
    // The backup holds the source's 3000 new rows and is read whole into the request body.
    ASSERT_TRUE(rag_store::backup_workspace(source, id, file).ok());
    std::ifstream in(file, std::ios::binary);
    backup.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const std::uint16_t port = test_support::free_port();
  Subprocess::Options options;
  options.env = {{"CORVANTI_BACKEND_TOKEN", "crash-token"}, {"corvanti_port", std::to_string(port)},
                 {"HOME", home.path().string()},       {"TMPDIR", tmp.path().string()},
                 {"NO_COLOR", "1"},                     {"SPDLOG_LEVEL", "warn,extension_backend=info"}};
  Subprocess backend(std::move(options));
  ASSERT_TRUE(backend.wait_for_stdout("listening on", std::chrono::seconds(60))) << backend.stderr_text();
  test_support::HistoryClient api(port, "crash-token");
  // eventually retries until registration returns the same id computed above.
  ASSERT_TRUE(test_support::eventually([&] { return api.register_workspace({root}) == id; }));

  // This is the log's size before the restore, or 0 if there is no log file yet.
  const auto wal_at_start = fs::exists(rag_db.string() + "-wal") ? fs::file_size(rag_db.string() + "-wal") : 0;
  std::atomic<int> status{-1};
  // The request runs on its own thread because send blocks. status stays -1 if no reply arrives
  // before the kill.
  std::thread restore([&] {
    auto r = api.send("POST", "/rag/restore?workspace_id=" + id,
                      {{"x-corvanti-token", "crash-token"}, {"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"}}, backup);
    status = r.status;
  });
  // The walk uses error_code overloads, so a directory error ends the scan instead of throwing.
  auto staged = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("corvanti-rag-restore-")) return true;
    }
    return false;
  };
  auto writing = [&] {
    std::error_code ec;
    const auto size = fs::file_size(rag_db.string() + "-wal", ec);
    // The log must grow by more than 1 << 20 bytes (1 MiB) past its starting size. A missing file
    // counts as not writing.
    return !ec && size > wal_at_start + (1u << 20);
  };
  const unsigned seed = GetParam();
  std::string moment;
  // Even seeds kill during the write and odd seeds kill after staging. Both waits also end once a
  // reply has arrived, so a restore that finishes quickly does not stall the wait.
  if (seed % 2 == 0) {
    // Inside the transaction: its pages are going to the log.
    ASSERT_TRUE(test_support::eventually([&] { return writing() || status != -1; }, std::chrono::seconds(60)));
    moment = "while writing";
  } else {
    ASSERT_TRUE(test_support::eventually([&] { return staged() || status != -1; }, std::chrono::seconds(60)));
    // The delay is the first draw of an mt19937 seeded with the seed, taken mod 800, which gives 0
    // to 799 ms. It is the same on every run with that seed.
    const auto delay = std::chrono::milliseconds(std::mt19937(seed)() % 800);
    std::this_thread::sleep_for(delay);  // the seeded moment of the kill, not a wait for a condition
    moment = std::to_string(delay.count()) + " ms after staging";
  }
  // Signal 9 is SIGKILL. The thread is joined only after the process has exited.
  backend.kill(9);
  ASSERT_TRUE(backend.wait_exit(std::chrono::seconds(30)));
  restore.join();

  auto conn = sqlite::Connection::open(rag_db.string());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite::first_text(*conn, "PRAGMA integrity_check").value(), std::optional<std::string>("ok"));
  // This is the FTS5 command that checks the full-text index against its content table.
  EXPECT_TRUE(conn->exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')").ok());
  auto count = [&](const std::string& sql) {
    // A missing value becomes -1, which matches no expected count.
    return std::stoll(sqlite::first_text(*conn, "SELECT CAST((" + sql + ") AS TEXT)").value().value_or("-1"));
  };
  const std::string ws = "workspace_id = '" + id + "'";
  const auto total = count("SELECT COUNT(*) FROM rag_chunks WHERE " + ws);
  const auto old_rows = count("SELECT COUNT(*) FROM rag_chunks WHERE " + ws + " AND content LIKE 'old %'");
  const auto new_rows = count("SELECT COUNT(*) FROM rag_chunks WHERE " + ws + " AND content LIKE 'new %'");
  const auto manifest = count("SELECT COUNT(*) FROM rag_index_manifest WHERE " + ws);
  // Old means 200 chunks with 20 manifest rows. New means 3000 chunks with 300 manifest rows.
  const bool wholly_old = total == kOldFiles * kChunksPerFile && old_rows == total && manifest == kOldFiles;
  const bool wholly_new = total == kNewFiles * kChunksPerFile && new_rows == total && manifest == kNewFiles;
  EXPECT_TRUE(wholly_old || wholly_new) << "total " << total << ", old " << old_rows << ", new " << new_rows
                                        << ", manifest " << manifest;
  // A 200 reply requires the new rows. Any other status, including -1 for no reply, allows either
  // state.
  EXPECT_TRUE(status != 200 || wholly_new);
  std::cout << "seed " << seed << ": killed " << moment << ", rows " << (wholly_new ? "new" : "old") << " (reply "
            << status << ")\n";
}

// Seeds 2 and 4 take the writing branch, and seeds 1 and 3 the staging branch.
INSTANTIATE_TEST_SUITE_P(Seeds, RestoreCrash, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
