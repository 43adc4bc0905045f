#pragma once
// The retrieval database `rag.db`: its place, its schema, the connection pool through which every
// operation of rag_store (and the memory-item and code-graph stores, whose tables live in the same
// file) reaches it, and the write lock of its writers.
//
// A RagPool is opened on its first check-out, once: it then holds either the ready pool of six
// connections or the text of the failure, which every later check-out reports ("RAG DB unavailable:
// {}") without a new attempt. Start-up makes the process's one at database_path(); tests make their
// own over a temporary folder.
//
// Lock order: the pool's write lock, then a pooled connection, then the SQLite transaction. The write
// lock is a plain mutex held on a blocking-pool thread for the writer's whole length, from before its
// argument checks until its connection is back in the pool; it is never taken on an I/O thread. A
// writer never holds two pooled connections at once.
//
// Every function here blocks: run it through runtime::run_blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace rag_store {

// The failure of an operation: one message (rag_store's own texts, SQLite's, or the pool's).
template <class T>
using Outcome = corvanti::Result<T, std::string>;
using Done = corvanti::Status<std::string>;

inline corvanti::Err<std::string> fail(const sqlite::Error& e) { return corvanti::err(e.message); }
inline corvanti::Err<std::string> fail(std::string_view message) { return corvanti::err(std::string(message)); }

// The base folder (HOME, else USERPROFILE, each when set and valid UTF-8, an empty value included;
// else ".") joined with ".corvanti" and "rag.db".
std::filesystem::path database_path();

struct RagOptions {
  std::filesystem::path path = database_path();
  sqlite::PoolSettings pool = default_pool_settings();
  // Called by the writers that read before they write, between their first read and their first
  // write; tests race other writers against them there.
  std::function<void()> after_first_read;

  // Six connections, all opened at once and kept open, 30-second waits, 1800 seconds of life, 600 idle,
  // housekeeping every 30 seconds, a test at check-out.
  static sqlite::PoolSettings default_pool_settings();
};

class RagPool {
 public:
  explicit RagPool(RagOptions options = {});
  ~RagPool();
  RagPool(const RagPool&) = delete;
  RagPool& operator=(const RagPool&) = delete;

  const RagOptions& options() const { return options_; }

  // A pooled connection (opening the database on the first call): "RAG DB unavailable: {}" with the
  // stored opening failure, or the text of pool_get_failed.
  Outcome<sqlite::PooledConnection> checkout();

  // The write lock of this database (RAG_WRITE_LOCK).
  std::mutex& write_lock() { return write_lock_; }

  // Runs the hook of the options, if any.
  void after_first_read() const {
    if (options_.after_first_read) options_.after_first_read();
  }

 private:
  RagOptions options_;
  std::once_flag opened_;
  std::unique_ptr<sqlite::Pool> pool_;
  std::string open_failure_;
  std::mutex write_lock_;
};

// Opens the pool: the folder, six configured connections, then the schema and trigger batches on one
// of them. Failures: "Failed to create RAG SQLite pool: {}", "Failed to open rag.db: {}", "Failed to
// init RAG schema: {}".
Outcome<std::unique_ptr<sqlite::Pool>> open_pool(const RagOptions& options);

// The batch every new connection runs: WAL, busy_timeout 30000, synchronous NORMAL.
sqlite::Status configure_connection(sqlite::Connection& conn);

// "RAG DB pool get failed: {}" with the pool's text.
std::string pool_get_failed(std::string_view pool_error);

// The two statement batches of the schema (also run on every backup file), in this order.
extern const char* const kSchemaBatch;
extern const char* const kTriggerBatch;

// The current time of the system clock in whole seconds since the Unix epoch (0 before it).
std::int64_t now_seconds();

// The text without Unicode white space at either end (ASCII white space for a text that is not valid
// UTF-8).
std::string_view trim_text(std::string_view s);

}  // namespace rag_store
