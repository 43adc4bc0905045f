#include "server_core/rate_limit.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's count of the bytes the program holds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using rate_limit::Buckets;
using rate_limit::RoutePlane;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  Buckets::Clock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

int admitted(Buckets& b, int n, std::string_view peer, std::string_view client, RoutePlane plane) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += rate_limit::check(b, peer, client, plane) ? 1 : 0;
  return count;
}

}  // namespace

TEST(RateLimitClientId, Table) {
  struct Case {
    std::optional<std::string> header;
    const char* id;
  } cases[] = {
      {std::nullopt, "anonymous"},
      {"", "anonymous"},
      {"   ", "anonymous"},
      {"Editor-1_A", "editor-1_a"},
      {"  webview \t", "webview"},
      {std::string(32, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string(33, 'a'), "anonymous"},
      {"a.b", "anonymous"},
      {"a b", "anonymous"},
      {"caf\xc3\xa9", "anonymous"},
      {"x\x7f", "anonymous"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(rate_limit::client_id(h), c.id) << (c.header ? *c.header : "<none>");
  }
}

TEST(RateLimitRoutePlane, LongestRowEqualToThePathOrFollowedBySlash) {
  struct Case {
    const char* path;
    RoutePlane plane;
  } cases[] = {
      {"/chat", RoutePlane::Data},
      {"/chatx", RoutePlane::Data},  // no row: Data by default
      {"/health", RoutePlane::Control},
      {"/health/details", RoutePlane::Control},
      {"/health/", RoutePlane::Control},
      {"/rag/mtimes", RoutePlane::Control},
      {"/rag/mtime/x/y", RoutePlane::Control},
      {"/diagnostics/fix", RoutePlane::Data},
      {"/embed-ollama-url", RoutePlane::Exempt},
      {"/embed", RoutePlane::Data},
      {"/embed/x", RoutePlane::Data},
      {"/conversations/export-all", RoutePlane::Control},
      {"/conversations/backup", RoutePlane::Control},
      {"/warmup", RoutePlane::Exempt},
      {"/policy-4gb/dogfood/export", RoutePlane::Exempt},
      {"/policy-4gb/dogfood", RoutePlane::Data},
      {"/rag/index/start", RoutePlane::Data},
      {"/rag/index/status", RoutePlane::Control},
      {"/nowhere", RoutePlane::Data},
      {"/", RoutePlane::Data},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit::route_plane(c.path), c.plane) << c.path;
  EXPECT_EQ(rate_limit::plane_name(RoutePlane::Control), "Control");
  EXPECT_EQ(rate_limit::plane_name(RoutePlane::Data), "Data");
  EXPECT_EQ(rate_limit::plane_name(RoutePlane::Exempt), "Exempt");
}

TEST(RateLimitCheck, FixedWindowsPerPlaneAndPeer) {
  struct Case {
    const char* peer;
    RoutePlane plane;
    int limit;
  } cases[] = {
      {"127.0.0.1", RoutePlane::Data, 120},   {"127.0.0.1", RoutePlane::Control, 300},
      {"127.0.0.1", RoutePlane::Exempt, 300}, {"::1", RoutePlane::Data, 120},
      {"127.0.0.2", RoutePlane::Data, 30},    {"127.0.0.2", RoutePlane::Control, 60},
      {"::ffff:127.0.0.1", RoutePlane::Control, 60}, {"unknown", RoutePlane::Exempt, 60},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    Buckets b(clock.fn());
    EXPECT_EQ(admitted(b, c.limit + 5, c.peer, "c", c.plane), c.limit) << c.peer;
    // Refused requests neither use budget nor move the window: 10 s after its start a new one opens.
    clock.advance(9999ms);
    EXPECT_FALSE(rate_limit::check(b, c.peer, "c", c.plane));
    clock.advance(1ms);
    EXPECT_EQ(admitted(b, c.limit + 1, c.peer, "c", c.plane), c.limit) << c.peer;
  }
}

TEST(RateLimitCheck, WindowStartsWithTheFirstRequestAfterTheLastWindow) {
  ManualClock clock;
  Buckets b(clock.fn());
  EXPECT_EQ(admitted(b, 60, "127.0.0.1", "c", RoutePlane::Data), 60);
  clock.advance(5s);
  EXPECT_EQ(admitted(b, 100, "127.0.0.1", "c", RoutePlane::Data), 60);  // 120 in the first window
  clock.advance(5s);                                                   // window over
  EXPECT_TRUE(rate_limit::check(b, "127.0.0.1", "c", RoutePlane::Data));
  clock.advance(9s);  // the new window began 9 s ago
  EXPECT_EQ(admitted(b, 200, "127.0.0.1", "c", RoutePlane::Data), 119);
}

TEST(RateLimitCheck, BudgetsAreSharedAndSeparateAsTheKeySays) {
  ManualClock clock;
  Buckets b(clock.fn());
  // Control and Exempt share one budget of 300.
  EXPECT_EQ(admitted(b, 200, "127.0.0.1", "x", RoutePlane::Control), 200);
  EXPECT_EQ(admitted(b, 150, "127.0.0.1", "x", RoutePlane::Exempt), 100);
  EXPECT_FALSE(rate_limit::check(b, "127.0.0.1", "x", RoutePlane::Control));
  // The Data budget is separate, and so are other clients and peers.
  EXPECT_TRUE(rate_limit::check(b, "127.0.0.1", "x", RoutePlane::Data));
  EXPECT_TRUE(rate_limit::check(b, "127.0.0.1", "y", RoutePlane::Control));
  EXPECT_TRUE(rate_limit::check(b, "::1", "x", RoutePlane::Control));
  EXPECT_EQ(b.size(), 4u);
}

TEST(RateLimitCheck, PrunesOnlyAboveTenThousandBucketsAndOnlyExpiredOnes) {
  ManualClock clock;
  Buckets b(clock.fn());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "old" + std::to_string(i), RoutePlane::Data));
  clock.advance(5s);
  for (int i = 0; i < 5001; ++i) ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "new" + std::to_string(i), RoutePlane::Data));
  EXPECT_EQ(b.size(), 10001u);
  clock.advance(5s);  // the old windows began 10 s ago, the new ones 5 s ago
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "next", RoutePlane::Data));
  EXPECT_EQ(b.size(), 5002u);
  // At 10,000 buckets or fewer nothing is pruned, however old.
  clock.advance(1h);
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "later", RoutePlane::Data));
  EXPECT_EQ(b.size(), 5003u);
}

