// Conversation backup and restore at the largest size a restore takes: a workspace of 200,000 messages
// of 300 bytes (2,000 conversations of 100), whose backup file comes close to the 64 MiB restore limit.
//
//   BM_Backup200k     history::backup_workspace of the workspace
//   BM_Restore64MiB   history::restore_workspace of that file, the checks of every copied value included
//
// Target: a restore under 10 s. Run the release build: build/release/bench/bench_history_backup (the
// data lives in a temporary folder).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "history/backup.hpp"
#include "history/database.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kConversations = 2000;
constexpr int kMessagesEach = 100;

struct Data {
  fs::path folder;
  std::vector<std::string> roots;
  std::unique_ptr<history::HistoryPool> db;

  Data() {
    std::string tmpl = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
    folder = ::mkdtemp(tmpl.data());
    fs::create_directories(folder / "ws" / "p");
    roots = {(folder / "ws").string()};
    history::HistoryOptions options;
    options.path = folder / "corvanti.db";
    db = std::make_unique<history::HistoryPool>(options);
    if (!history::checkout_connection(*db)) std::abort();
    auto conn = sqlite::Connection::open(options.path.string());
    conn->set_busy_timeout(30000);
    auto tx = sqlite::Transaction::begin(*conn, sqlite::Transaction::Kind::Immediate);
    const std::string project = (folder / "ws" / "p").string();
    const std::string content(300, 'm');
    for (int c = 0; c < kConversations; ++c) {
      const std::string id = "conv-" + std::to_string(c);
      (void)sqlite::execute(*conn, "INSERT INTO conversations (id, project_path, title, created, updated) VALUES (?1, ?2, 't', ?3, ?3)",
                            id, project, "2026-01-01T00:00:00+00:00");
      for (int m = 0; m < kMessagesEach; ++m) {
        (void)sqlite::execute(*conn, "INSERT INTO messages (conv_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)", id,
                              m % 2 ? "assistant" : "user", content, "2026-01-01T00:00:00.123+00:00");
      }
    }
    (void)sqlite::execute(*conn, "INSERT INTO active_conversations (project_path, conv_id) VALUES (?1, 'conv-0')", project);
    if (!tx->commit()) std::abort();
  }
  ~Data() {
    db.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_Backup200k(benchmark::State& state) {
  Data& d = data();
  const fs::path file = d.folder / "backup.db";
  for (auto _ : state) {
    if (!history::backup_workspace(*d.db, d.roots, file)) std::abort();
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
}
BENCHMARK(BM_Backup200k)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Restore64MiB(benchmark::State& state) {
  Data& d = data();
  const fs::path file = d.folder / "restore.db";
  if (!history::backup_workspace(*d.db, d.roots, file)) std::abort();
  std::uint64_t messages = 0;
  for (auto _ : state) {
    auto counts = history::restore_workspace(*d.db, d.roots, file);
    if (!counts) std::abort();
    messages = counts->messages;
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_Restore64MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
