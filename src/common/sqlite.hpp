#pragma once
// The program's one SQLite layer, a thin RAII wrapper over the C API shared by every store (history,
// retrieval, memory, code graph).
//
//   auto conn = sqlite::Connection::open(path, sqlite::OpenOptions{});   // read-write, create, URI names
//   if (!conn) return conn.error().message;                              // SQLite's own text
//   auto stmt = conn->prepare("SELECT title FROM conversations WHERE id = ?1");
//   stmt->bind(1, id);
//   while (true) {
//     auto row = stmt->step();             // true: a row; false: done; error: SQLite's text
//     if (!row || !*row) break;
//     auto title = stmt->text(0);          // strict: NULL or another storage class is an error
//   }
//   sqlite::Transaction tx = ...begin(conn, Kind::Immediate);   // rolls back unless committed
//
// A blocking pool of connections (sqlite::Pool) hands connections out to blocking threads with the
// settings a store asks for: the number of connections, how many are opened at once and kept open,
// the check-out wait, lifetime and idle limits, a test on check-out and an initialisation hook per
// connection. Every call here blocks: run it through runtime::run_blocking, never on an I/O thread.
//
// A connection is used by one thread at a time (connections are opened without SQLite's own mutex).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

namespace detail {
struct PoolShared;
}

// A failure: SQLite's primary result code and its message text (for example "database is locked").
struct Error {
  int code = 1;  // SQLITE_ERROR
  std::string message;
};

template <class T>
using Result = corvanti::Result<T, Error>;
using Status = corvanti::Status<Error>;

// How a connection is opened.
struct OpenOptions {
  bool read_only = false;       // SQLITE_OPEN_READONLY instead of READWRITE
  bool create = true;           // SQLITE_OPEN_CREATE (ignored when read-only)
  bool uri = true;              // file: URI names are understood
  bool no_mutex = true;         // no per-connection mutex: one thread at a time
  // Hardening for files that come from outside: SQLITE_DBCONFIG_DEFENSIVE and trusted_schema=OFF.
  bool defensive = false;
  std::optional<int> busy_timeout_ms;  // set right after opening, before anything else runs
};

class Statement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<Connection> open(const std::string& path, const OpenOptions& options = {});

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs a batch of statements separated by ";" (no parameters, rows discarded).
  Status exec(std::string_view sql);
  // Prepares one statement.
  Result<Statement> prepare(std::string_view sql);
  // Prepares one statement through the connection's cache: the statement goes back to the cache
  // (reset, bindings cleared) when the returned object is destroyed. The cache keeps the first 64
  // texts it is given (statements of other texts are finalized after their use).
  Result<Statement> prepare_cached(std::string_view sql);
  // Prepares one statement through a small cache of the statements used last (kRecentStatements):
  // for a statement whose text varies between a few forms, such as a list of placeholders of the
  // lengths that occur, which would fill the cache above. A new text takes the place of the one used
  // least recently (that statement is finalized; one still in use is finalized when it is destroyed).
  Result<Statement> prepare_recent(std::string_view sql);
  static constexpr std::size_t kRecentStatements = 8;

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open.
  bool autocommit() const;
  // True when another database than main and temp is attached.
  bool has_attached() const;
  void set_busy_timeout(int ms);
  // Waits for a locked database up to `total` of wall-clock time, polling it every 100 us at first and
  // every millisecond after the first 2 ms (SQLite's own busy time-out sleeps up to 100 ms between
  // tries, which makes the unluckiest of many concurrent writers wait far longer than the others).
  // Replaces the busy time-out.
  void set_busy_wait(std::chrono::milliseconds total);
  // How many polls of a locked database set_busy_wait's handler has made so far (0 without one); may
  // be read from another thread while this one waits.
  std::uint64_t busy_polls() const;
  // SQLITE_DBCONFIG_DEFENSIVE on, then "PRAGMA trusted_schema=OFF".
  Status harden();

  // Finalises every cached statement and closes the connection; the error when SQLite refuses
  // (statements of the caller still open). The connection is closed in any case.
  Status close();

  // The last error of this connection as an Error.
  Error last_error() const;

 private:
  friend class Statement;
  friend class Transaction;

  // A place of a statement cache: the statement resting there, or none while it is in use (or after
  // its user finalized it). A place given to another text gets a new generation, so a statement of
  // the old text that comes back is finalized.
  struct CacheSlot {
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t generation = 0;
  };
  struct RecentSlot : CacheSlot {
    std::string sql;
    std::uint64_t used = 0;  // 0: never taken
  };
  struct RecentStatements {
    std::array<RecentSlot, kRecentStatements> slots;
    std::uint64_t clock = 0;
  };
  // Lookups by a view of the text, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // The statements of the transaction guard, prepared once per connection.
  enum class Control { BeginDeferred, BeginImmediate, BeginExclusive, Commit, Rollback, Count };

  void give_back(CacheSlot* slot, std::uint64_t generation, sqlite3_stmt* stmt);
  Status run_control(Control which);
  void finalize_cached();

  struct BusyWait {
    std::chrono::milliseconds total{0};
    std::chrono::steady_clock::time_point started{};
    std::atomic<std::uint64_t> polls{0};
  };
  static int on_busy(void* wait, int count);

  sqlite3* db_ = nullptr;
  // The places stay where they are (nodes of the map, a block of their own) while this connection
  // lives and when it moves; they are dropped when it closes.
  std::unordered_map<std::string, CacheSlot, TextHash, std::equal_to<>> cache_;
  std::unique_ptr<RecentStatements> recent_;
  std::array<sqlite3_stmt*, static_cast<std::size_t>(Control::Count)> control_{};
  std::unique_ptr<BusyWait> busy_;  // stays put when the connection moves
};

