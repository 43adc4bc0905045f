// Crash safety of the history database: the backend, run as a child process, takes concurrent appends
// to one workspace and a restore of another, and is killed with SIGKILL at a moment chosen by a seed.
// Reopened, the database passes its integrity check, every message answered "ok" is there exactly once,
// and the restored workspace holds either all of the backup or all of what it held before.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/sqlite.hpp"
#include "history/database.hpp"
#include "support/history_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::HistoryClient;
using test_support::Subprocess;

// Four threads append to workspace a while the restore runs.
constexpr int kAppenders = 4;
// Saved to b before the restore: a committed restore removes all of them, an absent one keeps all
// 50.
constexpr int kPreMessages = 50;
// The backup holds 100 × 200 = 20000 messages, so the restore takes long enough for the kill to
// land inside it.
constexpr int kBackupConversations = 100;
constexpr int kBackupMessagesEach = 200;

// Parameterized by a seed that fixes one kill delay per run.
struct CrashSafety : ::testing::TestWithParam<unsigned> {
  test_support::TempDir home, work, tmp;
  std::string root_a, root_b, project_a, project_b;

  void SetUp() override {
    fs::create_directories(work.path() / "a" / "p");
    fs::create_directories(work.path() / "b" / "p");
    root_a = fs::canonical(work.path() / "a").string();
    root_b = fs::canonical(work.path() / "b").string();
    project_a = root_a + "/p";
    project_b = root_b + "/p";
  }

