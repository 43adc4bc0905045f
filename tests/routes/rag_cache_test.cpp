// The query-embedding cache of the retrieval search: the key over five length-prefixed texts, expiry
// 30 seconds after insertion (hits do not extend it), eviction of the least recently inserted or hit
// entry, the byte bound, invalidation that keeps the counters, and the latched flight slot.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <barrier>
#include <thread>

#include "routes/rag_cache.hpp"
#include "support/async_run.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace routes::rag;

struct Cache : ::testing::Test {
  CacheClock::time_point now = CacheClock::time_point{} + 1h;
  QueryEmbeddingCache cache;
  Cache() {
    cache.clock = [this] { return now; };
  }
  bool insert(const std::string& key, std::size_t floats = 2) {
    auto v = std::make_shared<const std::vector<float>>(floats, 1.0f);
    return query_cache_insert(cache, key, v, 4 * floats);
  }
  bool hit(const std::string& key) { return query_cache_lookup(cache, key).has_value(); }
  QueryCacheCounters counters() const {
    return {cache.bytes, cache.entries.size(), cache.evictions, cache.expired, cache.hits, cache.misses};
  }
};

TEST(QueryKey, IsTheDigestOfFiveLengthPrefixedTexts) {
  // Digests computed independently (Python's hashlib over the same bytes).
  EXPECT_EQ(query_key("ws", "find it", "nomic-embed-text", "empty-index", "http://127.0.0.1:11434"),
            "4f95285f80db885799573065a8227d77ac22890d90e6f87b3445eeea5ebb5977");
  EXPECT_EQ(query_key("ws", "q", "m", std::string("k\0" "4\0{}", 6), "e"),
            "46f34ef6b1ccffbbe8bc76d3be32747ad90f2462c246f21bfde6c7bdac4d47f6");
  EXPECT_EQ(query_key("", "", "", "", ""), "2c34ce1df23b838c5abf2a7f6437cca3d3067ed509ff25f11df6b11b582b51eb");
  // The workspace id and the query are trimmed (Unicode white space); the others are taken as given.
  EXPECT_EQ(query_key(" ws\t", "\xC2\xA0" "find it\n", "nomic-embed-text", "empty-index", "http://127.0.0.1:11434"),
            query_key("ws", "find it", "nomic-embed-text", "empty-index", "http://127.0.0.1:11434"));
  EXPECT_NE(query_key("ws", "q", " m", "i", "e"), query_key("ws", "q", "m", "i", "e"));
  // The length prefixes keep the texts apart.
  EXPECT_NE(query_key("ab", "c", "m", "i", "e"), query_key("a", "bc", "m", "i", "e"));
}

TEST_F(Cache, EntriesLiveThirtySecondsFromTheirInsertion) {
  insert("k");
  now += 29s;
  EXPECT_TRUE(hit("k"));
  now += 999ms;
  EXPECT_TRUE(hit("k"));
  now += 1ms;  // 30 s after insertion: the hits did not extend it
  EXPECT_FALSE(hit("k"));
  EXPECT_EQ(counters(), (QueryCacheCounters{0, 0, 0, 1, 2, 1}));
  EXPECT_FALSE(hit("k"));
  EXPECT_EQ(counters(), (QueryCacheCounters{0, 0, 0, 1, 2, 2}));
  // A re-insertion starts a new life and is no eviction.
  insert("k");
  insert("k", 3);
  EXPECT_EQ(counters(), (QueryCacheCounters{12, 1, 0, 1, 2, 2}));
}

TEST_F(Cache, TheLeastRecentlyInsertedOrHitEntryIsEvicted) {
  for (int i = 0; i < 128; ++i) insert("k" + std::to_string(i));
  EXPECT_TRUE(hit("k0"));  // k0 is now more recent than k1
  insert("new");
  EXPECT_EQ(cache.entries.size(), 128u);
  EXPECT_EQ(cache.evictions, 1u);
  EXPECT_TRUE(cache.entries.count("k0"));
  EXPECT_FALSE(cache.entries.count("k1"));
  EXPECT_EQ(cache.bytes, 128u * 8u);
}

TEST_F(Cache, TheByteBoundEvictsAndRefusesOversizedVectors) {
  cache.max_bytes = 100;
  EXPECT_TRUE(insert("a", 10));  // 40 bytes
  EXPECT_TRUE(insert("b", 10));  // 80
  EXPECT_TRUE(insert("c", 10));  // 120 > 100: "a" goes
  EXPECT_EQ(cache.evictions, 1u);
  EXPECT_FALSE(cache.entries.count("a"));
  EXPECT_EQ(cache.bytes, 80u);
  // Larger than the bound on its own: refused, the key's old entry dropped, one eviction counted.
  EXPECT_FALSE(insert("b", 26));
  EXPECT_FALSE(cache.entries.count("b"));
  EXPECT_EQ(cache.evictions, 2u);
  EXPECT_EQ(cache.bytes, 40u);
  EXPECT_FALSE(insert("z", 26));
  EXPECT_EQ(cache.evictions, 3u);
}

