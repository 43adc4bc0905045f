/*
 * Builds the schema texts of the history database, the UTC time-stamps and ids the store writes,
 * and the connection pool that is opened lazily. checkout_connection makes the single opening
 * attempt through open_db while holding HistoryPool's open_mutex_, then keeps either the pool or
 * the failure text. It hands out pooled connections whose settings init_connection applied when
 * the pool created them. retry_after provides db_retry's busy loop with its growing sleeps, and
 * vacuum_throttled guards last_vacuum_ with its own mutex, so compaction runs at most once per 300
 * seconds for each HistoryPool.
 */
#include "history/database.hpp"

#include <thread>

#include "common/logging.hpp"
#include "common/sqlite_backup.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "common/env.hpp"

namespace history {

namespace fs = std::filesystem;

namespace {

// The tables after `conversations`, the same in the database and in backup files.
constexpr std::string_view kOtherTables = R"(
CREATE INDEX IF NOT EXISTS idx_conv_project ON conversations(project_path);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conv_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_msg_conv ON messages(conv_id);
CREATE TABLE IF NOT EXISTS active_conversations (
    project_path TEXT PRIMARY KEY,
    conv_id TEXT NOT NULL
);)";

// Every CREATE uses IF NOT EXISTS, so running the batch on an existing database changes nothing.
// With archived true, the column is declared in the table itself, which is the backup file's form;
// the live database gets the column through kArchivedUpgrade instead.
std::string conversations_table(bool archived) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS conversations (\n"
      "    id TEXT PRIMARY KEY,\n"
      "    project_path TEXT NOT NULL,\n"
      "    title TEXT NOT NULL DEFAULT 'New conversation',\n"
      "    created TEXT NOT NULL,\n"
      "    updated TEXT NOT NULL";
  if (archived) sql += ",\n    archived INTEGER NOT NULL DEFAULT 0";
  return sql + "\n);" + std::string(kOtherTables);
}

}  // namespace

const std::string kSchemaBatch = conversations_table(false);
const std::string kBackupSchemaBatch = conversations_table(true);
const char* const kArchivedUpgrade = "ALTER TABLE conversations ADD COLUMN archived INTEGER NOT NULL DEFAULT 0";

namespace {

// A function-local static, so the logger is fetched once, on first use, even when several threads
// call this at the same time.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("history");
  return logger;
}

// Days since 1970-01-01 -> civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Years are counted from March, so the leap day is the last day of a year: mp 0..9 maps to
  // March..December and mp 10..11 to January..February, which belong to the next year. era is
  // floored for a negative z. Example for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy
  // 306, mp 10, giving day 1, month 1 and year 1969 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Writes exactly `width` digits, padded with zeros on the left and dropping any higher digits.
