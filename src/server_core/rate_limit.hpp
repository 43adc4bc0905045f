#pragma once
// Per-caller request budgets in fixed ten-second windows.
//
// Every request is sorted into a route plane by its path. A caller (peer address and client id) has one
// budget for the Data plane and one for the Control plane; Exempt requests draw on the Control budget
// with the Control limits. Loopback peers ("127.0.0.1", "::1") get 120 Data and 300 Control requests
// per window, other peers 30 and 60.

#include <chrono>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
// Above this many buckets, a check removes every bucket whose window began kWindow or more before,
// scanning the whole map; at most once per kPruneEvery, so that callers who send a new client id with
// every request cannot make every check scan a map of young buckets.
inline constexpr std::size_t kPruneAbove = 10'000;
inline constexpr std::chrono::seconds kPruneEvery{1};

// A mutual-exclusion lock that spins briefly before it sleeps: the bucket map is held for a few dozen
// nanoseconds at a time by every request, so a waiter is better off spinning than sleeping.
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

// The bucket map shared by every request. The clock is replaceable so tests can move time.
class Buckets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Buckets(Clock clock = {});

  std::size_t size() const;

 private:
  friend bool check(Buckets&, std::string_view, std::string_view, RoutePlane);

  struct Key {
    std::string caller;  // "<peer>|<client id>"
    RoutePlane plane;    // Control or Data
    bool operator==(const Key&) const = default;
  };
  struct KeyView {
    std::string_view caller;
    RoutePlane plane;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.caller, k.plane}); }
    std::size_t operator()(const KeyView& k) const {
      return std::hash<std::string_view>{}(k.caller) * 31 + static_cast<std::size_t>(k.plane);
    }
  };
  struct Eq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return KeyView{k.caller, k.plane}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = view(a), y = view(b);
      return x.plane == y.plane && x.caller == y.caller;
    }
  };
  struct Bucket {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point window_start;
  };

  Clock clock_;
  mutable BucketLock mutex_;
  std::unordered_map<Key, Bucket, Hash, Eq> map_;
  std::optional<std::chrono::steady_clock::time_point> last_prune_;
};

// Counts the request and returns true when the caller's budget for the plane admits it; a refused
// request changes nothing.
bool check(Buckets& buckets, std::string_view peer, std::string_view client, RoutePlane plane);

// The rate-limit layer: counts every request by its peer address ("unknown" without one), client id and
// path, and answers 429 "rate limit exceeded" with Retry-After: 1 (no content type) when refused.
http::Middleware middleware(std::shared_ptr<Buckets> buckets);

}  // namespace rate_limit
