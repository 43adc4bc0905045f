#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.hpp"

namespace sqlite {

namespace {

constexpr std::size_t kStatementCacheSize = 64;

Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = rc & 0xFF;
  if (db) {
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

bool valid_utf8(std::string_view s) {
  // A fast path for the ASCII runs that make up most stored text.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || text::is_valid_utf8(s.substr(i));
}

// ---- Connection ---------------------------------------------------------------------------------

Connection::~Connection() { (void)close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      recent_(std::move(other.recent_)),
      control_(std::exchange(other.control_, {})),
      busy_(std::move(other.busy_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    recent_ = std::move(other.recent_);
    control_ = std::exchange(other.control_, {});
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection conn;
  conn.db_ = db;
  if (rc != SQLITE_OK) return corvanti::err(error_of(db, rc));
  if (options.busy_timeout_ms) conn.set_busy_timeout(*options.busy_timeout_ms);
  if (options.defensive) {
    if (auto hardened = conn.harden(); !hardened) return corvanti::err(std::move(hardened).error());
  }
  return conn;
}

Status Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return corvanti::ok_unit;
  Error e;
  e.code = rc & 0xFF;
  e.message = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return corvanti::err(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return corvanti::err(error_of(db_, rc));
  }
  return Statement(this, stmt, nullptr, 0);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  CacheSlot* slot = nullptr;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    slot = &it->second;
    if (sqlite3_stmt* idle = std::exchange(slot->stmt, nullptr)) return Statement(this, idle, slot, slot->generation);
  }
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (!slot && cache_.size() < kStatementCacheSize) slot = &cache_.try_emplace(std::string(sql)).first->second;
  if (slot) {
    stmt->slot_ = slot;
    stmt->generation_ = slot->generation;
  }
  return stmt;
}

Result<Statement> Connection::prepare_recent(std::string_view sql) {
  if (!recent_) recent_ = std::make_unique<RecentStatements>();
  RecentStatements& recent = *recent_;
  RecentSlot* victim = nullptr;
  for (RecentSlot& slot : recent.slots) {
    if (slot.used != 0 && slot.sql == sql) {
      slot.used = ++recent.clock;
      if (sqlite3_stmt* idle = std::exchange(slot.stmt, nullptr)) return Statement(this, idle, &slot, slot.generation);
      auto stmt = prepare(sql);
      if (!stmt) return stmt;
      stmt->slot_ = &slot;
      stmt->generation_ = slot.generation;
      return stmt;
    }
    if (!victim || slot.used < victim->used) victim = &slot;
  }
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (victim->stmt) sqlite3_finalize(std::exchange(victim->stmt, nullptr));
  victim->sql.assign(sql);
  ++victim->generation;
  victim->used = ++recent.clock;
  stmt->slot_ = victim;
  stmt->generation_ = victim->generation;
  return stmt;
}

void Connection::give_back(CacheSlot* slot, std::uint64_t generation, sqlite3_stmt* stmt) {
  // The place is looked at only when the statement belongs to this connection's handle: the caches
  // that hold the place travel with the handle and are dropped when it closes, and a handle is not
  // freed while a statement of it lives.
  if (db_ && sqlite3_db_handle(stmt) == db_ && slot->generation == generation && !slot->stmt) {
    slot->stmt = stmt;
    return;
  }
  sqlite3_finalize(stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
bool Connection::has_attached() const { return sqlite3_db_name(db_, 2) != nullptr; }
void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Connection::set_busy_wait(std::chrono::milliseconds total) {
  if (!busy_) busy_ = std::make_unique<BusyWait>();
  busy_->total = total;
  sqlite3_busy_handler(db_, &Connection::on_busy, busy_.get());
}

std::uint64_t Connection::busy_polls() const { return busy_ ? busy_->polls.load(std::memory_order_relaxed) : 0; }

int Connection::on_busy(void* state, int count) {
  auto* wait = static_cast<BusyWait*>(state);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->started = now;
  if (now - wait->started >= wait->total) return 0;
  wait->polls.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(count < 20 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000));
  return 1;
}

Status Connection::harden() {
  int on = 0;
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
  if (rc != SQLITE_OK) return corvanti::err(error_of(db_, rc));
  return exec("PRAGMA trusted_schema=OFF;");
}

void Connection::finalize_cached() {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
  cache_.clear();
  if (recent_) {
    for (RecentSlot& slot : recent_->slots) sqlite3_finalize(slot.stmt);
    recent_.reset();
  }
  for (sqlite3_stmt*& stmt : control_) sqlite3_finalize(std::exchange(stmt, nullptr));
}

Status Connection::run_control(Control which) {
  static constexpr std::string_view kText[] = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "COMMIT",
                                               "ROLLBACK"};
  const std::string_view sql = kText[static_cast<std::size_t>(which)];
  // BEGIN IMMEDIATE and EXCLUSIVE name the databases to lock when they are prepared: with another
  // database attached they are sent as text, as each time before.
  const bool per_database = which == Control::BeginImmediate || which == Control::BeginExclusive;
  if (!db_ || (per_database && has_attached())) return exec(sql);
  sqlite3_stmt*& stmt = control_[static_cast<std::size_t>(which)];
  if (!stmt) {
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(std::exchange(stmt, nullptr));
      return corvanti::err(error_of(db_, rc));
    }
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return corvanti::ok_unit;
  }
  Error e = error_of(db_, rc);
  sqlite3_reset(stmt);
  return corvanti::err(std::move(e));
}

Status Connection::close() {
  if (!db_) return corvanti::ok_unit;
  finalize_cached();
  sqlite3* db = std::exchange(db_, nullptr);
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return corvanti::ok_unit;
  Error e = error_of(db, rc);
  // Statements still open elsewhere: the handle is freed once they are finalised.
  sqlite3_close_v2(db);
  return corvanti::err(std::move(e));
}

Error Connection::last_error() const { return error_of(db_, db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE); }

// ---- Statement ----------------------------------------------------------------------------------

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      generation_(other.generation_),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
    generation_ = other.generation_;
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

void Statement::release() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (owner_ && slot_) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    owner_->give_back(std::exchange(slot_, nullptr), generation_, stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  owner_ = nullptr;
}

bool Statement::bind_ok(int rc) {
  if (rc == SQLITE_OK) return true;
  if (!bind_error_) bind_error_ = error_of(sqlite3_db_handle(stmt_), rc);
  return false;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (!bind_error_) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's text need not outlive the statement.
    bind_ok(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view text) {
  if (!bind_error_) bind_ok(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (!bind_error_) bind_ok(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (!bind_error_) bind_ok(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (!bind_error_) bind_ok(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  if (!bind_error_) bind_ok(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return corvanti::err(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return corvanti::err(std::move(e));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return corvanti::err(std::move(row).error());
    if (!*row) return corvanti::ok_unit;
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Error Statement::column_error(int column, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, column);
  Error e;
  e.code = SQLITE_MISMATCH;
  e.message = std::string(what) + " at index: " + std::to_string(column) + ", name: " + (name ? name : "");
  return e;
}

Result<std::string> Statement::text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return corvanti::err(column_error(column, "Invalid column type " + std::string(storage_class_name(type))));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!valid_utf8(out)) return corvanti::err(column_error(column, "Invalid UTF-8 text"));
  return out;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return corvanti::err(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

Result<std::int64_t> Statement::int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return corvanti::err(column_error(column, "Invalid column type " + std::string(storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT) {
    return corvanti::err(column_error(column, "Invalid column type " + std::string(storage_class_name(type))));
  }
  return sqlite3_column_double(stmt_, column);
}

Result<std::string> Statement::blob(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) {
    return corvanti::err(column_error(column, "Invalid column type " + std::string(storage_class_name(type))));
  }
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- Transaction --------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  using Control = Connection::Control;
  const Control which = kind == Kind::Immediate   ? Control::BeginImmediate
                        : kind == Kind::Exclusive ? Control::BeginExclusive
                                                  : Control::BeginDeferred;
  if (auto begun = conn.run_control(which); !begun) return corvanti::err(std::move(begun).error());
  return Transaction(&conn);
}

Status Transaction::commit() {
  if (!conn_) return corvanti::ok_unit;
  auto committed = conn_->run_control(Connection::Control::Commit);
  if (committed) conn_ = nullptr;
  return committed;
}

void Transaction::rollback() noexcept {
  if (!conn_) return;
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn->is_open() || conn->autocommit()) return;
  (void)conn->run_control(Connection::Control::Rollback);
}

// ---- Pool ---------------------------------------------------------------------------------------

namespace detail {

struct PoolShared {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    Connection conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  PoolSettings settings;
  ConnectionFactory factory;

  std::mutex mutex;
  std::condition_variable available;  // a connection became idle, or the pool stops
  std::condition_variable work;       // the maintenance thread has something to do
  std::vector<Idle> idle;
  std::size_t total = 0;    // open connections, idle or checked out
  std::size_t waiting = 0;  // callers waiting in get
  std::optional<std::string> last_error;
  bool stopping = false;

  std::size_t target() const { return std::min(settings.min_idle.value_or(settings.max_size), settings.max_size); }
  bool wants_connection() const {
    return total < settings.max_size && (idle.size() < target() || waiting > idle.size());
  }
  bool expired(const Idle& c, Clock::time_point now) const {
    if (settings.max_lifetime && now - c.created >= *settings.max_lifetime) return true;
    if (settings.idle_timeout && now - c.idle_since >= *settings.idle_timeout) return true;
    return false;
  }
  std::string timeout_text() const {
    std::string text = "timed out waiting for connection";
    if (last_error) text += ": " + *last_error;
    return text;
  }
};

}  // namespace detail

namespace {

void maintain(std::shared_ptr<detail::PoolShared> shared) {
  using Clock = detail::PoolShared::Clock;
  auto& s = *shared;
  std::unique_lock lock(s.mutex);
  auto next_reap = Clock::now() + s.settings.reaper_rate;
  auto retry_at = Clock::time_point::min();
  std::chrono::milliseconds backoff(200);
  while (!s.stopping) {
    auto now = Clock::now();
    if (now >= next_reap) {
      next_reap = now + s.settings.reaper_rate;
      std::vector<Connection> closing;
      auto keep = std::partition(s.idle.begin(), s.idle.end(),
                                 [&](const detail::PoolShared::Idle& c) { return !s.expired(c, now); });
      for (auto it = keep; it != s.idle.end(); ++it) closing.push_back(std::move(it->conn));
      s.total -= static_cast<std::size_t>(s.idle.end() - keep);
      s.idle.erase(keep, s.idle.end());
      lock.unlock();
      closing.clear();
      lock.lock();
      continue;
    }
    if (s.wants_connection() && now >= retry_at) {
      // One connection at a time: opening several at once on a fresh file makes them contend for
      // the switch to write-ahead logging.
      lock.unlock();
      auto opened = s.factory();
      lock.lock();
      now = Clock::now();
      if (opened) {
        s.idle.push_back({std::move(opened).value(), now, now});
        ++s.total;
        s.last_error.reset();
        backoff = std::chrono::milliseconds(200);
        s.available.notify_one();
      } else {
        s.last_error = opened.error().message;
        retry_at = now + backoff;
        backoff = std::min(backoff * 2, std::max(s.settings.connection_timeout, std::chrono::milliseconds(200)));
      }
      continue;
    }
    auto until = next_reap;
    if (s.wants_connection()) until = std::min(until, retry_at);
    s.work.wait_until(lock, until);
  }
  std::vector<detail::PoolShared::Idle> closing = std::move(s.idle);
  s.idle.clear();
  s.total -= closing.size();
  lock.unlock();
}

}  // namespace

Pool::Pool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {
  maintenance_ = std::thread(maintain, shared_);
}

Pool::~Pool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  shared_->available.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
}

corvanti::Result<std::unique_ptr<Pool>, std::string> Pool::build(PoolSettings settings, ConnectionFactory factory) {
  auto shared = std::make_shared<detail::PoolShared>();
  shared->settings = settings;
  shared->factory = std::move(factory);
  std::unique_ptr<Pool> pool(new Pool(shared));
  std::unique_lock lock(shared->mutex);
  const auto deadline = std::chrono::steady_clock::now() + settings.connection_timeout;
  const bool ready = shared->available.wait_until(lock, deadline, [&] { return shared->total >= shared->target(); });
  if (!ready) {
    std::string text = shared->timeout_text();
    lock.unlock();
    return corvanti::err(std::move(text));
  }
  lock.unlock();
  return pool;
}

corvanti::Result<PooledConnection, std::string> Pool::get() { return get_timeout(shared_->settings.connection_timeout); }

corvanti::Result<PooledConnection, std::string> Pool::get_timeout(std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(s.mutex);
  ++s.waiting;
  struct Waiting {
    detail::PoolShared& s;
    ~Waiting() { --s.waiting; }
  } waiting{s};
  for (;;) {
    if (s.stopping) return corvanti::err(std::string("connection pool is shut down"));
    if (!s.idle.empty()) {
      detail::PoolShared::Idle c = std::move(s.idle.back());
      s.idle.pop_back();
      // The test on check-out: the handle is open. That is all a statement sent to it could tell
      // (SQLite answers an empty batch from the handle alone, without reaching the file), and a
      // connection left in a transaction or with a database attached never comes back idle.
      if (s.settings.test_on_check_out && !c.conn.is_open()) {
        --s.total;
        s.work.notify_one();
        continue;
      }
      // Someone else may want a connection opened meanwhile.
      if (s.wants_connection()) s.work.notify_one();
      return PooledConnection(shared_, std::move(c.conn), c.created);
    }
    if (s.wants_connection()) s.work.notify_one();
    if (s.available.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty()) {
      return corvanti::err(s.timeout_text());
    }
  }
}

Pool::State Pool::state() const {
  std::lock_guard lock(shared_->mutex);
  return State{shared_->total, shared_->idle.size(), shared_->waiting};
}

void PooledConnection::discard() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    --shared_->total;
  }
  shared_->work.notify_one();
  shared_.reset();
  conn_ = Connection();
}

void PooledConnection::give_back() noexcept {
  if (!shared_) return;
  auto shared = std::move(shared_);
  shared_.reset();
  const auto now = std::chrono::steady_clock::now();
  // A connection left inside a transaction or with another database attached would carry that state
  // into its next use: it is closed.
  bool reusable = conn_.is_open() && conn_.autocommit() && !conn_.has_attached();
  if (shared->settings.max_lifetime && now - created_ >= *shared->settings.max_lifetime) reusable = false;
  std::unique_lock lock(shared->mutex);
  if (reusable && !shared->stopping) {
    shared->idle.push_back({std::move(conn_), created_, now});
    lock.unlock();
    shared->available.notify_one();
    return;
  }
  --shared->total;
  lock.unlock();
  shared->work.notify_one();
  conn_ = Connection();
}

std::string file_uri(std::string_view path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

}  // namespace sqlite
