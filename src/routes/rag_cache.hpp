#pragma once
// The state of the retrieval route group: the query-embedding cache, its generation counter, the
// single-flight registry of query embeddings and the two worker permits of the retrieval database.
//
// `RagRouteState` is one object that whoever builds the route group owns (the application keeps one
// for the life of its router; tests build their own, with a clock they control). Nothing here is a
// global.
//
// The cache. Finished query vectors by query key (the SHA-256 of the five texts that decide the
// vector), each living 30 seconds from its insertion, at most 128 entries and 128 MiB of vectors; the
// least recently inserted or hit entry is evicted first. Expired entries are found only by a lookup.
// Its counters (hits, misses, evictions, expired) only grow.
//
// The generation counter is advanced by every invalidation before the cache is emptied; a search reads
// it when it starts an engine call and again, under the cache's lock, as it inserts the result, so a
// vector computed across an invalidation never enters the cache.
//
// Single flight. The first search for a key (the leader) registers a slot and calls the engine; later
// searches for the same key wait on the slot (at most 60 seconds) and then read the cache. The slot's
// completion is latched: a waiter that starts waiting after the leader finished returns at once.
// The leader's `QueryEmbeddingFlightGuard` removes the registration and completes the slot however
// the leader ends (finished, failed, or its request abandoned).
//
// Locks: the cache mutex and the registry mutex are held for short sections that never suspend, and
// never together.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async_semaphore.hpp"

namespace routes::rag {

namespace asio = boost::asio;
using CacheClock = std::chrono::steady_clock;

// The number of blocking retrieval-database steps that run at once across every /rag/ route.
inline constexpr std::size_t RAG_SQLITE_WORKER_PERMITS = 2;

inline constexpr std::uint64_t kQueryCacheMaxEntries = 128;
inline constexpr std::uint64_t kQueryCacheMaxBytes = 134'217'728;  // 128 MiB
inline constexpr std::chrono::seconds kQueryCacheTtl{30};
inline constexpr std::chrono::seconds kFlightWait{60};
// How long an index event stream stays quiet before it writes a keep-alive comment.
inline constexpr std::chrono::seconds kEventsKeepAlive{15};

// ---- the query key ----

// The 64 lower-case hexadecimal digits of the SHA-256 of the five texts, each preceded by its byte
// length as an unsigned 64-bit little-endian integer: the workspace id and the query (both trimmed of
// Unicode white space), the model, the identity text and the endpoint (as given).
std::string query_key(std::string_view workspace_id, std::string_view query, std::string_view model,
                      std::string_view identity_text, std::string_view endpoint);

// ---- the cache ----

struct QueryEmbeddingCacheEntry {
  std::shared_ptr<const std::vector<float>> vector;
  std::uint64_t bytes = 0;    // four per float
  std::uint64_t recency = 0;  // the stamp of its insertion or last hit
  CacheClock::time_point expires_at{};
};

struct QueryEmbeddingCache {
  std::unordered_map<std::string, QueryEmbeddingCacheEntry> entries;  // by query key
  std::uint64_t max_entries = kQueryCacheMaxEntries;
  std::uint64_t max_bytes = kQueryCacheMaxBytes;
  std::uint64_t bytes = 0;    // sum of the entries' bytes
  std::uint64_t recency = 0;  // the last stamp given
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t expired = 0;
  CacheClock::duration ttl = kQueryCacheTtl;
  std::function<CacheClock::time_point()> clock;  // null: the steady clock

