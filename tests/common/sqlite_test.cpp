// The SQLite layer: strict column reads, binds and their failures, the transaction guard and its
// statements, the statement caches (bounds, statements that outlive their connection's handle), and the
// pool (eager opening, the check-out wait and its failure text with the last connection error, the
// check-out test, connections that come back dirty, lifetime and idle limits).

#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

sqlite::Connection memory_db() {
  auto conn = sqlite::Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  return std::move(conn).value();
}

// Counts the statements SQLite compiles on a connection: its authorizer is asked while a statement is
// prepared, never while it runs. (Setting it expires the statements prepared before.)
struct Compilations {
  int transactions = 0;  // BEGIN, COMMIT, ROLLBACK
  int selects = 0;
  explicit Compilations(sqlite::Connection& db) { sqlite3_set_authorizer(db.handle(), &Compilations::count, this); }
  static int count(void* self, int action, const char*, const char*, const char*, const char*) {
    auto* c = static_cast<Compilations*>(self);
    if (action == SQLITE_TRANSACTION) ++c->transactions;
    if (action == SQLITE_SELECT) ++c->selects;
    return SQLITE_OK;
  }
};

// The statements of a connection not yet finalized, cached ones included.
int live_statements(sqlite::Connection& db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++n;
  return n;
}

TEST(SqliteStatement, StrictReadsNameTheStorageClassAndColumn) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d, e, f);"
                      "INSERT INTO t VALUES ('text', 42, 1.5, x'00ff', NULL, CAST(x'ff' AS TEXT));")
                  .ok());
  auto stmt = db.prepare("SELECT a, b, c, d, e, f FROM t");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().value());

  EXPECT_EQ(stmt->text(0).value(), "text");
  EXPECT_EQ(stmt->int64(1).value(), 42);
  EXPECT_EQ(stmt->real(2).value(), 1.5);
  EXPECT_EQ(stmt->blob(3).value(), std::string("\0\xff", 2));
  EXPECT_EQ(stmt->optional_text(4).value(), std::nullopt);

  struct Case {
    sqlite::Result<std::string> got;
    const char* message;
  } cases[] = {
      {stmt->text(1), "Invalid column type Integer at index: 1, name: b"},
      {stmt->text(2), "Invalid column type Real at index: 2, name: c"},
      {stmt->text(3), "Invalid column type Blob at index: 3, name: d"},
      {stmt->text(4), "Invalid column type Null at index: 4, name: e"},
      {stmt->text(5), "Invalid UTF-8 text at index: 5, name: f"},
      {stmt->blob(0), "Invalid column type Text at index: 0, name: a"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.message;
    EXPECT_EQ(c.got.error().message, c.message);
  }
  EXPECT_EQ(stmt->int64(0).error().message, "Invalid column type Text at index: 0, name: a");
  EXPECT_EQ(stmt->real(1).error().message, "Invalid column type Integer at index: 1, name: b");
}

TEST(SqliteStatement, NumberedBindsAndSqliteTextAsTheFailure) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size REAL)").ok());
  // ?2 before ?1: parameters are matched by number, not by position in the text.
  EXPECT_EQ(sqlite::execute(db, "INSERT INTO t (name, id, size) VALUES (?2, ?1, ?3)", std::int64_t{7}, "seven", 2.5).value(), 1);
  EXPECT_EQ(sqlite::first_text(db, "SELECT name FROM t WHERE id = ?1", 7).value(), "seven");
  EXPECT_EQ(sqlite::first_text(db, "SELECT name FROM t WHERE id = ?1", 8).value(), std::nullopt);

  auto dup = sqlite::execute(db, "INSERT INTO t (id, name) VALUES (?1, ?2)", 7, "again");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);

  auto bad = db.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "no such column: nope");

  // A bind past the statement's parameters fails the step that follows.
  auto stmt = db.prepare("SELECT ?1");
  ASSERT_TRUE(stmt.ok());
  stmt->bind(1, "x").bind(2, "y");
  ASSERT_TRUE(stmt->bind_error().has_value());
  EXPECT_EQ(stmt->step().error().message, "column index out of range");
}

