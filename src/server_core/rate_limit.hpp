#pragma once
// Per-caller request budgets in fixed ten-second windows.
//
// Every request is sorted into a route plane by its path. A caller (peer address and client id) has one
// budget for the Data plane and one for the Control plane; Exempt requests draw on the Control budget
// with the Control limits. Loopback peers ("127.0.0.1", "::1") get 120 Data and 300 Control requests
// per window, other peers 30 and 60.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace rate_limit {

enum class RoutePlane : std::uint8_t { Control = 0, Data = 1, Exempt = 2 };

// "Control", "Data" or "Exempt".
std::string_view plane_name(RoutePlane plane);

// The client id of a request from its x-corvanti-client value: 1 to 32 ASCII letters, digits, "_" or
// "-" after trimming, lower-cased; "anonymous" for anything else or no header.
std::string client_id(std::optional<std::string_view> header);

// The plane of a request path: the longest route row equal to the path or followed by "/" in it;
// Data when no row matches.
RoutePlane route_plane(std::string_view path);

inline constexpr std::chrono::seconds kWindow{10};
// Above this many buckets, a check removes every bucket whose window began kWindow or more before; at
// most once per kPruneEvery, so that callers who send a new client id with every request cannot make
// every check prune. Buckets are kept in the order their windows began, so a prune walks only the
// buckets it removes, never the young ones.
inline constexpr std::size_t kPruneAbove = 10'000;
inline constexpr std::chrono::seconds kPruneEvery{1};

// A mutual-exclusion lock that spins briefly before it sleeps: a shard of the bucket map is held for a
// few dozen nanoseconds at a time, so a waiter is better off spinning than sleeping.
class BucketLock {
 public:
  BucketLock();
  ~BucketLock();
  BucketLock(const BucketLock&) = delete;
  BucketLock& operator=(const BucketLock&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// The bucket map shared by every request. It is split by the hash of the bucket key into shards, each
// behind its own lock, so that requests of different callers on different event loops do not wait for
// one another. The clock is replaceable so tests can move time.
class Buckets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The key of key_hash: 128 bits, the first and last eight bytes.
  struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
  };
  // A map whose hash key is drawn at random.
  explicit Buckets(Clock clock = {});
  // A map with the given hash key, whose buckets therefore fall in the same places in every run (for
  // tests that compare the memory of two maps).
  Buckets(Clock clock, HashKey key);
  ~Buckets();
  Buckets(const Buckets&) = delete;
  Buckets& operator=(const Buckets&) = delete;

  // The number of buckets in the map.
  std::size_t size() const;

  // The hash that places the bucket of a caller ("<peer>|<client id>") and plane: its top bits choose
  // the shard, its low bits the bucket's place in the shard's table. It is keyed with a random key drawn
  // when the map is made, so that no one can pick client ids whose buckets crowd one place and make
  // every check of the shard walk past them all.
  std::size_t key_hash(std::string_view caller, RoutePlane plane) const;

  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

 private:
  friend bool check(Buckets&, std::string_view, std::string_view, RoutePlane);
  struct Shard;

  // Claims the prune that a check at `now` is due to make: true for at most one check per kPruneEvery,
  // and only while the map holds more than kPruneAbove buckets.
  bool claim_prune(std::chrono::steady_clock::time_point now);

  // Counts a shard's new bucket in size_ (under the shard's lock).
  void count_new_bucket(Shard& shard);
  // Prunes a shard (under its lock) and counts what it left uncounted.
  void prune_shard(Shard& shard, std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::uint64_t key_[2];  // of key_hash
  std::unique_ptr<Shard[]> shards_;
  // The sum of the shards' sizes, kept beside them so that a check need not visit every shard to know
  // whether the map has grown past kPruneAbove. While it is more than twice that, far from the point
  // where it matters, a shard leaves its new buckets uncounted until the next prune counts them, so that
  // a stream of new callers does not make every check write this one value that every thread shares:
  // until then it is less than the true sum, never less than kPruneAbove. During a prune every new
  // bucket is counted at once, so that none is left uncounted after it.
  alignas(64) std::atomic<std::size_t> size_{0};
  std::atomic<unsigned> prunes_running_{0};
  // The clock's count (steady_clock ticks) at the last prune; kNever before the first.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  alignas(64) std::atomic<std::int64_t> last_prune_{kNever};
};

// SipHash-1-3 of `bytes` under the 128-bit key (k0, k1), the key's first and last eight bytes read as
// little-endian numbers: the keyed hash of the bucket map, quick on short texts.
std::uint64_t sip_hash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// Counts the request and returns true when the caller's budget for the plane admits it; a refused
// request changes nothing.
bool check(Buckets& buckets, std::string_view peer, std::string_view client, RoutePlane plane);

// The rate-limit layer: counts every request by its peer address ("unknown" without one), client id and
// path, and answers 429 "rate limit exceeded" with Retry-After: 1 (no content type) when refused.
http::Middleware middleware(std::shared_ptr<Buckets> buckets);

}  // namespace rate_limit
