// The history database: time-stamps and ids, the file's place, the schema and its upgrade, the
// sticky open failure, the retry of busy units and the compaction throttle.

#include "history/database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/logging.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HistoryTimestamp, FractionOnlyWhenNotZeroWithTheFewestExactDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 5000000, "2023-11-14T22:13:20.005+00:00"},
      {1700000000, 120000000, "2023-11-14T22:13:20.120+00:00"},
      {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000, 123456700, "2023-11-14T22:13:20.123456700+00:00"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
  };
  // The fraction takes 3, 6 or 9 digits, whichever is fewest while still exact: 5000000 ns gives
  // .005, 120000000 gives .120 rather than .12, and 123456700 needs all nine. A second of -1 with
  // 999999999 ns is the last nanosecond of 1969.
  for (const auto& c : cases) EXPECT_EQ(history::format_timestamp(c.seconds, c.nanos).value_or("none"), c.text);
  // The range runs from year 0001 to 9999. One second beyond either end gives no text.
  EXPECT_EQ(history::format_timestamp(-62135596801, 0), std::nullopt);
  EXPECT_EQ(history::format_timestamp(253402300800, 0), std::nullopt);

  // now_timestamp must match the same form: either no fraction or 3, 6 or 9 digits, always written
  // in UTC as +00:00.
  const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  EXPECT_TRUE(std::regex_match(history::now_timestamp(), form));
  // A stamp on the whole second sorts before every stamp of that second with a fraction.
  EXPECT_LT(*history::format_timestamp(1700000000, 0), *history::format_timestamp(1700000000, 1000000));
}

