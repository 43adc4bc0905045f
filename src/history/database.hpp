#pragma once
// The history database: one SQLite file, `~/.corvanti/corvanti.db`, holding every conversation of
// every project (a project is known only by its path text, exactly as the editor sends it).
//
// This module fixes the file's place, its schema and upgrade, the connection pool (HistoryPool) with
// the settings of every connection, the check-out every store operation begins with, the retry of a
// unit on a locked database, the throttled compaction, the forms of time-stamps and conversation ids,
// and the two row types the store hands to the routes.
//
// Every function here blocks (SQLite, the file system, retry sleeps): call it through
// runtime::run_blocking, never on an I/O thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "wire_types/json/record.hpp"

namespace history {

// The failure of a store operation: one text, which the routes put into their error replies.
template <class T>
using Outcome = corvanti::Result<T, std::string>;
using Done = corvanti::Status<std::string>;

inline corvanti::Err<std::string> fail(const sqlite::Error& e) { return corvanti::err(e.message); }

inline constexpr std::string_view kDefaultTitle = "New conversation";

// ---- row types ----------------------------------------------------------------------------------

// A row of `conversations` without project_path and archived.
struct ConversationSummary {
  std::string id;
  std::string title;
  std::string created;
  std::string updated;
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

inline constexpr auto wire_record(wire_types::For<ConversationSummary>) {
  using namespace wire_types::decl;
  using R = ConversationSummary;
  return record<R>("ConversationSummary", required("id", &R::id), required("title", &R::title),
                   required("created", &R::created), required("updated", &R::updated));
}

// A row of `messages` without id and conv_id (not the two-member message of the chat routes).
struct ChatMessage {
  std::string role;
  std::string content;
  std::string timestamp;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

inline constexpr auto wire_record(wire_types::For<ChatMessage>) {
  using namespace wire_types::decl;
  using R = ChatMessage;
  return record<R>("ChatMessage", required("role", &R::role), required("content", &R::content),
                   required("timestamp", &R::timestamp));
}

// ---- time-stamps and ids ------------------------------------------------------------------------

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, a fraction only when it is not zero with the fewest of 3, 6 or
// 9 digits that hold it exactly, then "+00:00". Nothing for a time outside the years 1 to 9999.
std::optional<std::string> format_timestamp(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds);
std::string timestamp_of(std::chrono::system_clock::time_point t);
// The current time of the system clock in that form.
std::string now_timestamp();

// "conv-" followed by the 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_conversation_id();

// ---- the database -------------------------------------------------------------------------------

// The home folder (HOME, else USERPROFILE, each when set and valid UTF-8, even empty; else ".") joined
// with ".corvanti" and "corvanti.db".
std::filesystem::path database_path();

// The busy wait of every connection of the history database.
inline constexpr std::chrono::milliseconds kBusyWait{5000};

struct HistoryOptions {
  std::filesystem::path path = database_path();
  // 8 connections, all opened at once and kept open, 30-second waits, 30 minutes of life, 10 idle.
  sqlite::PoolSettings pool = default_pool_settings();
  // How long a statement waits for a database that another connection has locked before it fails
  // with "database is locked" (kBusyWait; tests that lock the database shorten it).
  std::chrono::milliseconds busy_wait = kBusyWait;
  // The monotonic clock of the compaction throttle.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };

  static sqlite::PoolSettings default_pool_settings() {
    sqlite::PoolSettings s;
    s.max_size = 8;
    s.connection_timeout = std::chrono::seconds(30);
    s.max_lifetime = std::chrono::seconds(1800);
    s.idle_timeout = std::chrono::seconds(600);
    s.test_on_check_out = true;
    return s;
  }
};

// The history database of a process: not opened until its first check-out, then either the open pool
// or the failure text of that one attempt, which is never retried. Start-up makes the process's one at
// database_path(); tests make their own over a temporary folder.
class HistoryPool {
 public:
  explicit HistoryPool(HistoryOptions options = {});
  ~HistoryPool();
  HistoryPool(const HistoryPool&) = delete;
  HistoryPool& operator=(const HistoryPool&) = delete;

  const HistoryOptions& options() const { return options_; }

 private:
  friend Outcome<sqlite::PooledConnection> checkout_connection(HistoryPool& db);
  friend bool vacuum_throttled(HistoryPool& db, sqlite::Connection& conn);

  HistoryOptions options_;
  std::mutex open_mutex_;
  bool open_attempted_ = false;
  std::unique_ptr<sqlite::Pool> pool_;
  std::string open_failure_;

  std::mutex vacuum_mutex_;  // held while VACUUM runs
  std::optional<std::chrono::steady_clock::time_point> last_vacuum_;
};

// Opens the pool: the folder, 8 initialised connections, the schema and the upgrade. The failure texts
// "Failed to create SQLite connection pool: {}", "Failed to open corvanti.db: {}" and
// "Failed to create tables: {}".
Outcome<std::unique_ptr<sqlite::Pool>> open_db(const HistoryOptions& options);

// The batch run on every new connection: WAL, busy_timeout `busy_wait` (5000 in the product),
// synchronous NORMAL, foreign keys; that time on a locked database is then waited out with short polls
// (sqlite::Connection::set_busy_wait).
sqlite::Status init_connection(sqlite::Connection& conn, std::chrono::milliseconds busy_wait = kBusyWait);

// A pooled connection (opening the database on the first call): the stored open failure, or
// "Failed to get SQLite connection from pool: {}".
Outcome<sqlite::PooledConnection> checkout_connection(HistoryPool& db);

namespace detail {
// After a failed attempt: false when the failure is not a busy one or this was the last attempt;
// otherwise logs the WARN line, sleeps the delay and returns true.
bool retry_after(int attempt, std::string_view failure);
}  // namespace detail

// Runs `unit` (which checks out its own connection) up to three times while its failure text holds
// "database is locked" or "sqlite_busy" (any letter case), waiting 50 ms after the first attempt and
// 100 ms after the second.
template <class F>
auto db_retry(F&& unit) -> decltype(unit()) {
  for (int attempt = 1;; ++attempt) {
    auto result = unit();
    if (result || !detail::retry_after(attempt, result.error())) return result;
  }
}

// VACUUM on `conn` unless the last attempt of this database was less than 300 seconds ago; true when
// it ran (its own outcome is ignored).
bool vacuum_throttled(HistoryPool& db, sqlite::Connection& conn);

// The schema of the history database (five statements) and of a backup file (the same, with
// `archived` declared in the conversations table).
extern const std::string kSchemaBatch;
extern const std::string kBackupSchemaBatch;
extern const char* const kArchivedUpgrade;

}  // namespace history