TEST(SqliteStatement, CachedStatementsComeBackResetAndUnbound) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT)").ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sqlite::execute(db, "INSERT INTO t (v) VALUES (?1)", std::to_string(i)).value(), 1);
  }
  // A half-read cached statement is reset when it goes back: the next use starts from the first row.
  {
    auto stmt = db.prepare_cached("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(stmt->step().value());
  }
  auto again = db.prepare_cached("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->text(0).value(), "0");
  // Two uses of the same text at once get two statements.
  auto other = db.prepare_cached("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(other->step().value());
  EXPECT_EQ(other->text(0).value(), "0");
}

TEST(SqliteStatement, RecentStatementsAreKeptUpToTheirBound) {
  auto db = memory_db();
  Compilations compiled(db);
  constexpr int kBound = static_cast<int>(sqlite::Connection::kRecentStatements);
  auto text = [](int i) { return "SELECT ?1, " + std::to_string(i); };
  // One use: the statement comes back unbound (?1 is NULL unless bound) and reset (it is left after its
  // first step, before SQLite has said it is done).
  auto use = [&](int i, bool bind) {
    auto stmt = db.prepare_recent(text(i));
    ASSERT_TRUE(stmt.ok()) << i;
    if (bind) stmt->bind(1, "bound");
    ASSERT_TRUE(stmt->step().value()) << i;
    EXPECT_EQ(stmt->is_null(0), !bind) << i;
    EXPECT_EQ(stmt->int64(1).value(), i);
  };
  for (int i = 0; i < kBound; ++i) use(i, true);
  EXPECT_EQ(compiled.selects, kBound);
  for (int i = 0; i < kBound; ++i) use(i, false);
  EXPECT_EQ(compiled.selects, kBound);
  EXPECT_EQ(live_statements(db), kBound);

  // A new text takes the place of the one used least recently.
  use(kBound, true);
  for (int i = 1; i <= kBound; ++i) use(i, true);
  EXPECT_EQ(compiled.selects, kBound + 1);
  use(0, true);
  EXPECT_EQ(compiled.selects, kBound + 2);
  EXPECT_EQ(live_statements(db), kBound);

  // A statement whose place is taken while it is in use is finalized when it ends, and leaves the new
  // text's statement in its place.
  {
    auto held = db.prepare_recent(text(100));
    ASSERT_TRUE(held.ok());
    for (int i = 200; i < 200 + kBound; ++i) use(i, true);
  }
  EXPECT_EQ(live_statements(db), kBound);
  const int before = compiled.selects;
  for (int i = 200; i < 200 + kBound; ++i) use(i, true);
  EXPECT_EQ(compiled.selects, before);

  // Two uses of one text at once get two statements; one of them is kept.
  {
    auto first = db.prepare_recent(text(200));
    auto second = db.prepare_recent(text(200));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->handle(), second->handle());
    ASSERT_TRUE(first->step().value());
    ASSERT_TRUE(second->step().value());
  }
  EXPECT_EQ(live_statements(db), kBound);
  // A text that does not prepare takes no place.
  EXPECT_EQ(db.prepare_recent("SELECT nope").error().message, "no such column: nope");
  EXPECT_EQ(live_statements(db), kBound);
  // Closing finalizes them all (SQLite refuses to close a handle with statements left).
  EXPECT_TRUE(db.close().ok());
}

TEST(SqliteStatement, AStatementOutlivingItsConnectionsHandleIsFinalized) {
  auto table = [](std::string_view v) {
    auto db = memory_db();
    EXPECT_TRUE(db.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('" + std::string(v) + "')").ok());
    return db;
  };
  const char* sql = "SELECT v FROM t";
  for (bool recent : {false, true}) {
    auto prepare = [&](sqlite::Connection& c) { return recent ? c.prepare_recent(sql) : c.prepare_cached(sql); };
    // The connection takes another handle while a statement of the first is in use: that statement is
    // not kept for the second handle, whose own statement of the same text reads its own table.
    auto conn = table("first");
    {
      auto stmt = prepare(conn);
      ASSERT_TRUE(stmt.ok());
      conn = table("second");
    }
    for (int i = 0; i < 2; ++i) {
      auto stmt = prepare(conn);
      ASSERT_TRUE(stmt.ok()) << recent;
      ASSERT_TRUE(stmt->step().value()) << recent;
      EXPECT_EQ(stmt->text(0).value(), "second") << recent;
    }
    // The connection moves while a statement is in use: the statement ends finalized, and the moved
    // connection caches its own.
    sqlite::Connection moved;
    {
      auto stmt = prepare(conn);
      ASSERT_TRUE(stmt.ok());
      moved = std::move(conn);
    }
    Compilations compiled(moved);
    for (int i = 0; i < 3; ++i) {
      auto stmt = prepare(moved);
      ASSERT_TRUE(stmt.ok()) << recent;
      ASSERT_TRUE(stmt->step().value()) << recent;
      EXPECT_EQ(stmt->text(0).value(), "second") << recent;
    }
    EXPECT_EQ(compiled.selects, 1) << recent;
    EXPECT_TRUE(moved.close().ok()) << recent;
  }
}

TEST(SqliteTransaction, GuardStatementsAreCompiledOncePerConnection) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)").ok());
  Compilations compiled(db);
  using Kind = sqlite::Transaction::Kind;
  for (int round = 0; round < 3; ++round) {
    for (Kind kind : {Kind::Deferred, Kind::Immediate, Kind::Exclusive}) {
      {
        auto tx = sqlite::Transaction::begin(db, kind);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(sqlite::execute(db, "INSERT INTO t VALUES (1)").ok());
        ASSERT_TRUE(tx->commit().ok());
      }
      {
        auto tx = sqlite::Transaction::begin(db, kind);
        ASSERT_TRUE(tx.ok());
        EXPECT_FALSE(db.autocommit());
      }
      EXPECT_TRUE(db.autocommit());
    }
  }
  EXPECT_EQ(compiled.transactions, 5);  // the three BEGINs, COMMIT and ROLLBACK
  EXPECT_EQ(sqlite::first_text(db, "SELECT CAST(COUNT(*) AS TEXT) FROM t").value(), "9");
  EXPECT_TRUE(db.close().ok());
}

