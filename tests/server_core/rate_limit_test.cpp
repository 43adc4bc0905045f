#include "server_core/rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