  // A backup of workspace b written by hand: many conversations, each message marked "restored".
  std::string backup_file() {
    const fs::path path = work.path() / "backup.db";
    auto conn = sqlite::Connection::open(path.string());
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(conn->exec("PRAGMA journal_mode=WAL").ok());
    EXPECT_TRUE(conn->exec(history::kBackupSchemaBatch).ok());
    auto tx = sqlite::Transaction::begin(*conn);
    const std::string filler(200, 'r');
    for (int c = 0; c < kBackupConversations; ++c) {
      const std::string id = "restored-" + std::to_string(c);
      EXPECT_TRUE(sqlite::execute(*conn, "INSERT INTO conversations (id, project_path, title, created, updated) VALUES (?1, ?2, 't', 'c', 'u')",
                                  id, project_b)
                      .ok());
      for (int m = 0; m < kBackupMessagesEach; ++m) {
        EXPECT_TRUE(sqlite::execute(*conn, "INSERT INTO messages (conv_id, role, content, timestamp) VALUES (?1, 'user', ?2, 't')", id,
                                    "restored " + filler)
                        .ok());
      }
    }
    EXPECT_TRUE(tx->commit().ok());
    EXPECT_TRUE(conn->close().ok());
    std::ifstream in(path, std::ios::binary);
    // Closing the last connection checkpoints the WAL into the main file, so the bytes read back
    // here hold every row and become the restore's upload body.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_P(CrashSafety, KilledMidWorkLosesNothingAnsweredAndKeepsTheRestoreWhole) {
  const std::string backup = backup_file();
  const std::uint16_t port = test_support::free_port();
  Subprocess::Options options;
  // HOME puts the database under home/.corvanti, and TMPDIR sends the restore's staging into tmp,
  // where the kill moment is watched for.
  options.env = {{"CORVANTI_BACKEND_TOKEN", "crash-token"}, {"corvanti_port", std::to_string(port)},
                 {"HOME", home.path().string()},       {"TMPDIR", tmp.path().string()},
                 {"NO_COLOR", "1"},                     {"SPDLOG_LEVEL", "warn,extension_backend=info"}};
  Subprocess backend(std::move(options));
  ASSERT_TRUE(backend.wait_for_stdout("listening on"));

  HistoryClient a(port, "crash-token"), b(port, "crash-token");
  // The line is written just before the listener is bound.
  ASSERT_TRUE(test_support::eventually([&] {
    // Registration is retried until it yields a workspace id.
    a.set_workspace(a.register_workspace({root_a}));
    return !a.workspace().empty();
  }));
  b.set_workspace(b.register_workspace({root_b}));
  ASSERT_FALSE(a.workspace().empty());
  ASSERT_FALSE(b.workspace().empty());
  ASSERT_EQ(a.save(project_a, "user", "first").status, 200);
  for (int i = 0; i < kPreMessages; ++i) ASSERT_EQ(b.save(project_b, "user", "pre " + std::to_string(i)).status, 200);

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::set<std::string> answered_ok;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        const std::string content = "t" + std::to_string(t) + "-" + std::to_string(n);
        auto r = a.save(project_a, t % 2 ? "assistant" : "user", content);
        // Status 0 means no reply at all; after the kill every appender ends here.
        if (r.status == 0) return;  // the backend is gone
        // Only an exact 200 "ok" counts as answered, and those messages must survive the kill.
        if (r.status == 200 && r.body == "ok") {
          std::lock_guard lock(mutex);
          answered_ok.insert(content);
        }
      }
    });
  }
  std::atomic<int> restore_status{-1};
  threads.emplace_back([&] {
    // The confirm header goes with the restore, and the body is the whole backup file.
    auto r = b.send("POST", "/conversations/restore",
                    {{"x-corvanti-token", "crash-token"}, {"x-corvanti-workspace", b.workspace()}, {"x-corvanti-confirm", "1"}}, backup);
    restore_status = r.status;
  });

  // The moment of the kill, from the seed: once the restore's upload is being staged, somewhere in
  // the time it takes (staging, checks, the transaction, its commit) while the appends go on.
  auto staged = [&] {
    // Staging has begun once an entry named corvanti-conv-restore-... appears anywhere under tmp.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp.path(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("corvanti-conv-restore-")) return true;
    }
    return false;
  };
  // Either staging has begun or the restore has already replied; either one starts the clock.
  ASSERT_TRUE(test_support::eventually([&] { return staged() || restore_status != -1; }, std::chrono::seconds(30)));
  std::mt19937 rng(GetParam());
  // A delay from 0 to 1499 ms, fixed per seed so a failing run repeats.
  const auto delay = std::chrono::milliseconds(rng() % 1500);
  std::this_thread::sleep_for(delay);
  // Signal 9 allows no shutdown, so only what the database committed survives.
  backend.kill(9);
  ASSERT_TRUE(backend.wait_exit());
  // stop is set only after the backend is dead, so the appenders run until their saves fail.
  stop = true;
  for (auto& t : threads) t.join();

  auto conn = sqlite::Connection::open((home.path() / ".corvanti" / "corvanti.db").string());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite::first_text(*conn, "PRAGMA integrity_check").value(), "ok");
  std::map<std::string, int> stored;
  // Appended contents are "t<thread>-<n>", which this pattern selects.
  ASSERT_TRUE(sqlite::for_each_row(*conn, "SELECT content FROM messages WHERE content LIKE 't%-%'", [&](const sqlite::Statement& row) {
                ++stored[row.text(0).value()];
                return sqlite::Status(corvanti::ok_unit);
              }).ok());
  // No content may be stored twice.
  for (const auto& [content, times] : stored) EXPECT_EQ(times, 1) << content;
  for (const auto& content : answered_ok) EXPECT_EQ(stored.count(content), 1u) << "answered ok but missing: " << content;

  // A query that yields no text counts as -1, which matches neither outcome.
  auto count = [&](const std::string& sql) { return std::stoll(sqlite::first_text(*conn, sql).value().value_or("-1")); };
  const auto restored = count("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE content LIKE 'restored %'");
  const auto pre = count("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE content LIKE 'pre %'");
  const auto restored_conversations = count("SELECT CAST(COUNT(*) AS TEXT) FROM conversations WHERE id LIKE 'restored-%'");
  // whole: all 20000 backup messages in 100 conversations, with b's 50 earlier messages gone;
  // absent: nothing of the backup and all 50 still there.
  const bool whole = restored == kBackupConversations * kBackupMessagesEach && restored_conversations == kBackupConversations && pre == 0;
  const bool absent = restored == 0 && restored_conversations == 0 && pre == kPreMessages;
  EXPECT_TRUE(whole || absent) << "restored=" << restored << " conversations=" << restored_conversations << " pre=" << pre;
  // A 200 reply to the restore means it committed, so the workspace must hold all of the backup.
  EXPECT_TRUE(restore_status != 200 || whole);
  std::cout << "seed " << GetParam() << ": killed " << delay.count() << " ms into the restore, " << answered_ok.size()
            << " appends answered, restore " << (whole ? "committed" : "absent") << " (reply " << restore_status << ")\n";
}

// Three seeds, three kill moments.
INSTANTIATE_TEST_SUITE_P(Seeds, CrashSafety, ::testing::Values(1u, 2u, 3u));

}  // namespace