// One prepared statement. Parameters are numbered from 1 (?1, ?2, ...), columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  // Binds the text without a copy: it must stay unchanged until the statement is finalized or the
  // parameter bound again (for a large text written once).
  Statement& bind_unowned(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, std::string_view bytes);
  // Binds the values to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... values) {
    [[maybe_unused]] int i = 0;
    (bind(++i, values), ...);
    return *this;
  }
  // The first failure of a bind call since the last reset (binds after a failed one are skipped).
  const std::optional<Error>& bind_error() const { return bind_error_; }

  // The next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Status run();
  // Resets the statement for another run (the bindings stay).
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  // Strict reads: NULL or a value of another storage class is an error naming the column.
  Result<std::string> text(int column) const;       // TEXT that is valid UTF-8
  Result<std::int64_t> int64(int column) const;     // INTEGER
  Result<double> real(int column) const;            // REAL
  Result<std::string> blob(int column) const;       // BLOB
  // NULL gives nothing; otherwise as text().
  Result<std::optional<std::string>> optional_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, Connection::CacheSlot* slot, std::uint64_t generation)
      : owner_(owner), stmt_(stmt), slot_(slot), generation_(generation) {}
  bool bind_ok(int rc);
  Error column_error(int column, std::string_view what) const;
  void release();

  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Connection::CacheSlot* slot_ = nullptr;  // set: goes back to this place of the owner's caches
  std::uint64_t generation_ = 0;
  std::optional<Error> bind_error_;
};

// Prepares `sql`, binds `values` to ?1.. and steps it to the end; the rows changed.
template <class... A>
Result<std::int64_t> execute(Connection& conn, std::string_view sql, const A&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return corvanti::err(std::move(stmt).error());
  stmt->bind_all(values...);
  if (stmt->bind_error()) return corvanti::err(*stmt->bind_error());
  if (auto ran = stmt->run(); !ran) return corvanti::err(std::move(ran).error());
  return conn.changes();
}

// Runs `sql` with `values` bound to ?1.. and calls `row(stmt)` (returning Status) for every row; the
// first error, of SQLite or of `row`, ends the run.
template <class RowFn, class... A>
Status for_each_row(Connection& conn, std::string_view sql, RowFn&& row, const A&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return corvanti::err(std::move(stmt).error());
  stmt->bind_all(values...);
  for (;;) {
    auto more = stmt->step();
    if (!more) return corvanti::err(std::move(more).error());
    if (!*more) return corvanti::ok_unit;
    if (Status taken = row(*stmt); !taken) return taken;
  }
}

