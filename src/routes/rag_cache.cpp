#include "routes/rag_cache.hpp"

#include <atomic>

namespace routes::rag {

namespace {

std::atomic<std::uint64_t> query_cache_generation_counter{0};

struct CacheCell {
  std::mutex mutex;
  QueryEmbeddingCache cache;
};

CacheCell& cache_cell() {
  static CacheCell cell;
  return cell;
}

}  // namespace

LockedQueryCache lock_query_cache() {
  CacheCell& cell = cache_cell();
  return LockedQueryCache(cell.mutex, cell.cache);
}

std::uint64_t query_cache_generation() { return query_cache_generation_counter.load(); }

void invalidate_query_cache() {
  query_cache_generation_counter.fetch_add(1);
  auto cache = lock_query_cache();
  cache->entries.clear();
  cache->bytes = 0;
}

}  // namespace routes::rag