TEST(SqliteTransaction, ImmediateTakesTheWriteLockOfAnAttachedDatabaseToo) {
  test_support::TempDir dir;
  const std::string main_path = (dir.path() / "main.db").string();
  const std::string other_path = (dir.path() / "other.db").string();
  auto db = sqlite::Connection::open(main_path);
  auto other = sqlite::Connection::open(other_path);
  ASSERT_TRUE(db.ok() && other.ok());
  ASSERT_TRUE(other->exec("CREATE TABLE t (v)").ok());
  using Kind = sqlite::Transaction::Kind;
  for (Kind kind : {Kind::Immediate, Kind::Exclusive}) {
    // Begun once before the attach, so that a statement kept from then would lock the main database alone.
    ASSERT_TRUE(sqlite::Transaction::begin(*db, kind)->commit().ok());
    auto attach = db->prepare("ATTACH DATABASE ?1 AS bak");
    attach->bind(1, other_path);
    ASSERT_TRUE(attach->run().ok());
    {
      auto tx = sqlite::Transaction::begin(*db, kind);
      ASSERT_TRUE(tx.ok());
      auto refused = other->exec("BEGIN IMMEDIATE");
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message, "database is locked");
    }
    ASSERT_TRUE(db->exec("DETACH DATABASE bak").ok());
  }
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)").ok());
  {
    auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(sqlite::execute(db, "INSERT INTO t VALUES (1)").ok());
    EXPECT_FALSE(db.autocommit());
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(sqlite::first_text(db, "SELECT CAST(COUNT(*) AS TEXT) FROM t").value(), "0");
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(sqlite::execute(db, "INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(sqlite::first_text(db, "SELECT CAST(COUNT(*) AS TEXT) FROM t").value(), "1");
  // A transaction inside another fails with SQLite's text.
  auto outer = sqlite::Transaction::begin(db);
  auto inner = sqlite::Transaction::begin(db);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message, "cannot start a transaction within a transaction");
}

TEST(SqliteConnection, FileUriEscapesAndReadOnlyHardenedOpen) {
  EXPECT_EQ(sqlite::file_uri("/tmp/a b?#%.db", "mode=ro"), "file:/tmp/a%20b%3F%23%25.db?mode=ro");
  test_support::TempDir dir;
  const std::string path = (dir.path() / "odd name?#.db").string();
  {
    auto rw = sqlite::Connection::open(path);
    ASSERT_TRUE(rw.ok());
    ASSERT_TRUE(rw->exec("CREATE TABLE t (v); INSERT INTO t VALUES ('x')").ok());
  }
  sqlite::OpenOptions ro;
  ro.read_only = true;
  ro.defensive = true;
  auto conn = sqlite::Connection::open(sqlite::file_uri(path, "mode=ro"), ro);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(sqlite::first_text(*conn, "SELECT v FROM t").value(), "x");
  EXPECT_EQ(sqlite::execute(*conn, "INSERT INTO t VALUES ('y')").error().message, "attempt to write a readonly database");
  EXPECT_EQ(sqlite::first_text(*conn, "SELECT CAST(trusted_schema AS TEXT) FROM pragma_trusted_schema").value(), "0");

  auto missing = sqlite::Connection::open((dir.path() / "none" / "x.db").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "unable to open database file");
}

TEST(SqliteConnection, BusyWaitPollsALockedDatabaseUpToItsTotal) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "busy.db").string();
  auto holder = sqlite::Connection::open(path);
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v)").ok());
  auto waiter = sqlite::Connection::open(path);
  ASSERT_TRUE(waiter.ok());

  // Gives up after its total with SQLite's text.
  waiter->set_busy_wait(100ms);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  auto started = std::chrono::steady_clock::now();
  auto refused = waiter->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // Gets the database as soon as it is free, long before its total: released once the waiter polls.
  waiter->set_busy_wait(10s);
  const std::uint64_t polls = waiter->busy_polls();
  std::thread releaser([&] {
    EXPECT_TRUE(test_support::eventually([&] { return waiter->busy_polls() > polls; }));
    (void)holder->exec("COMMIT");
  });
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(waiter->exec("BEGIN IMMEDIATE").ok());
  releaser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(waiter->exec("COMMIT").ok());
}