TEST(RagRouteStateTest, InvalidationEmptiesTheCacheKeepsTheCountersAndAdvancesTheGeneration) {
  RagRouteState state;
  {
    auto cache = state.lock_query_cache();
    query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(4, 0.5f), 16);
    EXPECT_TRUE(query_cache_lookup(*cache, "k"));
    EXPECT_FALSE(query_cache_lookup(*cache, "other"));
  }
  EXPECT_EQ(state.query_cache_counters(), (QueryCacheCounters{16, 1, 0, 0, 1, 1}));
  const auto generation = state.query_cache_generation();
  state.invalidate_query_cache();
  EXPECT_EQ(state.query_cache_generation(), generation + 1);
  EXPECT_EQ(state.query_cache_counters(), (QueryCacheCounters{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(state.worker_permits()->available_permits(), RAG_SQLITE_WORKER_PERMITS);
}

TEST(RagRouteStateTest, ALeadersVectorEntersOnlyWhenNoInvalidationCameSinceItRegistered) {
  RagRouteState state;
  const auto vector = std::make_shared<const std::vector<float>>(4, 0.5f);
  const auto before = state.query_cache_generation();
  EXPECT_TRUE(state.insert_if_current(before, "k", vector));
  EXPECT_EQ(state.query_cache_counters(), (QueryCacheCounters{16, 1, 0, 0, 0, 0}));
  state.invalidate_query_cache();
  EXPECT_FALSE(state.insert_if_current(before, "k", vector));
  EXPECT_EQ(state.query_cache_counters().entries, 0u);
  EXPECT_TRUE(state.insert_if_current(before + 1, "k", vector));
  EXPECT_EQ(state.query_cache_counters().entries, 1u);
}

TEST(RagRouteStateTest, AnInsertRacingAnInvalidationNeverOutlivesIt) {
  // A leader that read the generation before an invalidation started, inserting while it runs: however
  // the two interleave, the cache is empty once both are done (the generation is compared under the
  // cache's lock, which the invalidation takes only after advancing it).
  RagRouteState state;
  const auto vector = std::make_shared<const std::vector<float>>(4, 0.5f);
  constexpr int kRounds = 100000;
  std::atomic<std::uint64_t> generation{0};
  std::barrier start(3), done(3);
  std::thread leader([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      state.insert_if_current(generation.load(), "k", vector);
      done.arrive_and_wait();
    }
  });
  std::thread invalidator([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      state.invalidate_query_cache();
      done.arrive_and_wait();
    }
  });
  int left_behind = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Each round's leader registers before its invalidation starts.
    generation = state.query_cache_generation();
    start.arrive_and_wait();
    done.arrive_and_wait();
    if (state.query_cache_counters().entries != 0) ++left_behind;
    state.invalidate_query_cache();
  }
  leader.join();
  invalidator.join();
  EXPECT_EQ(left_behind, 0);
}

TEST(FlightSlotTest, ACompletionStaysSetForLateWaitersAndTimesOutOtherwise) {
  auto slot = std::make_shared<FlightSlot>();
  EXPECT_FALSE(test_support::run_async(slot->wait(20ms)));
  slot->complete();
  EXPECT_TRUE(slot->completed());
  // A waiter that comes after the completion returns at once, whatever its limit.
  EXPECT_TRUE(test_support::run_async(slot->wait(24h)));
  EXPECT_EQ(slot->waiting(), 0u);
}

TEST(FlightSlotTest, AWaiterWakesAtTheCompletionAndOneThatLeavesLeavesNothingBehind) {
  auto slot = std::make_shared<FlightSlot>();
  // A waiter whose request goes away while it waits.
  auto left = test_support::run_cancelled(slot->wait(24h), [&] {
    test_support::eventually([&] { return slot->waiting() == 1; });
  });
  EXPECT_TRUE(left.aborted());
  EXPECT_EQ(slot->waiting(), 0u);
  // A waiter that is waiting when the slot completes returns true long before its limit.
  auto woken = test_support::run_cancelled(slot->wait(24h), [&] {
    test_support::eventually([&] { return slot->waiting() == 1; });
    slot->complete();
  });
  ASSERT_TRUE(woken.value) << "ended without a value";
  EXPECT_TRUE(*woken.value);
  EXPECT_EQ(slot->waiting(), 0u);
}

TEST(FlightGuardTest, ReleaseRemovesOnlyItsOwnSlotAndWakesItsWaiters) {
  RagRouteState state;
  auto mine = std::make_shared<FlightSlot>();
  auto other = std::make_shared<FlightSlot>();
  {
    QueryEmbeddingFlightGuard guard(state, "k", mine);
    // The registry holds another slot under the key: the guard leaves it there.
    state.flights().slots["k"] = other;
  }
  EXPECT_TRUE(mine->completed());
  EXPECT_FALSE(other->completed());
  EXPECT_EQ(state.flights().slots.count("k"), 1u);
  {
    QueryEmbeddingFlightGuard guard(state, "k", other);
  }
  EXPECT_TRUE(other->completed());
  EXPECT_TRUE(state.flights().slots.empty());
}

}  // namespace