TEST(RateLimitCheck, PrunesAtMostOnceASecond) {
  // Callers that send a new client id with every request keep the map above 10,000 young buckets: a
  // scan of the whole map on every check cut the server's throughput tenfold.
  ManualClock clock;
  Buckets b(clock.fn());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "a" + std::to_string(i), RoutePlane::Data));
  clock.advance(9500ms);
  for (int i = 0; i < 5001; ++i) ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "b" + std::to_string(i), RoutePlane::Data));
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "c1", RoutePlane::Data));  // prunes: nothing is old enough
  EXPECT_EQ(b.size(), 10002u);
  clock.advance(500ms);  // the first 5,000 windows began 10 s ago, the last prune was half a second ago
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "c2", RoutePlane::Data));
  EXPECT_EQ(b.size(), 10003u);
  clock.advance(500ms);  // a second after the last prune
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "c3", RoutePlane::Data));
  EXPECT_EQ(b.size(), 5004u);
}

TEST(RateLimitCheck, ConcurrentChecksNeverAdmitMoreThanTheLimit) {
  ManualClock clock;
  Buckets b(clock.fn());
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { total += admitted(b, 100, "127.0.0.1", "shared", RoutePlane::Control); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), 300);
}

TEST(RateLimitCheck, ABucketWhoseWindowRestartsIsPrunedByItsNewWindow) {
  // A bucket that opens a new window counts from then on: a prune removes the buckets whose windows
  // began before it, and keeps it with its count.
  ManualClock clock;
  Buckets b(clock.fn());
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "again", RoutePlane::Data));
  clock.advance(1s);
  for (int i = 0; i < 9999; ++i) ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "f" + std::to_string(i), RoutePlane::Data));
  clock.advance(9s);  // "again" opens its second window; the others are 9 s into theirs
  EXPECT_EQ(admitted(b, 130, "127.0.0.1", "again", RoutePlane::Data), 120);
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "late", RoutePlane::Data));
  EXPECT_EQ(b.size(), 10001u);
  clock.advance(1s);  // the 9,999 windows are over, those of "again" and "late" are not
  ASSERT_TRUE(rate_limit::check(b, "127.0.0.1", "next", RoutePlane::Data));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_FALSE(rate_limit::check(b, "127.0.0.1", "again", RoutePlane::Data));
  clock.advance(9s);
  EXPECT_EQ(admitted(b, 130, "127.0.0.1", "again", RoutePlane::Data), 120);
}