TEST(HistoryIds, ConvPrefixAndVersion4Uuid) {
  // The id is conv- followed by 32 lowercase hex digits without dashes. The 13th digit is 4 for
  // the UUID version, and the 17th is one of 8, 9, a or b for the variant, giving 5 + 32 = 37
  // characters.
  const std::regex form("^conv-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  const std::string a = history::new_conversation_id(), b = history::new_conversation_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_EQ(a.size(), 37u);
  // Two ids made one after the other differ.
  EXPECT_NE(a, b);
}

TEST(HistoryDatabase, PathFromHomeThenUserProfileThenTheWorkingFolder) {
  test_support::ScopedEnv env;
  struct Case {
    std::optional<std::string> home, profile;
    std::string path;
  } cases[] = {
      {"/h", "/p", "/h/.corvanti/corvanti.db"},
      {"", "/p", ".corvanti/corvanti.db"},  // set but empty still counts
      {std::nullopt, "/p", "/p/.corvanti/corvanti.db"},
      {"\xff", "/p", "/p/.corvanti/corvanti.db"},  // not UTF-8
      {std::nullopt, std::nullopt, "./.corvanti/corvanti.db"},
  };
  // HOME is used whenever it is set and valid UTF-8, even when empty, and an empty HOME gives a
  // relative path. A HOME that is not UTF-8 falls through to USERPROFILE, and with neither set the
  // path starts from ./.
  for (const auto& c : cases) {
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.profile ? env.set("USERPROFILE", *c.profile) : env.unset("USERPROFILE");
    EXPECT_EQ(history::database_path().string(), c.path);
  }
}

struct HistoryDbFixture : ::testing::Test {
  test_support::TempDir dir;
  // The .corvanti folder does not exist yet, so the first checkout has to create it.
  fs::path path = dir.path() / ".corvanti" / "corvanti.db";

  history::HistoryOptions options() {
    history::HistoryOptions o;
    o.path = path;
    return o;
  }
};

TEST_F(HistoryDbFixture, OpensWithTheSchemaTheUpgradeAndTheConnectionSettings) {
  history::HistoryPool db(options());
  auto conn = history::checkout_connection(db);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The file and its folder exist once a connection has been checked out.
  EXPECT_TRUE(fs::exists(path));

  std::vector<std::string> objects;
  // Automatic indexes are left out of the list. sqlite_sequence is present because a table uses
  // AUTOINCREMENT.
  ASSERT_TRUE(sqlite::for_each_row(conn->get(), "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name",
                                   [&](const sqlite::Statement& row) {
                                     objects.push_back(row.text(0).value());
                                     return sqlite::Status(corvanti::ok_unit);
                                   })
                  .ok());
  EXPECT_EQ(objects, (std::vector<std::string>{"table active_conversations", "table conversations", "index idx_conv_project",
                                               "index idx_msg_conv", "table messages", "table sqlite_sequence"}));
  std::vector<std::string> columns;
  ASSERT_TRUE(sqlite::for_each_row(conn->get(), "SELECT name || ':' || type || ':' || \"notnull\" || ':' || IFNULL(dflt_value, '') "
                                                "FROM pragma_table_info('conversations')",
                                   [&](const sqlite::Statement& row) {
                                     columns.push_back(row.text(0).value());
                                     return sqlite::Status(corvanti::ok_unit);
                                   })
                  .ok());
  // Each entry is name, type, notnull flag and default. title defaults to 'New conversation' and
  // archived to 0, and both are NOT NULL.
  EXPECT_EQ(columns, (std::vector<std::string>{"id:TEXT:0:", "project_path:TEXT:1:", "title:TEXT:1:'New conversation'",
                                               "created:TEXT:1:", "updated:TEXT:1:", "archived:INTEGER:1:0"}));
  EXPECT_EQ(sqlite::first_text(conn->get(), "PRAGMA journal_mode").value(), "wal");
  // synchronous 1 is NORMAL, and foreign keys are enforced.
  EXPECT_EQ(sqlite::first_text(conn->get(), "SELECT CAST(synchronous AS TEXT) FROM pragma_synchronous").value(), "1");
  EXPECT_EQ(sqlite::first_text(conn->get(), "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys").value(), "1");
}

TEST_F(HistoryDbFixture, ReopeningADatabaseThatHasTheColumnSucceeds) {
  { history::HistoryPool first(options()); ASSERT_TRUE(history::checkout_connection(first).ok()); }
  // The first pool is closed before the second opens the same file, so the second pool's schema
  // step meets a table that already has the archived column and must still succeed.
  history::HistoryPool second(options());
  EXPECT_TRUE(history::checkout_connection(second).ok());
}

TEST_F(HistoryDbFixture, TheDefaultSettingsAreTheDatabasesOwn) {
  const auto s = history::HistoryOptions::default_pool_settings();
  EXPECT_EQ(s.max_size, 8u);
  EXPECT_EQ(s.min_idle, std::nullopt);  // all eight opened and kept open
  EXPECT_EQ(s.connection_timeout, 30s);
  EXPECT_EQ(s.max_lifetime, std::chrono::milliseconds(1800s));
  EXPECT_EQ(s.idle_timeout, std::chrono::milliseconds(600s));
  EXPECT_TRUE(s.test_on_check_out);
  // A statement waits five seconds for a database another connection has locked.
  EXPECT_EQ(history::HistoryOptions{}.busy_wait, 5000ms);
}

TEST_F(HistoryDbFixture, ALockedDatabaseIsWaitedForUpToTheBusyWait) {
  auto o = options();
  o.busy_wait = 200ms;
  history::HistoryPool db(o);
  auto conn = history::checkout_connection(db);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto holder = sqlite::Connection::open(path.string());
  ASSERT_TRUE(holder.ok());
  // holder takes the write lock on the same file, outside the pool.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  const auto started = std::chrono::steady_clock::now();
  // The pooled connection waits its own busy_wait of 200 ms before giving up.
  auto refused = conn->get().exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - started, o.busy_wait);
  // Ending before kBusyWait shows that the configured wait was used, not the built-in one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, history::kBusyWait);
  EXPECT_TRUE(holder->exec("COMMIT").ok());
}