// Callers therefore keep values in range (a year of 1 to 9999 for width 4) and width at most 20,
// the size of buf.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanos) {
  // A floored split: seconds = -1 first gives days 0 and rest -1, which is corrected to days -1
  // and rest 86399, that is 1969-12-31T23:59:59.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < 1 || year > 9999 || nanos >= 1000000000u) return std::nullopt;
  std::string out;
  out.reserve(35);
  append_digits(out, static_cast<std::uint64_t>(year), 4);
  out += '-';
  append_digits(out, month, 2);
  out += '-';
  append_digits(out, day, 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(rest / 3600), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(rest % 60), 2);
  // The fraction uses the shortest exact width: 500000000 ns writes .500, 1000 ns writes .000001
  // and 1500 ns writes .000001500.
  if (nanos != 0) {
    out += '.';
    if (nanos % 1000000 == 0) {
      append_digits(out, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      append_digits(out, nanos / 1000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

std::string timestamp_of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // The same floored split as in format_timestamp, so -1 ns becomes second -1 with fraction
  // 999999999 rather than a negative fraction.
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // The system clock always lies within the years this form can write.
  return format_timestamp(secs, static_cast<std::uint32_t>(frac)).value_or(std::string());
}

std::string now_timestamp() { return timestamp_of(std::chrono::system_clock::now()); }

std::string new_conversation_id() { return "conv-" + uuid::simple(uuid::random_v4()); }

fs::path database_path() {
  // HOME is checked before USERPROFILE, and an empty value is taken as it is. An empty home turns
  // the result into the relative path .corvanti/corvanti.db.
  std::string home = ".";
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env::get_utf8(name);
    if (value.is_text()) {
      home = value.bytes;
      break;
    }
  }
  return fs::path(home) / ".corvanti" / "corvanti.db";
}

// ---- the pool -----------------------------------------------------------------------------------

sqlite::Status init_connection(sqlite::Connection& conn, std::chrono::milliseconds busy_wait) {
  auto ready = conn.exec(
      "PRAGMA journal_mode = WAL;"
      "PRAGMA busy_timeout = " + std::to_string(busy_wait.count()) + ";"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA journal_size_limit = " + std::to_string(sqlite_backup::kJournalSizeLimit) + ";");
  // The same time, waited out with short polls: concurrent appends then wait about as long as the
  // writers ahead of them take.
  if (ready) conn.set_busy_wait(busy_wait);
  return ready;
}

Outcome<std::unique_ptr<sqlite::Pool>> open_db(const HistoryOptions& options) {
  std::error_code ec;
  // The directory error is ignored here; a missing folder shows up later, when the database file
  // cannot be opened.
  if (options.path.has_parent_path()) fs::create_directories(options.path.parent_path(), ec);

  const std::string path = options.path.string();
  auto factory = [path, busy_wait = options.busy_wait]() -> sqlite::Result<sqlite::Connection> {
    auto conn = sqlite::Connection::open(path, sqlite::OpenOptions{});
    if (!conn) return conn;
    if (auto ready = init_connection(*conn, busy_wait); !ready) return corvanti::err(std::move(ready).error());
    return conn;
  };
  auto built = sqlite::Pool::build(options.pool, std::move(factory));
  if (!built) return corvanti::err("Failed to create SQLite connection pool: " + built.error());
  std::unique_ptr<sqlite::Pool> pool = std::move(built).value();

  std::string failure;
  {
    auto conn = pool->get();
    if (!conn) return corvanti::err("Failed to open corvanti.db: " + conn.error());
    if (auto created = conn->get().exec(kSchemaBatch); !created) {
      failure = "Failed to create tables: " + created.error().message;
    } else {
      // Fails harmlessly on every database that already has the column.
      (void)conn->get().exec(kArchivedUpgrade);
    }
  }  // the connection goes back to the pool here
  if (!failure.empty()) {
    pool.reset();
    return corvanti::err(std::move(failure));
  }
  return pool;
}

HistoryPool::HistoryPool(HistoryOptions options) : options_(std::move(options)) {}
HistoryPool::~HistoryPool() = default;

Outcome<sqlite::PooledConnection> checkout_connection(HistoryPool& db) {
  // The pool pointer is read under the lock, but get() runs after the lock is released, so a
  // caller waiting for a free connection does not hold up the others. pool_ is set only here and
  // only once, so the pointer stays valid for as long as the HistoryPool lives.
  sqlite::Pool* pool = nullptr;
  {
    // Concurrent first callers wait here for the one opening attempt and share its result.
    std::lock_guard lock(db.open_mutex_);
    if (!db.open_attempted_) {
      db.open_attempted_ = true;
      auto opened = open_db(db.options_);
      if (opened) {
        db.pool_ = std::move(opened).value();
      } else {
        db.open_failure_ = std::move(opened).error();
      }
    }
    if (!db.pool_) return corvanti::err(db.open_failure_);
    pool = db.pool_.get();
  }
  auto conn = pool->get();
  if (!conn) return corvanti::err("Failed to get SQLite connection from pool: " + conn.error());
  return conn;
}

namespace detail {

bool retry_after(int attempt, std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  const bool busy = lower.find("database is locked") != std::string::npos || lower.find("sqlite_busy") != std::string::npos;
  if (!busy || attempt >= 3) return false;
  const int delay_ms = 50 << (attempt - 1);
  log()->warn("[history] SQLITE_BUSY on attempt {} - retrying in {}ms", attempt, delay_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return true;
}

}  // namespace detail

bool vacuum_throttled(HistoryPool& db, sqlite::Connection& conn) {
  std::lock_guard lock(db.vacuum_mutex_);
  const auto now = db.options_.monotonic_now();
  // duration_cast truncates, so 299.9 seconds counts as 299 and VACUUM is still skipped. The stamp
  // is set even when VACUUM fails, so a failing VACUUM is not tried again for 300 seconds. Holding
  // the mutex through VACUUM makes concurrent callers wait and then see the new stamp.
  if (db.last_vacuum_ && std::chrono::duration_cast<std::chrono::seconds>(now - *db.last_vacuum_).count() < 300) {
    return false;
  }
  (void)conn.exec("VACUUM");
  db.last_vacuum_ = now;
  return true;
}

}  // namespace history