TEST(RateLimitCheck, OnePruneReachesTheBucketsOfEveryCallerAddedFromManyThreads) {
  ManualClock clock;
  Buckets b(clock.fn());
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) total += rate_limit::check(b, "127.0.0.1", "t" + std::to_string(t) + "-" + std::to_string(i), RoutePlane::Control) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), 16000);
  EXPECT_EQ(b.size(), 16000u);
  clock.advance(10s);
  ASSERT_TRUE(rate_limit::check(b, "::1", "last", RoutePlane::Data));
  EXPECT_EQ(b.size(), 1u);
}

TEST(RateLimitCheck, PrunesFallDueByTheTrueNumberOfBucketsHoweverFarTheMapGrew) {
  // Far above the prune point the map counts its new buckets lazily; a prune counts them all, so that
  // the next one falls due when the true number passes 10,000, whichever threads added them.
  struct Step {
    std::chrono::seconds advance;  // the clock moves first
    int new_callers;               // then this many checks of callers never seen before
    int threads;                   // spread over this many threads
    std::size_t size;              // the map's size afterwards
  };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {"one thread",
       {{0s, 30'000, 1, 30'000},
        {5s, 9'000, 1, 39'000},
        {5s, 1, 1, 9'001},         // the 30,000 go
        {5s, 1'000, 1, 10'001},    // at 10,001, the next check prunes
        {0s, 1, 1, 1'002}}},       // the 9,000 of the second step go
      {"eight threads",
       {{0s, 40'000, 8, 40'000},
        {5s, 2'100, 8, 42'100},
        {5s, 8'000, 8, 10'100},    // the first check prunes the 40,000, the others run beside it
        {5s, 1, 1, 8'001}}},       // 10,100 is above 10,000: the 2,100 go
      {"never far above",
       {{0s, 8'000, 8, 8'000},
        {5s, 1'000, 8, 9'000},
        {5s, 1'001, 1, 10'001},
        {1s, 1, 1, 2'002}}},       // the 8,000 go; those of the second and third steps stay
  };
  for (const Scenario& scenario : scenarios) {
    ManualClock clock;
    Buckets b(clock.fn());
    int next = 0;
    for (std::size_t step = 0; step < scenario.steps.size(); ++step) {
      const Step& k = scenario.steps[step];
      clock.advance(k.advance);
      std::atomic<int> refused{0};
      std::latch start(k.threads);
      std::vector<std::thread> threads;
      for (int t = 0; t < k.threads; ++t) {
        const int first = next + t * k.new_callers / k.threads;
        const int last = next + (t + 1) * k.new_callers / k.threads;
        threads.emplace_back([&, first, last] {
          start.arrive_and_wait();
          for (int i = first; i < last; ++i) {
            if (!rate_limit::check(b, "127.0.0.1", "c" + std::to_string(i), RoutePlane::Data)) ++refused;
          }
        });
      }
      for (auto& t : threads) t.join();
      next += k.new_callers;
      EXPECT_EQ(refused.load(), 0) << scenario.what << ", step " << step;
      EXPECT_EQ(b.size(), k.size) << scenario.what << ", step " << step;
    }
  }
}

namespace {

// The limiter's rules written plainly: a map of buckets by caller and plane; above 10,000 buckets, a
// check first removes the buckets whose windows began 10 s or more before, at most once a second.
class ReferenceLimiter {
 public:
  bool check(std::chrono::steady_clock::time_point now, const std::string& peer, const std::string& client,
             RoutePlane plane) {
    if (buckets_.size() > rate_limit::kPruneAbove && (!last_prune_ || now - *last_prune_ >= rate_limit::kPruneEvery)) {
      last_prune_ = now;
      std::erase_if(buckets_, [&](const auto& b) { return now - b.second.start >= rate_limit::kWindow; });
    }
    const bool loopback = peer == "127.0.0.1" || peer == "::1";
    const int limit = plane == RoutePlane::Data ? (loopback ? 120 : 30) : (loopback ? 300 : 60);
    const RoutePlane counted = plane == RoutePlane::Exempt ? RoutePlane::Control : plane;
    auto [it, added] = buckets_.try_emplace({peer + "|" + client, counted}, Bucket{0, now});
    Bucket& b = it->second;
    if (now - b.start >= rate_limit::kWindow) {
      b = Bucket{1, now};
      return true;
    }
    if (b.count < limit) {
      ++b.count;
      return true;
    }
    return false;
  }
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    int count;
    std::chrono::steady_clock::time_point start;
  };
  std::map<std::pair<std::string, RoutePlane>, Bucket> buckets_;
  std::optional<std::chrono::steady_clock::time_point> last_prune_;
};

}  // namespace

TEST(RateLimitCheck, DecidesAsTheRulesSayOverLongRandomRuns) {
  // Each run mixes regular callers (who may run out of budget) with a stream of new ones that pushes
  // the map past 10,000 buckets, so that prunes, the table's growth and the reuse of pruned buckets all
  // happen; the clock moves by random steps, now and then by up to 12 s at once. Every decision and the
  // map's size are those of the plain rules.
  struct Run {
    const char* what;
    unsigned seed;
    int checks;
    int new_percent;          // of the checks, those of a caller never seen before; the others a regular's
    int regulars;             // callers who come back
    int step_us;              // the clock moves 0..step_us after each check
    int jump_per_mille;       // or, this often, 0..12 s
    std::size_t client_size;  // the length of the client ids, 0: 1..100 (long ones do not fit a bucket's room)
    bool refusals;            // some checks are refused
  };
  const Run runs[] = {
      {"new callers", 1, 120'000, 60, 5000, 1000, 0, 8, false},
      {"regulars running out of budget", 2, 150'000, 15, 8, 200, 0, 8, true},
      {"new callers and jumps of the clock", 3, 120'000, 80, 64, 1000, 1, 8, false},
      {"long client ids", 4, 60'000, 50, 1000, 600, 1, 70, false},
      {"client ids of every length", 5, 60'000, 50, 8, 600, 1, 0, true},
  };
  const std::string peers[] = {"127.0.0.1", "::1", "10.1.2.3", "fe80::1234:5678:9abc:def0%enp0s31f6"};
  const RoutePlane planes[] = {RoutePlane::Data, RoutePlane::Control, RoutePlane::Exempt};
  for (const Run& run : runs) {
    std::mt19937 random(run.seed);
    int next_id = 0;
    auto new_caller = [&] {
      const std::size_t size = run.client_size != 0 ? run.client_size : 1 + random() % 100;
      std::string id = std::to_string(next_id++);
      id.insert(0, size > id.size() ? size - id.size() : 0, 'c');
      return std::pair(peers[random() % std::size(peers)], id);
    };
    std::vector<std::pair<std::string, std::string>> regulars;
    for (int i = 0; i < run.regulars; ++i) regulars.push_back(new_caller());
    ManualClock clock;
    Buckets b(clock.fn());
    ReferenceLimiter reference;
    int refused = 0;
    std::size_t largest = 0;
    for (int i = 0; i < run.checks; ++i) {
      const auto caller = static_cast<int>(random() % 100) < run.new_percent
                              ? new_caller()
                              : regulars[random() % regulars.size()];
      const RoutePlane plane = planes[random() % std::size(planes)];
      const bool expected = reference.check(*clock.now, caller.first, caller.second, plane);
      ASSERT_EQ(rate_limit::check(b, caller.first, caller.second, plane), expected) << run.what << ", check " << i;
      refused += expected ? 0 : 1;
      largest = std::max(largest, reference.size());
      if (i % 997 == 0) {
        ASSERT_EQ(b.size(), reference.size()) << run.what << ", check " << i;
      }
      if (static_cast<int>(random() % 1000) < run.jump_per_mille) {
        clock.advance(std::chrono::milliseconds(random() % 12'001));
      } else {
        clock.advance(std::chrono::microseconds(random() % (run.step_us + 1)));
      }
    }
    EXPECT_EQ(b.size(), reference.size()) << run.what;
    EXPECT_GT(largest, rate_limit::kPruneAbove) << run.what;  // prunes were due
    EXPECT_EQ(refused > 0, run.refusals) << run.what;
  }
}

TEST(RateLimitCheck, APruneOfMostBucketsKeepsNoMoreBlocksThanRemainLive) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counts memory through the address sanitizer's allocator";
#else
  // A prune keeps the blocks of the buckets it removes for the next new callers, but no more of them
  // than there are live buckets. Two maps are flooded alike and pruned down to one bucket: one by
  // loopback callers, whose blocks may be kept, one by callers of a peer whose keys are too long for a
  // kept block. Their tables end up the same size, so after the prune both hold the same memory. The
  // maps' hash key is fixed: with a random one, a shard of one map may still be moving its entries to
  // a table it grew shortly before, and hold the old table too.
  constexpr int kCallers = 40'000;
  struct Flood {
    const char* what;
    std::string peer;
    std::string prefix;  // of the client ids
  };
  const Flood floods[] = {
      {"loopback callers", "127.0.0.1", "flood-"},
      {"callers with long keys", "fd00:1234:5678:9abc:def0:1234:5678:9abc", "flood-client-with-a-long-id-"},
  };
  std::size_t held[2] = {};
  std::vector<std::unique_ptr<Buckets>> maps;
  for (int k = 0; k < 2; ++k) {
    const Flood& f = floods[k];
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    ManualClock clock;
    maps.push_back(std::make_unique<Buckets>(clock.fn(), Buckets::HashKey{0x0123456789abcdef, 0xfedcba9876543210}));
    Buckets& b = *maps.back();
    std::string id;
    for (int i = 0; i < kCallers; ++i) {
      id = f.prefix + std::to_string(i);
      ASSERT_TRUE(rate_limit::check(b, f.peer, id, RoutePlane::Data)) << f.what;
    }
    clock.advance(10s);
    ASSERT_TRUE(rate_limit::check(b, f.peer, f.prefix + "last", RoutePlane::Data)) << f.what;
    ASSERT_EQ(b.size(), 1u) << f.what;
    held[k] = __sanitizer_get_current_allocated_bytes() - before;
  }
  // What the loopback map keeps beyond the other: at most the one live bucket's block and its kept
  // block, far less than the 40,000 blocks of the flood (or half of them).
  EXPECT_LE(held[0], held[1] + 4096) << "loopback map " << held[0] << " bytes, long keys " << held[1] << " bytes";
#endif
}

TEST(RateLimitHash, IsSipHash13AsOpenSslComputesIt) {
  // Every length up to eight blocks, each with its own key, against OpenSSL's SipHash with one
  // compression and three finalisation rounds and a 64-bit output (little-endian bytes).
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  std::mt19937_64 random(7);
  for (std::size_t length = 0; length <= 64; ++length) {
    unsigned char key[16];
    for (auto& byte : key) byte = static_cast<unsigned char>(random());
    std::string bytes(length, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());

    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    ASSERT_NE(ctx, nullptr);
    size_t size = 8;
    unsigned int c_rounds = 1, d_rounds = 3;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size),
                                 OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
                                 OSSL_PARAM_construct_uint("d-rounds", &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8];
    size_t written = 0;
    const bool computed = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                          EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                          EVP_MAC_final(ctx, out, &written, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    ASSERT_TRUE(computed && written == 8) << length;

    auto little_endian = [](const unsigned char* p) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
      return v;
    };
    EXPECT_EQ(rate_limit::sip_hash_1_3(little_endian(key), little_endian(key + 8), bytes), little_endian(out))
        << "length " << length;
  }
  EVP_MAC_free(mac);
}

TEST(RateLimitHash, ClientIdsThatShareAPlaceUnderTheStandardHashAreSpread) {
  // 64 client ids whose buckets the unkeyed standard string hash puts in one shard and at one place of
  // its table (the same top 6 and low 10 bits), found by trying ids in turn, as anyone could.
  auto unkeyed = [](std::string_view caller) {
    return std::hash<std::string_view>{}(caller) * 31 + static_cast<std::size_t>(RoutePlane::Data);
  };
  constexpr unsigned kTop = sizeof(std::size_t) * 8 - Buckets::kShardBits;
  auto place = [&](std::size_t hash) { return std::make_pair(hash >> kTop, hash & 1023); };
  std::vector<std::string> ids;
  std::optional<std::pair<std::size_t, std::size_t>> shared;
  char caller[32] = "127.0.0.1|c";
  constexpr std::size_t kPeer = 10;  // "127.0.0.1|"
  for (std::uint64_t n = 0; ids.size() < 64; ++n) {
    char* end = std::to_chars(caller + kPeer + 1, std::end(caller), n).ptr;
    const auto at = place(unkeyed(std::string_view(caller, end)));
    if (!shared) shared = at;
    if (at == *shared) ids.emplace_back(caller + kPeer, end);
  }

  // Under the map's keyed hash they fall into places of their own; a second map places them otherwise.
  Buckets buckets, other;
  std::map<std::pair<std::size_t, std::size_t>, int> crowd;
  int placed_alike = 0;
  for (const auto& id : ids) {
    const std::string caller = "127.0.0.1|" + id;
    ++crowd[place(buckets.key_hash(caller, RoutePlane::Data))];
    placed_alike += buckets.key_hash(caller, RoutePlane::Data) == other.key_hash(caller, RoutePlane::Data) ? 1 : 0;
  }
  int most = 0;
  for (const auto& [at, count] : crowd) most = std::max(most, count);
  EXPECT_LE(most, 3);  // 64 random places of 65536: four at one place has odds below 1 in 10^8
  EXPECT_EQ(placed_alike, 0);

  // The buckets are still each caller's own.
  for (const auto& id : ids) EXPECT_EQ(admitted(buckets, 121, "127.0.0.1", id, RoutePlane::Data), 120) << id;
  EXPECT_EQ(buckets.size(), ids.size());
}
