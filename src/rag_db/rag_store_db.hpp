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
// Write generation: a counter of the handle, raised each time the write lock is released (so after the
// writer's commit or rollback: its transaction and its connection end inside the lock's scope) and by
// the two writers that run without the lock (rename_path and restore_workspace) once their
// transaction has ended. It only changes after a write of this handle, so it validates what was read
// before it changed; the per-workspace counts of index_stats are kept that way (WorkspaceCounts).
// Writes by another process or connection on the same file are not seen by it until a reader calls
// notice_other_writes, which raises it when rag.db has changed since its last look.
//
// Every function here blocks: run it through runtime::run_blocking.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace rag_store {

// The failure of an operation: one message (rag_store's own texts, SQLite's, or the pool's); see Error
// for the operations whose failures carry a kind.
template <class T>
using Outcome = corvanti::Result<T, std::string>;
using Done = corvanti::Status<std::string>;

inline corvanti::Err<std::string> fail(const sqlite::Error& e) { return corvanti::err(e.message); }
inline corvanti::Err<std::string> fail(std::string_view message) { return corvanti::err(std::string(message)); }

// What a caller can tell of a failure without reading its message. An operation whose callers act on
// a kind returns an Error instead of a plain message, and says which kinds it gives.
enum class ErrorKind {
  Other,
  // The index must be rebuilt: the workspace's stored embedding identity refuses the call (the
  // message begins with "REINDEX_REQUIRED"), or a failure's text names that marker.
  ReindexRequired,
};

inline constexpr std::string_view kReindexRequiredMarker = "REINDEX_REQUIRED";

// A failure with its kind. Made from a plain message (SQLite's own text, a step's failure, a worker's
// exception) it is of kind ReindexRequired when the text names "REINDEX_REQUIRED" anywhere, else Other:
// this is the one place where a text decides a kind, so that the plain failures of the steps such an
// operation calls pass through it as they are. The message is the same text either way.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error(std::string text = {})  // NOLINT(google-explicit-constructor)
      : message(std::move(text)),
        kind(message.find(kReindexRequiredMarker) != std::string::npos ? ErrorKind::ReindexRequired : ErrorKind::Other) {}
  Error(std::string text, ErrorKind k) : message(std::move(text)), kind(k) {}
  friend bool operator==(const Error&, const Error&) = default;
};
template <class T>
using KindedOutcome = corvanti::Result<T, Error>;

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

// The chunk and path counts of workspaces, each tagged with the write generation read before the query
// that produced it; an entry is good only while the generation is still its tag.
//
// Why a hit is never stale: a writer ends its transaction (commit or rollback) before it raises the
// generation from G to G+1. A reader that loaded G before that raise may have run its query before or
// after the commit, so its result may be old; it is tagged G, and from the raise on the current value
// is G+1, so it is never served. A reader that loaded G+1 (or later) did so after the raise, hence
// after the commit (release store, acquire load), and its read transaction only begins at its query,
// after that load: it sees the committed rows. A write still running when a reader loads the
// generation ends with a raise of its own, which again outdates the reader's tag. A result tagged
// with an older generation never replaces one tagged with a newer.
//
// A commit that no writer of this pool made (another process, a connection of its own on the file)
// raises nothing itself: every reader calls RagPool::notice_other_writes before it loads the generation,
// and the first of those calls that begins after such a commit finds the data version changed and
// raises the generation. A result whose query began before the commit was tagged before that raise, so
// no look-up made after the commit serves it.
//
// At most kMaxWorkspaces entries; one more workspace drops them all first. Thread-safe: a plain mutex
// held for a map look-up or store, never across a query.
class WorkspaceCounts {
 public:
  static constexpr std::size_t kMaxWorkspaces = 64;

  struct Counts {
    std::int64_t chunk_count = 0;
    std::int64_t path_count = 0;
  };

  // The counts of the workspace when they were stored with this generation as their tag.
  std::optional<Counts> find(std::string_view workspace_id, std::uint64_t generation) const;
  // Keeps the counts of a query made after `generation` was loaded.
  void keep(std::string_view workspace_id, std::uint64_t generation, Counts counts);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t generation = 0;
    Counts counts;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

class RagPool {
 public:
  // The write lock: a mutex whose release raises the write generation. Meets Lockable, so
  // std::lock_guard and std::unique_lock take it as they take a mutex.
  class WriteLock {
   public:
    explicit WriteLock(std::atomic<std::uint64_t>& generation) : generation_(generation) {}
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    // The holder's transaction has ended by now; raised before the next writer can start.
    void unlock() {
      generation_.fetch_add(1, std::memory_order_release);
      mutex_.unlock();
    }

   private:
    std::mutex mutex_;
    std::atomic<std::uint64_t>& generation_;
  };

  explicit RagPool(RagOptions options = {});
  ~RagPool();
  RagPool(const RagPool&) = delete;
  RagPool& operator=(const RagPool&) = delete;

  const RagOptions& options() const { return options_; }

  // A pooled connection (opening the database on the first call): "RAG DB unavailable: {}" with the
  // stored opening failure, or the text of pool_get_failed.
  Outcome<sqlite::PooledConnection> checkout();

  // The write lock of this database.
  WriteLock& write_lock() { return write_lock_; }

  // The write generation (see the top of this file); load it before the read it is to validate.
  std::uint64_t write_generation() const { return write_generation_.load(std::memory_order_acquire); }
  // For a writer that runs without the write lock: called once its transaction has ended.
  void note_write() { write_generation_.fetch_add(1, std::memory_order_release); }
  // Raises the write generation when a commit to rag.db may have ended since the last call: also
  // those of other processes and of connections outside this pool, which the write lock never sees.
  // Call it before loading the generation that is to validate a read. (The pool keeps one more
  // connection for this, which only ever reads "PRAGMA data_version": its value changes after every
  // commit of any other connection to the file, this pool's and other processes' alike. When the file
  // cannot be opened or read, or on the first look through a connection, the generation is raised.)
  void notice_other_writes();

  // The cached per-workspace counts of index_stats.
  WorkspaceCounts& workspace_counts() { return workspace_counts_; }

  // Runs the hook of the options, if any.
  void after_first_read() const {
    if (options_.after_first_read) options_.after_first_read();
  }

 private:
  RagOptions options_;
  std::once_flag opened_;
  std::unique_ptr<sqlite::Pool> pool_;
  std::string open_failure_;
  std::atomic<std::uint64_t> write_generation_{0};
  WriteLock write_lock_{write_generation_};
  WorkspaceCounts workspace_counts_;
  // notice_other_writes: its connection (closed until the file exists) and the data version it last
  // read, under a plain mutex held for that one statement.
  std::mutex watch_mutex_;
  sqlite::Connection watch_;
  std::optional<std::int64_t> watched_version_;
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

}  // namespace rag_store
