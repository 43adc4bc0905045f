// Crash safety: a child process writes files and restores a workspace through the store and is killed
// (SIGKILL) at a seeded moment; the database it leaves behind is sound, every acknowledged file holds
// its last acknowledged chunk set (or a later whole one), and the restore happened wholly or not at all.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "rag/rag_store.hpp"
#include "rag_crash_plan.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace rag_store;
namespace fs = std::filesystem;

using ChunkSet = std::set<std::tuple<std::int64_t, std::int64_t, std::string>>;

ChunkSet expected_set(int file, int generation) {
  ChunkSet out;
  for (const auto& c : rag_crash::file_chunks(file, generation)) out.insert({c.start_line, c.end_line, c.content});
  return out;
}

std::vector<RagChunkIn> restore_chunks(const std::string& tag, int file, int n) {
  std::vector<RagChunkIn> chunks;
  for (int k = 0; k < n; ++k) {
    RagChunkIn c;
    c.path = "r" + std::to_string(file) + ".rs";
    c.start_line = k;
    c.end_line = k;
    c.content = tag + " " + std::to_string(file) + " " + std::to_string(k) + " " + std::string(300, 'y');
    c.embedding.assign(8, 1.0f);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

void fill_restored(RagPool& db, const std::string& tag, int files, int per_file) {
  for (int f = 0; f < files; ++f) {
    auto e = rag_crash::file_entry(f);
    e.path = "r" + std::to_string(f) + ".rs";
    auto done = upsert_file_chunks(db, rag_crash::kRestored, e, restore_chunks(tag, f, per_file), rag_crash::identity());
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
}

class CrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(CrashSafety, KilledAtASeededMoment) {
  test_support::TempDir home;
  const fs::path rag_db = home.path() / ".corvanti" / "rag.db";
  const fs::path backup = home.path() / "backup.db";
  RagOptions options;
  options.path = rag_db;
  {
    // Before: the workspace to restore holds the old rows; the backup holds the new ones.
    RagPool db(options);
    fill_restored(db, "old", 20, 10);
    RagOptions other;
    other.path = home.path() / "source" / "rag.db";
    RagPool source(other);
    fill_restored(source, "new", 100, 30);
    ASSERT_TRUE(backup_workspace(source, rag_crash::kRestored, backup).ok());
  }

  // The moment: after a seeded number of acknowledged files, or (the last case) once the restore began.
  const int seed = GetParam();
  const int total_acks = rag_crash::kFiles * rag_crash::kGenerations;
  const int moment = seed == 0 ? total_acks + 1 : static_cast<int>(std::mt19937(seed)() % total_acks) + 1;
  {
    test_support::Subprocess::Options o;
    o.program = RAG_CRASH_CHILD;
    o.args = {backup.string()};
    o.env = {{"HOME", home.path().string()}};
    test_support::Subprocess child(std::move(o));
    const std::string line = moment > total_acks
                                 ? "<restoring>"
                                 : "<ack " + std::to_string((moment - 1) % rag_crash::kFiles) + " " +
                                       std::to_string((moment - 1) / rag_crash::kFiles) + ">";
    ASSERT_TRUE(child.wait_for_stdout(line, std::chrono::seconds(120))) << child.stderr_text();
    child.kill(9);
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(30)), 128 + 9) << child.stderr_text();

    // What the child acknowledged before it died.
    std::map<int, int> acked;  // file -> last acknowledged generation
    std::istringstream out(child.stdout_text());
    std::string ack;
    const std::regex pattern(R"(<ack (\d+) (\d+)>)");
    while (std::getline(out, ack)) {
      std::smatch m;
      if (std::regex_match(ack, m, pattern)) acked[std::stoi(m[1])] = std::stoi(m[2]);
    }
    ASSERT_GE(static_cast<int>(acked.size()), std::min(moment, rag_crash::kFiles));

    // Reopened: sound.
    RagPool db(options);
    auto conn = db.checkout();
    ASSERT_TRUE(conn.ok()) << conn.error();
    sqlite::Connection& c = conn->get();
    auto integrity = c.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity->step().value_or(false));
    EXPECT_EQ(integrity->text(0).value(), "ok");
    auto fts = c.exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')");
    EXPECT_TRUE(fts.ok()) << fts.error().message;

    // Every file: a whole generation's chunk set, never older than its last acknowledgement, and a
    // manifest row that counts its rows.
    for (int file = 0; file < rag_crash::kFiles; ++file) {
      auto stmt = c.prepare("SELECT start_line, end_line, content FROM rag_chunks WHERE workspace_id = 'ws' AND path = ?1");
      stmt->bind(1, rag_crash::file_path(file));
      ChunkSet stored;
      while (stmt->step().value_or(false)) stored.insert({stmt->int64(0).value(), stmt->int64(1).value(), stmt->text(2).value()});
      const auto it = acked.find(file);
      const int oldest = it == acked.end() ? -1 : it->second;
      bool whole = stored.empty() && oldest < 0;
      for (int g = std::max(oldest, 0); g < rag_crash::kGenerations && !whole; ++g) whole = stored == expected_set(file, g);
      EXPECT_TRUE(whole) << "file " << file << " (last acknowledged generation " << oldest << ") holds " << stored.size()
                         << " chunks";
      auto entry = get_manifest_entry(db, "ws", rag_crash::file_path(file)).value();
      if (entry) {
        EXPECT_EQ(entry->chunk_count, static_cast<std::int64_t>(stored.size())) << file;
      } else {
        EXPECT_TRUE(stored.empty()) << file;
      }
    }

    // The restore: all old or all new.
    auto tags = c.prepare("SELECT substr(content, 1, 3), COUNT(*) FROM rag_chunks WHERE workspace_id = 'restored' GROUP BY 1");
    std::map<std::string, std::int64_t> by_tag;
    while (tags->step().value_or(false)) by_tag[tags->text(0).value()] = tags->int64(1).value();
    EXPECT_TRUE((by_tag == std::map<std::string, std::int64_t>{{"old", 200}}) ||
                (by_tag == std::map<std::string, std::int64_t>{{"new", 3000}}))
        << "old " << by_tag["old"] << ", new " << by_tag["new"];
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashSafety, ::testing::Values(7, 1234, 0));

}  // namespace
