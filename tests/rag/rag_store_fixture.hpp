#pragma once
// Shared pieces of the retrieval database tests: a RagPool of its own over a temporary HOME, records
// built with sensible defaults, and direct SQL on the file for what the store's API does not show.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "rag/rag_store.hpp"
#include "rag_store_records.hpp"
#include "support/temp_home.hpp"

namespace rag_test {

// A temporary HOME with a RagPool of its own on HOME/.corvanti/rag.db.
class RagStoreTest : public ::testing::Test {
 protected:
  // The options of the fixture's pool (read when the pool is first used).
  virtual rag_store::RagOptions options() const { return rag_store::RagOptions{}; }

  rag_store::RagPool& db() {
    if (!db_) db_ = std::make_unique<rag_store::RagPool>(options());
    return *db_;
  }
  std::filesystem::path db_path() { return db().options().path; }

  // A connection of its own on the file (created with its schema first), for checks the API does not offer.
  sqlite::Connection raw() {
    (void)db().checkout();
    sqlite::OpenOptions o;
    o.busy_timeout_ms = 30000;
    auto c = sqlite::Connection::open(db_path().string(), o);
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message);
    return std::move(c).value();
  }

  std::int64_t count(std::string_view sql, std::string_view param = {}) {
    auto c = raw();
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error().message);
    if (sql.find("?1") != std::string_view::npos) stmt->bind(1, param);
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    return stmt->int64(0).value_or(-1);
  }

  std::vector<std::string> texts(std::string_view sql, std::string_view param = {}) {
    auto c = raw();
    std::vector<std::string> out;
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error().message);
    if (sql.find("?1") != std::string_view::npos) stmt->bind(1, param);
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.push_back(stmt->is_null(0) ? std::string("<null>") : stmt->text(0).value_or("<not text>"));
    }
    return out;
  }

  void exec(std::string_view sql) {
    auto c = raw();
    auto done = c.exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  // FTS5's own check that its index matches the chunk rows.
  void expect_fts_consistent() {
    auto c = raw();
    auto done = c.exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')");
    EXPECT_TRUE(done.ok()) << (done ? "" : done.error().message);
    auto integrity = c.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity.ok());
    ASSERT_TRUE(integrity->step().value_or(false));
    EXPECT_EQ(integrity->text(0).value_or(""), "ok");
  }

  // Stores chunks of one file with the default identity; asserts success.
  std::size_t put(std::string_view ws, std::string path, std::vector<rag_store::RagChunkIn> chunks,
                  std::optional<wire_types::EmbedIdentityIn> id = identity()) {
    auto written = rag_store::upsert_file_chunks(db(), ws, entry(path), chunks, id);
    EXPECT_TRUE(written.ok()) << (written ? "" : written.error().message);
    return written.value_or(0);
  }

  test_support::TempHome home_;
  std::unique_ptr<rag_store::RagPool> db_;
};

}  // namespace rag_test