// The first column of the first row as text (strictly), or nothing when there is no row.
template <class... A>
Result<std::optional<std::string>> first_text(Connection& conn, std::string_view sql, const A&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return corvanti::err(std::move(stmt).error());
  stmt->bind_all(values...);
  auto row = stmt->step();
  if (!row) return corvanti::err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->text(0);
  if (!text) return corvanti::err(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

// Reads the leading columns of the current row as texts (strictly) into `out`, in order.
template <class... S>
Status read_texts(const Statement& stmt, S&... out) {
  int column = 0;
  std::optional<Error> failure;
  auto take = [&](std::string& target) {
    if (failure) return;
    auto value = stmt.text(column++);
    if (value) {
      target = std::move(value).value();
    } else {
      failure = std::move(value).error();
    }
  };
  (take(out), ...);
  if (failure) return corvanti::err(std::move(*failure));
  return corvanti::ok_unit;
}

// A transaction that rolls back when it is destroyed without commit().
class Transaction {
 public:
  enum class Kind { Deferred, Immediate, Exclusive };

  static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  Status commit();
  // Rolls back now (nothing when already ended); a failure to roll back is ignored.
  void rollback() noexcept;

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// ---- the pool -----------------------------------------------------------------------------------

struct PoolSettings {
  std::size_t max_size = 10;
  // Connections opened when the pool is built and kept open; none: max_size.
  std::optional<std::size_t> min_idle;
  // How long the building of the pool and each check-out wait.
  std::chrono::milliseconds connection_timeout{30000};
  // A connection is closed and replaced after this much life, and after this much idle time.
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
  // How often idle connections are looked at for the two limits above.
  std::chrono::milliseconds reaper_rate{30000};
  // Checks that a connection is open before it is handed out (one that is not is replaced).
  bool test_on_check_out = true;
};

// Opens one connection for the pool (the open mode and the per-connection initialisation).
using ConnectionFactory = std::function<Result<Connection>()>;

// A checked-out connection; goes back to the pool when destroyed. A connection that comes back
// inside a transaction or with a database attached is closed instead (the pool opens another).
class PooledConnection {
 public:
  PooledConnection() = default;
  ~PooledConnection() { give_back(); }
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
      give_back();
      shared_ = std::move(other.shared_);
      conn_ = std::move(other.conn_);
      created_ = other.created_;
    }
    return *this;
  }

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }
  Connection& get() { return conn_; }
  // Closes the connection instead of returning it.
  void discard();

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolShared> shared, Connection conn,
                   std::chrono::steady_clock::time_point created)
      : shared_(std::move(shared)), conn_(std::move(conn)), created_(created) {}
  void give_back() noexcept;

  std::shared_ptr<detail::PoolShared> shared_;
  Connection conn_;
  std::chrono::steady_clock::time_point created_{};
};

class Pool {
 public:
  // Builds the pool and waits (at most the connection time-out) until min_idle connections are open.
  // Connections are opened one at a time by the pool's maintenance thread. On time-out: "timed out
  // waiting for connection", followed by ": " and the last connection error when there was one.
  static corvanti::Result<std::unique_ptr<Pool>, std::string> build(PoolSettings settings, ConnectionFactory factory);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, waiting at most the connection time-out; the failure text as for build.
  corvanti::Result<PooledConnection, std::string> get();
  corvanti::Result<PooledConnection, std::string> get_timeout(std::chrono::milliseconds timeout);

  struct State {
    std::size_t connections = 0;  // open, idle or checked out
    std::size_t idle = 0;
    std::size_t waiting = 0;  // callers inside get
  };
  State state() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolShared> shared);

  std::shared_ptr<detail::PoolShared> shared_;
  std::thread maintenance_;
};

// True when the bytes are text that the strict reads take (well-formed UTF-8, as Statement::text checks).
bool valid_utf8(std::string_view s);

// The text "file:<path, percent-encoded>?<query>" of a URI file name (for example a read-only ATTACH).
std::string file_uri(std::string_view path, std::string_view query);

}  // namespace sqlite
