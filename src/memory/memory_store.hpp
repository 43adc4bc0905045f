#pragma once
// Workspace memory: short keyed notes that the editor's assistant keeps per scope (the routes always
// use the workspace id as the scope), in the table memory_items of rag.db.
//
// A MemoryStore works on the pool it is given; it keeps nothing in memory. Writers take, in this
// order, the database's write lock, a pooled connection and a transaction, and release them in
// reverse, so a write changes everything it was given or nothing: any failure, a failed COMMIT
// included, rolls the transaction back. Every write ends by pruning the scope inside the same
// transaction: items last used more than 180 days ago with a use count of at most 3 go, then all but
// the 200 most used (ties: most recently used). The list takes neither the lock nor a transaction.
//
// Every call blocks (the lock, the pool's wait, the database's busy wait): run it through
// runtime::run_blocking, never on an I/O thread. Failures are message texts, the database's own
// among them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "rag_db/rag_store_db.hpp"
#include "wire_types/memory.hpp"

namespace memory_store {

using wire_types::MemoryCandidate;
using wire_types::MemoryItem;

template <class T>
using Outcome = corvanti::Result<T, std::string>;
using Done = corvanti::Status<std::string>;

inline constexpr std::size_t kMaxScopeBytes = 256;
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxKeyBytes = 10000;
inline constexpr std::size_t kMaxValueBytes = 10000;
inline constexpr std::size_t kMaxConversationIdBytes = 256;
inline constexpr std::size_t kMaxCandidates = 200;
inline constexpr std::size_t kMaxImportItems = 200;
inline constexpr std::size_t kMaxItemsPerScope = 200;
// An item unused for longer than this (milliseconds; 180 days) with at most kStaleMaxUseCount uses
// is pruned.
inline constexpr std::int64_t kStaleAfterMs = 15552000000;
inline constexpr std::int64_t kStaleMaxUseCount = 3;
inline constexpr std::string_view kGlobalScope = "global";

// The kinds of memory, compared byte for byte (no trimming, no case folding).
inline constexpr std::string_view kMemoryKinds[] = {
    "fact",       "feedback",       "decision",         "bug-found",          "preference",
    "recurring-task", "lesson-learned", "context-reminder", "project-convention"};

bool is_memory_kind(std::string_view kind);

// The stored scope: trimmed of Unicode white space, "global" when nothing remains; the trimmed text
// must pass the text-field rule (scope, 256).
Outcome<std::string> normalize_scope(std::string_view scope);

// The checks shared by upsert and import, first failure wins: "unknown memory kind: {}", then the
// key (10000 bytes), then the value (10000 bytes), each with "{} exceeds maximum length of {} bytes"
// (length first) or "{} contains NUL bytes".
Done validate_candidate(std::string_view kind, std::string_view key, std::string_view value);

// Deletes the stale items of the scope, then every item after the first 200 by use count and last
// use, both descending. Runs on the caller's connection inside the caller's transaction.
Done prune_scope(sqlite::Connection& conn, std::string_view scope, std::int64_t now_ms);

// The system clock in milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

class MemoryStore {
 public:
  explicit MemoryStore(rag_store::RagPool& db) : db_(db) {}
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // The items of the scope, most recently used first.
  Outcome<std::vector<MemoryItem>> list_items(std::string_view scope);

  // Stores each candidate in order: a key the scope holds is refreshed (kind, value, last use = now,
  // use count + 1, the conversation id when one is given); a new key becomes an item with the id
  // "mem_{now}_{8 hex digits}". Returns the number of candidates processed. At most 200.
  Outcome<std::size_t> upsert_candidates(std::string_view scope, const std::vector<MemoryCandidate>& candidates);

  // Writes complete items; an item whose key the scope holds replaces that row, its id included.
  // Returns the number of items written (pruned ones included). At most 200.
  Outcome<std::size_t> import_items(std::string_view scope, const std::vector<MemoryItem>& items);

  // Deletes every item of the scope in one statement; the number deleted.
  Outcome<std::size_t> reset_scope(std::string_view scope);

 private:
  rag_store::RagPool& db_;
};

}  // namespace memory_store