TEST_F(HistoryDbFixture, AFolderThatCannotBeCreatedFailsOnceAndForAll) {
  // The database's folder is a regular file: nothing can be created below it.
  fs::create_directories(dir.path() / "home");
  { std::ofstream(dir.path() / "home" / ".corvanti") << "x"; }
  auto o = options();
  o.path = dir.path() / "home" / ".corvanti" / "corvanti.db";
  o.pool.connection_timeout = 2s;  // the real wait is 30 s (above)
  history::HistoryPool db(o);
  const std::string expected =
      "Failed to create SQLite connection pool: timed out waiting for connection: unable to open database file";
  const auto started = std::chrono::steady_clock::now();
  auto first = history::checkout_connection(db);
  ASSERT_FALSE(first.ok());
  // The first checkout waits out the whole connection time-out before reporting that the file
  // cannot be opened.
  EXPECT_EQ(first.error(), expected);
  EXPECT_GE(std::chrono::steady_clock::now() - started, o.pool.connection_timeout);
  // Not retried: the same text at once (a retry would wait out the time-out again), even once the
  // folder could be made.
  fs::remove(dir.path() / "home" / ".corvanti");
  const auto again_started = std::chrono::steady_clock::now();
  auto again = history::checkout_connection(db);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - again_started, o.pool.connection_timeout);
}

TEST(HistoryRetry, RepeatsBusyFailuresTwiceWithTheirWarnings) {
  logging::Capture capture;
  struct Case {
    std::vector<std::string> failures;  // one per attempt; "" succeeds
    int attempts;
    std::size_t warnings;
    bool ok;
  } cases[] = {
      {{"database is locked", "DATABASE IS LOCKED", "Sqlite_Busy: x"}, 3, 2, false},
      {{"database is locked", ""}, 2, 1, true},
      {{"no such table: messages"}, 1, 0, false},
      {{"Failed to get SQLite connection from pool: timed out waiting for connection"}, 1, 0, false},
  };
  for (const auto& c : cases) {
    capture.clear();
    int calls = 0;
    const auto started = std::chrono::steady_clock::now();
    // Each call takes the next scripted outcome, so calls counts the attempts db_retry made.
    auto result = history::db_retry([&]() -> history::Done {
      const std::string& f = c.failures[static_cast<std::size_t>(calls++)];
      if (f.empty()) return corvanti::ok_unit;
      return corvanti::err(f);
    });
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(result.ok(), c.ok);
    if (!c.ok) {
      // After the last attempt, the last failure is returned unchanged.
      EXPECT_EQ(result.error(), c.failures.back());
    }
    // Busy failures are recognised by database is locked or SQLITE_BUSY in any case. At most three
    // attempts are made, with a warning before each retry, while a pool time-out or any other
    // error is returned at once with no warning.
    EXPECT_EQ(capture.count("[history] SQLITE_BUSY on attempt", logging::Level::Warn), c.warnings);
    if (c.warnings == 2) {
      EXPECT_EQ(capture.count("[history] SQLITE_BUSY on attempt 1 - retrying in 50ms"), 1u);
      EXPECT_EQ(capture.count("[history] SQLITE_BUSY on attempt 2 - retrying in 100ms"), 1u);
      // The waits double from 50 ms to 100 ms, so three attempts take at least 150 ms.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    }
  }
}

TEST_F(HistoryDbFixture, VacuumRunsAtMostOnceEvery300Seconds) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  auto o = options();
  // The clock is injected so the throttle can be stepped forward without sleeping.
  o.monotonic_now = [&] { return now; };
  history::HistoryPool db(o);
  auto conn = history::checkout_connection(db);
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(history::vacuum_throttled(db, conn->get()));  // the first of the process always runs
  // 299 s after the first run is too soon.
  now += 299s;
  EXPECT_FALSE(history::vacuum_throttled(db, conn->get()));
  now += 1s;  // 300 s after the last run
  // Exactly 300 s is enough, so the bound is inclusive.
  EXPECT_TRUE(history::vacuum_throttled(db, conn->get()));
  // A failed VACUUM (inside a transaction) still counts.
  now += 300s;
  ASSERT_TRUE(conn->get().exec("BEGIN").ok());
  // VACUUM cannot run inside a transaction, yet the call still reports a run and resets the clock.
  EXPECT_TRUE(history::vacuum_throttled(db, conn->get()));
  ASSERT_TRUE(conn->get().exec("ROLLBACK").ok());
  now += 10s;
  // Only 10 s after that counted attempt, the next call is throttled.
  EXPECT_FALSE(history::vacuum_throttled(db, conn->get()));
}

}  // namespace