  CacheClock::time_point now() const { return clock ? clock() : CacheClock::now(); }
};

// The counters that the index status route reports.
struct QueryCacheCounters {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t evictions = 0;
  std::uint64_t expired = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  friend bool operator==(const QueryCacheCounters&, const QueryCacheCounters&) = default;
};

// The caller holds the cache's lock for both.
// A copy of the key's vector when its entry has not expired (a hit: new recency stamp, hits + 1);
// an expired entry is removed (expired + 1, misses + 1); no entry: misses + 1.
std::optional<std::vector<float>> query_cache_lookup(QueryEmbeddingCache& cache, std::string_view key);
// Inserts the vector under the key (replacing an entry of the key), then evicts the least recent
// entries while more than max_entries or max_bytes are held (evictions + 1 each). A vector larger
// than max_bytes is refused (any entry of the key removed, evictions + 1). Returns whether the bytes
// held are within max_bytes.
bool query_cache_insert(QueryEmbeddingCache& cache, std::string key, std::shared_ptr<const std::vector<float>> vector,
                        std::uint64_t bytes);

// The cache under its lock: hold the value only for the access, and await nothing while holding it.
class LockedQueryCache {
 public:
  LockedQueryCache(std::mutex& mutex, QueryEmbeddingCache& cache) : lock_(mutex), cache_(&cache) {}
  QueryEmbeddingCache* operator->() const { return cache_; }
  QueryEmbeddingCache& operator*() const { return *cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  QueryEmbeddingCache* cache_;
};

// ---- single flight ----

// The completion of one key's engine call. Thread-safe; once completed it stays completed.
class FlightSlot {
 public:
  // Marks the slot completed and wakes every waiter (each on its own executor).
  void complete();
  bool completed() const;
  // The waiters that are waiting right now (diagnostics).
  std::size_t waiting() const;
  // True once the slot is completed (at once when it already is), false when `limit` passed first.
  // A cancellation of the awaiting coroutine ends the wait with operation_aborted.
  asio::awaitable<bool> wait(CacheClock::duration limit);

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::vector<std::function<void()>> wakers_;
  std::size_t waiting_ = 0;
};

struct QueryEmbeddingFlights {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<FlightSlot>> slots;  // by query key
};

class RagRouteState;

// What the leader of a key holds while it computes; dropping it runs release_flight.
class QueryEmbeddingFlightGuard {
 public:
  QueryEmbeddingFlightGuard(RagRouteState& state, std::string key, std::shared_ptr<FlightSlot> slot)
      : state_(&state), key_(std::move(key)), slot_(std::move(slot)) {}
  QueryEmbeddingFlightGuard(const QueryEmbeddingFlightGuard&) = delete;
  QueryEmbeddingFlightGuard& operator=(const QueryEmbeddingFlightGuard&) = delete;
  ~QueryEmbeddingFlightGuard();

 private:
  friend void release_flight(QueryEmbeddingFlightGuard& guard);
  RagRouteState* state_;
  std::string key_;
  std::shared_ptr<FlightSlot> slot_;
};

// Removes the guard's key from the registry when the entry is still the guard's own slot (the same
// object), then completes that slot. Runs once; later calls do nothing.
void release_flight(QueryEmbeddingFlightGuard& guard);

// ---- the state of the route group ----

struct RagRouteOptions {
  std::function<CacheClock::time_point()> clock;  // the cache's clock; null: the steady clock
  CacheClock::duration flight_wait = kFlightWait;  // how long a waiter waits for its leader
  CacheClock::duration events_keep_alive = kEventsKeepAlive;  // quiet time before an event stream's ":"
};

class RagRouteState {
 public:
  explicit RagRouteState(RagRouteOptions options = {});
  RagRouteState(const RagRouteState&) = delete;
  RagRouteState& operator=(const RagRouteState&) = delete;

  // The permits of the blocking store steps: RAG_SQLITE_WORKER_PERMITS of them, first come first served.
  const std::shared_ptr<async_semaphore::Semaphore>& worker_permits() const { return worker_permits_; }

  LockedQueryCache lock_query_cache() { return LockedQueryCache(cache_mutex_, cache_); }
  QueryCacheCounters query_cache_counters();

  std::uint64_t query_cache_generation() const { return generation_.load(); }
  // Advances the generation counter, then empties the cache (bytes 0); the counters stay.
  void invalidate_query_cache();
  // A leader's vector, inserted under the key unless the generation counter has moved on from
  // `generation` (read when the leader registered). The counter is compared under the cache's lock,
  // and an invalidation advances it before it takes that lock: a vector computed across an
  // invalidation is never left in the cache after it. True when the vector was offered to the cache.
  bool insert_if_current(std::uint64_t generation, std::string key, std::shared_ptr<const std::vector<float>> vector);

  QueryEmbeddingFlights& flights() { return flights_; }
  CacheClock::duration flight_wait() const { return flight_wait_; }
  CacheClock::duration events_keep_alive() const { return events_keep_alive_; }

 private:
  std::shared_ptr<async_semaphore::Semaphore> worker_permits_;
  std::mutex cache_mutex_;
  QueryEmbeddingCache cache_;
  std::atomic<std::uint64_t> generation_{0};
  QueryEmbeddingFlights flights_;
  CacheClock::duration flight_wait_;
  CacheClock::duration events_keep_alive_;
};

// The invalidation that the routes changing stored retrieval data and workspace invalidation call.
inline void invalidate_query_cache(RagRouteState& state) { state.invalidate_query_cache(); }

}  // namespace routes::rag
