#pragma once
// The process-wide cache of query embeddings of the retrieval search, and its generation counter.
//
// The cache stays empty until the search fills it; its lookup, insertion, limits and counters come
// with the search. Invalidation empties it for every workspace whenever stored retrieval data changes
// or a workspace is invalidated. The generation counter lets a search that computed a vector across
// an invalidation leave it out of the cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace routes::rag {

struct QueryEmbeddingCacheEntry {
  std::shared_ptr<const std::vector<float>> vector;
  std::uint64_t bytes = 0;  // four per float
};

struct QueryEmbeddingCache {
  std::unordered_map<std::string, QueryEmbeddingCacheEntry> entries;  // by query key
  std::uint64_t bytes = 0;                                            // sum of the entries' bytes
};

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

// Locks the process-wide cache, created empty on first use.
LockedQueryCache lock_query_cache();

// The generation counter: starts at 0 and is advanced by 1 by every invalidation, never otherwise.
std::uint64_t query_cache_generation();

// Advances the generation counter, then under the cache's lock drops every entry and sets the byte
// total to zero. Never fails.
void invalidate_query_cache();

}  // namespace routes::rag
