#pragma once
// A history database of its own in a temporary folder, and a plain connection to the same file for
// looking at rows and planting them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "history/database.hpp"
#include "support/temp_home.hpp"

namespace history_test {

struct StoreFixture : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path db_path = dir.path() / ".corvanti" / "corvanti.db";
  history::HistoryPool db{options()};
  sqlite::Connection raw;

  history::HistoryOptions options() {
    history::HistoryOptions o;
    o.path = db_path;
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(history::checkout_connection(db).ok());
    auto conn = sqlite::Connection::open(db_path.string());
    ASSERT_TRUE(conn.ok());
    raw = std::move(conn).value();
    raw.set_busy_timeout(5000);
  }

  void exec(const std::string& sql) { ASSERT_TRUE(raw.exec(sql).ok()) << sql << ": " << raw.last_error().message; }

  // The first column of every row, as text ("NULL" for null, integers in decimal).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto ran = sqlite::for_each_row(raw, sql, [&](const sqlite::Statement& row) {
      if (row.is_null(0)) {
        out.push_back("NULL");
      } else if (auto i = row.int64(0)) {
        out.push_back(std::to_string(*i));
      } else {
        out.push_back(row.text(0).value());
      }
      return sqlite::Status(corvanti::ok_unit);
    });
    EXPECT_TRUE(ran.ok()) << sql;
    return out;
  }
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? "<none>" : rows.front();
  }
  std::size_t count(const std::string& table_and_condition) {
    return std::stoul(one("SELECT COUNT(*) FROM " + table_and_condition));
  }
};

}  // namespace history_test