// ---- the pool ----

struct PoolFixture : ::testing::Test {
  test_support::TempDir dir;
  std::string path = (dir.path() / "pool.db").string();
  std::atomic<int> opened{0};

  sqlite::ConnectionFactory factory() {
    return [this]() -> sqlite::Result<sqlite::Connection> {
      auto conn = sqlite::Connection::open(path);
      if (conn) ++opened;
      return conn;
    };
  }
  static sqlite::PoolSettings settings(std::size_t size) {
    sqlite::PoolSettings s;
    s.max_size = size;
    s.connection_timeout = 2s;
    return s;
  }
};

TEST_F(PoolFixture, OpensEveryConnectionAtOnceAndWaitsForAFreeOne) {
  auto pool = sqlite::Pool::build(settings(3), factory());
  ASSERT_TRUE(pool.ok()) << pool.error();
  EXPECT_EQ(opened.load(), 3);
  EXPECT_EQ((*pool)->state().idle, 3u);

  std::vector<sqlite::PooledConnection> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::move((*pool)->get()).value());
  EXPECT_EQ((*pool)->state().idle, 0u);
  // A fourth caller waits; the check-out time-out ends the wait with the pool's text.
  auto late = (*pool)->get_timeout(50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "timed out waiting for connection");

  // A waiter gets the connection that comes back (given back once the waiter waits).
  EXPECT_EQ((*pool)->state().waiting, 0u);
  std::thread giver([&] {
    EXPECT_TRUE(test_support::eventually([&] { return (*pool)->state().waiting == 1; }));
    held.pop_back();
  });
  auto waited = (*pool)->get_timeout(5s);
  giver.join();
  EXPECT_TRUE(waited.ok());
  EXPECT_EQ(opened.load(), 3);
}

