/*
 * Implements the query-embedding cache, the single-flight slots and the route state that its
 * header declares. query_key hashes length-prefixed texts into one key. Lookup and insert work on
 * a cache whose lock the caller already holds. A FlightSlot latches its completion and wakes each
 * waiter by cancelling that waiter's timer on the waiter's own executor. insert_if_current checks
 * the generation counter under the cache lock, so an invalidation always outruns a late insert.
 */
#include "routes/rag_cache.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "common/sha256.hpp"
#include "common/text.hpp"

namespace routes::rag {

namespace {

// Each text is prefixed with its byte length as eight little-endian bytes, so ("ab","c") and
// ("a","bc") feed different bytes. A length of 5 becomes 05 00 00 00 00 00 00 00.
void feed(sha256::Hasher& hasher, std::string_view text) {
  std::array<char, 8> length{};
  std::uint64_t n = text.size();
  for (char& byte : length) {
    byte = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  hasher.update(std::string_view(length.data(), length.size()));
  hasher.update(text);
}

void remove_entry(QueryEmbeddingCache& cache, std::unordered_map<std::string, QueryEmbeddingCacheEntry>::iterator it) {
  // The subtraction is clamped at zero, so the unsigned total cannot wrap.
  cache.bytes -= std::min(cache.bytes, it->second.bytes);
  cache.entries.erase(it);
}

}  // namespace

std::string query_key(std::string_view workspace_id, std::string_view query, std::string_view model,
                      std::string_view identity_text, std::string_view endpoint) {
  sha256::Hasher hasher;
  feed(hasher, text::trim(workspace_id));
  feed(hasher, text::trim(query));
  feed(hasher, model);
  feed(hasher, identity_text);
  feed(hasher, endpoint);
  return hasher.hex();
}

std::optional<std::vector<float>> query_cache_lookup(QueryEmbeddingCache& cache, std::string_view key) {
  const CacheClock::time_point now = cache.now();
  const auto it = cache.entries.find(std::string(key));
  if (it == cache.entries.end()) {
    ++cache.misses;
    return std::nullopt;
  }
  // An entry counts as expired at exactly its expires_at too.
  if (it->second.expires_at <= now) {
    remove_entry(cache, it);
    ++cache.expired;
    ++cache.misses;
    return std::nullopt;
  }
  // A hit takes a fresh recency stamp, which makes the entry the last one evicted.
  it->second.recency = ++cache.recency;
  ++cache.hits;
  return *it->second.vector;
}

bool query_cache_insert(QueryEmbeddingCache& cache, std::string key, std::shared_ptr<const std::vector<float>> vector,
                        std::uint64_t bytes) {
  // The old entry of the key goes first, so its bytes are never counted twice. A refused oversized
  // vector still drops it.
  if (const auto it = cache.entries.find(key); it != cache.entries.end()) remove_entry(cache, it);
  if (bytes > cache.max_bytes) {
    ++cache.evictions;
    return false;
  }
  QueryEmbeddingCacheEntry entry{std::move(vector), bytes, ++cache.recency, cache.now() + cache.ttl};
  cache.entries.emplace(std::move(key), std::move(entry));
  cache.bytes += bytes;
  // The new entry holds the highest stamp, so older ones go first. With 128 entries held,
  // inserting a 129th evicts exactly one entry.
  while (!cache.entries.empty() && (cache.entries.size() > cache.max_entries || cache.bytes > cache.max_bytes)) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(), [](const auto& a, const auto& b) {
      return a.second.recency < b.second.recency;
    });
    remove_entry(cache, oldest);
    ++cache.evictions;
  }
  return cache.bytes <= cache.max_bytes;
}

// ---- single flight ----

void FlightSlot::complete() {
  // The wakers are swapped out under the lock and called after it is released, so no waker runs
  // while mutex_ is held. A later wait sees done_ and returns at once.
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    wakers.swap(wakers_);
  }
  for (auto& wake : wakers) wake();
}

bool FlightSlot::completed() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::size_t FlightSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

asio::awaitable<bool> FlightSlot::wait(CacheClock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  // The timer expires after limit unless a completion cancels it first. The waker keeps only a
  // weak pointer, so a timer already freed is left alone.
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  bool already = false;
  {
    std::lock_guard lock(mutex_);
    already = done_;
    if (!already) {
      ++waiting_;
      // The timer is only touched on its own executor: the completion posts its cancellation there.
      wakers_.push_back([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    }
  }
  if (already) co_return true;
  // Counted until the wait ends, however it ends.
  struct Leave {
    FlightSlot* slot;
    ~Leave() {
      std::lock_guard lock(slot->mutex_);
      --slot->waiting_;
    }
  } leave{this};
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Completion decides the result, not how the timer ended. A completion that lands just after the
  // timer expired still counts as success.
  if (completed()) co_return true;
  // Aborted without a completion: the waiting request itself was cancelled.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return false;
}

QueryEmbeddingFlightGuard::~QueryEmbeddingFlightGuard() { release_flight(*this); }

void release_flight(QueryEmbeddingFlightGuard& guard) {
  if (!guard.slot_) return;
  {
    QueryEmbeddingFlights& flights = guard.state_->flights();
    std::lock_guard lock(flights.mutex);
    const auto it = flights.slots.find(guard.key_);
    // The slot's identity is compared so that another slot registered under the same key stays in
    // place.
    if (it != flights.slots.end() && it->second == guard.slot_) flights.slots.erase(it);
  }
  // Moving the slot out empties guard.slot_, so later calls stop at the early return.
  std::shared_ptr<FlightSlot> slot = std::move(guard.slot_);
  slot->complete();
  guard.key_.clear();
}

// ---- the state ----

RagRouteState::RagRouteState(RagRouteOptions options)
    : worker_permits_(async_semaphore::Semaphore::create(RAG_SQLITE_WORKER_PERMITS)),
      flight_wait_(options.flight_wait),
      events_keep_alive_(options.events_keep_alive) {
  cache_.clock = std::move(options.clock);
}

QueryCacheCounters RagRouteState::query_cache_counters() {
  auto cache = lock_query_cache();
  return QueryCacheCounters{cache->bytes, cache->entries.size(), cache->evictions, cache->expired, cache->hits,
                            cache->misses};
}

void RagRouteState::invalidate_query_cache() {
  // The generation advances before the cache lock is taken. A concurrent insert_if_current then
  // either sees the new generation or inserted earlier and is cleared here.
  generation_.fetch_add(1);
  auto cache = lock_query_cache();
  cache->entries.clear();
  cache->bytes = 0;
}

bool RagRouteState::insert_if_current(std::uint64_t generation, std::string key,
                                      std::shared_ptr<const std::vector<float>> vector) {
  auto cache = lock_query_cache();
  if (generation_.load() != generation) return false;
  // Four bytes are counted per float, so 768 floats come to 3072 bytes.
  const std::uint64_t bytes = 4 * vector->size();
  query_cache_insert(*cache, std::move(key), std::move(vector), bytes);
  // True even when query_cache_insert refused the vector as too large.
  return true;
}

}  // namespace routes::rag
