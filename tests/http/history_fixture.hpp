/*
 * Sets up a gtest fixture that starts an in-process test backend, builds a temporary workspace
 * folder with two projects and a sibling folder outside it, registers the workspace and points the
 * history client at it. Tests drive the routes through api and check stored rows through raw,
 * column and exec, which open their own SQLite connection to the database file under the backend's
 * home. Member order matters: backend is built before api, which takes the backend's port and
 * token when it is constructed.
 */
#pragma once
// An in-process backend with one registered workspace (a temporary folder with two projects and a
// folder outside it), the history client, and a plain connection to the backend's history database.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "support/backend.hpp"
#include "support/history_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace history_e2e {

namespace fs = std::filesystem;

struct HistoryRoutes : ::testing::Test {
  // The defaulted options give the plain backend; a derived fixture passes its own options to
  // change how the backend starts.
  explicit HistoryRoutes(test_support::TestBackend::Options options = {}) : backend(std::move(options)) {}

  test_support::ScopedEnv env;
  test_support::TestBackend backend;
  test_support::TempDir dir;
  test_support::HistoryClient api{backend.port(), backend.token()};
  std::string root, project, other_project, outside;

  void SetUp() override {
    env.unset("CORVANTI_MUTATE_CLIENTS");
    env.unset("corvanti_title_max_len");
    fs::create_directories(dir.path() / "ws" / "proj");
    fs::create_directories(dir.path() / "ws" / "other");
    fs::create_directories(dir.path() / "outside");
    root = fs::canonical(dir.path() / "ws").string();
    project = root + "/proj";
    other_project = root + "/other";
    outside = fs::canonical(dir.path() / "outside").string();
    const std::string id = api.register_workspace({root});
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_FALSE(id.empty());
    api.set_workspace(id);
  }

  fs::path db_path() const { return backend.home() / ".corvanti" / "corvanti.db"; }

  // A plain connection to the history database (opened once the backend has created it).
  sqlite::Connection raw() {
    auto conn = sqlite::Connection::open(db_path().string());
    EXPECT_TRUE(conn.ok());
    // Waits up to 20 s for a lock that another connection holds, rather than failing at once.
    conn->set_busy_timeout(20000);
    return std::move(conn).value();
  }
  std::vector<std::string> column(const std::string& sql) {
    auto conn = raw();
    std::vector<std::string> out;
    EXPECT_TRUE(sqlite::for_each_row(conn, sql, [&](const sqlite::Statement& row) {
                  if (auto i = row.int64(0)) {
                    out.push_back(std::to_string(*i));
                  } else {
                    out.push_back(row.text(0).value_or("NULL"));
                  }
                  return sqlite::Status(corvanti::ok_unit);
                }).ok())
        << sql;
    return out;
  }
  void exec(const std::string& sql) {
    auto conn = raw();
    ASSERT_TRUE(conn.exec(sql).ok()) << sql;
  }

  static std::string error_body(const std::string& code, const std::string& message) {
    return "{\"code\":" + test_support::json_quote(code) + ",\"error\":" + test_support::json_quote(message) + "}";
  }
  static test_support::HeaderList confirm() { return {{"x-corvanti-confirm", "1"}}; }
};

}  // namespace history_e2e