TEST_F(PoolFixture, BuildFailureCarriesTheLastConnectionError) {
  auto s = settings(2);
  s.connection_timeout = 300ms;
  const std::string bad = (dir.path() / "missing" / "x.db").string();
  auto pool = sqlite::Pool::build(s, [bad] { return sqlite::Connection::open(bad); });
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error(), "timed out waiting for connection: unable to open database file");
}

TEST_F(PoolFixture, TheCheckOutTestReplacesAClosedConnection) {
  // The factory's first connection is closed already.
  bool first = true;
  auto pool = sqlite::Pool::build(settings(1), [&]() -> sqlite::Result<sqlite::Connection> {
    if (std::exchange(first, false)) return sqlite::Connection();
    return factory()();
  });
  ASSERT_TRUE(pool.ok());
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_TRUE(conn->get().is_open());
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(PoolFixture, DirtyConnectionsAreClosedAndReplaced) {
  auto pool = sqlite::Pool::build(settings(1), factory());
  ASSERT_TRUE(pool.ok());
  test_support::TempDir other;
  const std::string attached = (other.path() / "other.db").string();
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"inside a transaction", "BEGIN"},
      {"with a database attached", nullptr},
  };
  int expected_opened = 1;
  for (const auto& c : cases) {
    {
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn.ok()) << c.what;
      if (c.sql) {
        ASSERT_TRUE(conn->get().exec(c.sql).ok());
      } else {
        auto stmt = conn->get().prepare("ATTACH DATABASE ?1 AS bak");
        stmt->bind(1, attached);
        ASSERT_TRUE(stmt->run().ok());
      }
    }
    ++expected_opened;
    ASSERT_TRUE(test_support::eventually([&] { return opened.load() == expected_opened; })) << c.what;
    auto fresh = (*pool)->get();
    ASSERT_TRUE(fresh.ok()) << c.what;
    EXPECT_TRUE(fresh->get().autocommit()) << c.what;
    EXPECT_FALSE(fresh->get().has_attached()) << c.what;
  }
  // A clean connection goes back and is reused.
  { auto conn = (*pool)->get(); }
  { auto conn = (*pool)->get(); }
  EXPECT_EQ(opened.load(), expected_opened);
}

TEST_F(PoolFixture, LifetimeAndIdleLimitsReplaceConnections) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> lifetime, idle;
  } cases[] = {
      {"lifetime", 30ms, std::nullopt},
      {"idle", std::nullopt, 30ms},
  };
  for (const auto& c : cases) {
    opened = 0;
    auto s = settings(1);
    s.max_lifetime = c.lifetime;
    s.idle_timeout = c.idle;
    s.reaper_rate = 10ms;
    auto pool = sqlite::Pool::build(s, factory());
    ASSERT_TRUE(pool.ok());
    EXPECT_TRUE(test_support::eventually([&] { return opened.load() >= 3; })) << c.what;
    EXPECT_EQ((*pool)->state().connections, 1u) << c.what;
    EXPECT_TRUE((*pool)->get().ok()) << c.what;
  }
}

}  // namespace
