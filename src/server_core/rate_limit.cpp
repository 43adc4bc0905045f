#include "server_core/rate_limit.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <unordered_map>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace rate_limit {

namespace {

using enum RoutePlane;

// The route class table. Routes without a row of their own are classed through a shorter row or fall
// to Data.
constexpr std::array<std::pair<std::string_view, RoutePlane>, 67> kRows = {{
    {"/chat", Data},
    {"/complete", Data},
    {"/embed-batch", Data},
    {"/embed", Data},
    {"/diagnostics", Data},
    {"/tokenize", Data},
    {"/pull", Data},
    {"/git/commit", Data},
    {"/rag/search", Data},
    {"/rag/upsert", Data},
    {"/rag/delete", Data},
    {"/rag/rename", Data},
    {"/rag/chunks", Data},
    {"/rag/index/start", Data},
    {"/rag/reset", Data},
    {"/rag/backup", Data},
    {"/rag/index/cancel", Data},
    {"/memory/upsert", Data},
    {"/memory/import", Data},
    {"/memory/reset", Data},
    {"/code-graph/persist", Data},
    {"/code-graph/delete", Data},
    {"/rag/index/events", Control},
    {"/rag/restore", Control},
    {"/rag/mtime", Control},
    {"/health/details", Control},
    {"/health", Control},
    {"/ollama-health-details", Control},
    {"/system-health", Control},
    {"/api/ps", Control},
    {"/concurrency-status", Control},
    {"/models", Control},
    {"/local-models", Control},
    {"/hardware", Control},
    {"/vram-status", Control},
    {"/disk-space", Control},
    {"/recommend-models", Control},
    {"/recommend-model", Control},
    {"/recommend-defaults", Control},
    {"/model-selection/current", Control},
    {"/policy-4gb/status", Control},
    {"/policy-4gb/dogfood/status", Control},
    {"/git/status", Control},
    {"/git/diff", Control},
    {"/history", Control},
    {"/conversations", Control},
    {"/conversations/backup", Control},
    {"/conversations/restore", Control},
    {"/runtime/admit", Control},
    {"/runtime/plan", Control},
    {"/runtime/remote-handshake", Control},
    {"/rag/index/status", Control},
    {"/rag/mtimes", Control},
    {"/memory/items", Control},
    {"/code-graph/load", Control},
    {"/code-graph/stats", Control},
    {"/workspaces/register", Control},
    {"/workspaces/invalidate", Control},
    {"/runtime/residents", Exempt},
    {"/warmup", Exempt},
    {"/delete", Exempt},
    {"/ollama-url", Exempt},
    {"/embed-ollama-url", Exempt},
    {"/policy-4gb/qualify", Exempt},
    {"/policy-4gb/invalidate", Exempt},
    {"/policy-4gb/dogfood/export", Exempt},
    {"/policy-4gb/dogfood/reset", Exempt},
}};

const std::unordered_map<std::string_view, RoutePlane>& row_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, RoutePlane>();
    for (const auto& [path, plane] : kRows) m->emplace(path, plane);
    return m;
  }();
  return *index;
}

std::uint32_t limit_for(RoutePlane plane, std::string_view peer) {
  const bool loopback = peer == "127.0.0.1" || peer == "::1";
  if (plane == Data) return loopback ? 120 : 30;
  return loopback ? 300 : 60;
}

bool is_id_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
}

constexpr std::size_t kMaxClientId = 32;

// The client id of the header, lower-cased into `lowered` when it is the header's own; "anonymous"
// otherwise.
std::string_view client_id_view(std::optional<std::string_view> header, char (&lowered)[kMaxClientId]) {
  constexpr std::string_view kAnonymous = "anonymous";
  if (!header || !http::is_visible_ascii(*header)) return kAnonymous;
  // Visible ASCII is valid UTF-8, and the only Unicode white space it holds is ASCII.
  const std::string_view id = text::trim(*header);
  if (id.empty() || id.size() > kMaxClientId) return kAnonymous;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (!is_id_char(c)) return kAnonymous;
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(lowered, id.size());
}

}  // namespace

std::string_view plane_name(RoutePlane plane) {
  switch (plane) {
    case Control: return "Control";
    case Data: return "Data";
    case Exempt: return "Exempt";
  }
  return "Data";
}

std::string client_id(std::optional<std::string_view> header) {
  char lowered[kMaxClientId];
  return std::string(client_id_view(header, lowered));
}

RoutePlane route_plane(std::string_view path) {
  const auto& index = row_index();
  // A row matches when it equals the path or is followed by "/" in it: try the path itself, then each
  // prefix that ends before a "/", longest first.
  std::string_view candidate = path;
  for (;;) {
    if (auto it = index.find(candidate); it != index.end()) return it->second;
    const std::size_t slash = candidate.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    candidate = candidate.substr(0, slash);
  }
  return Data;
}

BucketLock::BucketLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}
BucketLock::~BucketLock() { pthread_mutex_destroy(&mutex_); }
void BucketLock::lock() { pthread_mutex_lock(&mutex_); }
void BucketLock::unlock() { pthread_mutex_unlock(&mutex_); }

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A bucket, with its key ("<peer>|<client id>" and the plane) in the same block of memory: the key's
// characters follow the node.
struct Node {
  // The shard's buckets in the order their windows began, oldest first; a spare node is in the list of
  // spares through `newer`.
  Node* older;
  Node* newer;
  std::size_t hash;
  TimePoint window_start;
  std::uint32_t count;
  std::uint32_t key_size;
  std::uint32_t key_room;  // characters the node's block has room for
  RoutePlane plane;        // Control or Data

  char* key_data() { return reinterpret_cast<char*>(this + 1); }
  std::string_view key() { return {key_data(), key_size}; }
};

// Room for the key of every caller of a server on 127.0.0.1 ("127.0.0.1|" and a client id of up to 32
// characters). A node of this room is reused after a prune; a node for a longer key (another peer's,
// say) is a block of its own size.
constexpr std::size_t kKeyRoom = 48;

// A place of a shard's table: a bucket's hash beside the bucket, so that a lookup compares hashes in
// the table and reads only the bucket it finds (a new caller's check reads none). Empty: no node.
struct Entry {
  std::size_t hash;
  Node* node;
};

// Places of a table, a power of two of them, filled by linear probing: an entry is at the first free
// place from its hash's own, and no empty place lies between the two.
struct Table {
  std::unique_ptr<Entry[]> entries;
  std::size_t capacity = 0;

  std::size_t mask() const { return capacity - 1; }
  std::size_t home(std::size_t hash) const { return hash & mask(); }

  Entry* find(std::size_t hash, RoutePlane plane, std::string_view key) const {
    for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
      Entry& e = entries[i];
      if (e.node == nullptr) return nullptr;
      if (e.hash == hash && e.node->plane == plane && e.node->key() == key) return &e;
    }
  }
  Entry* place_of(const Node* n) const {
    for (std::size_t i = home(n->hash);; i = (i + 1) & mask()) {
      Entry& e = entries[i];
      if (e.node == nullptr) return nullptr;
      if (e.node == n) return &e;
    }
  }
  void put(std::size_t hash, Node* n) const {
    std::size_t i = home(hash);
    while (entries[i].node != nullptr) i = (i + 1) & mask();
    entries[i] = Entry{hash, n};
  }
  // Empties a place, moving back the entries after it that would otherwise be cut off from their own
  // place by the gap.
  void erase(Entry& e) const {
    std::size_t gap = static_cast<std::size_t>(&e - entries.get());
    for (std::size_t i = (gap + 1) & mask(); entries[i].node != nullptr; i = (i + 1) & mask()) {
      // The entry at i stays where it is when its own place lies after the gap, up to i.
      const std::size_t own = home(entries[i].hash);
      const bool stays = ((i - own) & mask()) < ((i - gap) & mask());
      if (!stays) {
        entries[gap] = entries[i];
        gap = i;
      }
    }
    entries[gap] = Entry{};
  }
};

// Places of the old table whose entries move to the grown one with each new bucket (with the rest of
// the run of entries they end in): the move is over well before the table has to grow again.
constexpr std::size_t kPlacesMovedPerInsert = 4;

bool expired(const Node& b, TimePoint now) { return now - b.window_start >= kWindow; }

}  // namespace

// A shard's buckets: a hash table of entries (at most half of its places full), the same buckets in
// window order, and the nodes a prune freed, kept for the next new callers (no more than there are live
// buckets).
//
// The table grows to twice its places when it would be more than half full. The entries move to the new
// table a few places at a time, with each new bucket, so that no check waits while a large shard is
// spread out again. The move goes round the old table from a place that was empty when it began, one
// whole run of entries at a time: an entry whose own old place has been passed is in the new table; one
// whose place is still ahead is in the old table, unless it is a new bucket's (new entries go to the
// new table).
struct alignas(64) Buckets::Shard {
  BucketLock lock;
  Table table;
  Table old;                 // while entries move: the table before the growth
  std::size_t move_from = 0;  // where the move began in `old`
  std::size_t moved = 0;      // the places of `old` passed from there
  std::size_t size = 0;
  std::size_t uncounted = 0;  // new buckets not yet in Buckets::size_
  Node* oldest = nullptr;
  Node* newest = nullptr;
  Node* spare = nullptr;  // freed nodes, through `newer`
  std::size_t spare_count = 0;

  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    for (Node* n = oldest; n != nullptr;) {
      Node* next = n->newer;
      destroy(n);
      n = next;
    }
    for (Node* n = spare; n != nullptr;) {
      Node* next = n->newer;
      destroy(n);
      n = next;
    }
  }

  // True while an entry of this hash may be in the old table: its place there has not been passed.
  bool maybe_in_old(std::size_t hash) const {
    return old.capacity != 0 && ((old.home(hash) - move_from) & old.mask()) >= moved;
  }

  Node* find(std::string_view key, RoutePlane plane, std::size_t hash) const {
    if (table.capacity == 0) return nullptr;
    Entry* e = maybe_in_old(hash) ? old.find(hash, plane, key) : nullptr;
    if (e == nullptr) e = table.find(hash, plane, key);
    return e ? e->node : nullptr;
  }

  // A new bucket for the key, its window beginning at `now`, the newest in window order.
  Node* insert(std::string_view key, RoutePlane plane, std::size_t hash, TimePoint now) {
    if (2 * (size + 1) > table.capacity) grow();
    if (old.capacity != 0) move_some(kPlacesMovedPerInsert);
    Node* n = make(key.size());
    n->hash = hash;
    n->window_start = now;
    n->count = 0;
    n->key_size = static_cast<std::uint32_t>(key.size());
    n->plane = plane;
    std::memcpy(n->key_data(), key.data(), key.size());
    table.put(hash, n);
    append(n);
    ++size;
    return n;
  }

  void unlink(Node* n) {
    (n->older ? n->older->newer : oldest) = n->newer;
    (n->newer ? n->newer->older : newest) = n->older;
    n->older = n->newer = nullptr;
  }
  void append(Node* n) {
    n->older = newest;
    n->newer = nullptr;
    (newest ? newest->newer : oldest) = n;
    newest = n;
  }

  // Removes every bucket whose window began kWindow or more before `now`: they are at the front. The
  // clock is monotonic and read under this shard's lock, so every bucket's window began no earlier
  // than that of the one before it. Returns how many went.
  std::size_t prune(TimePoint now) {
    std::size_t removed = 0;
    while (oldest && expired(*oldest, now)) {
      Node* n = oldest;
      unlink(n);
      Entry* e = maybe_in_old(n->hash) ? old.place_of(n) : nullptr;
      if (e != nullptr) {
        old.erase(*e);
      } else {
        table.erase(*table.place_of(n));
      }
      --size;
      release(n);
      ++removed;
    }
    // No more blocks are kept than there are live buckets.
    while (spare_count > size) {
      Node* n = spare;
      spare = n->newer;
      --spare_count;
      destroy(n);
    }
    return removed;
  }

 private:
  static void destroy(Node* n) { ::operator delete(static_cast<void*>(n)); }

  Node* make(std::size_t key_size) {
    if (key_size <= kKeyRoom && spare != nullptr) {
      Node* n = spare;
      spare = n->newer;
      --spare_count;
      return n;
    }
    const std::size_t room = std::max(key_size, kKeyRoom);
    Node* n = static_cast<Node*>(::operator new(sizeof(Node) + room));
    n->key_room = static_cast<std::uint32_t>(room);
    return n;
  }

  // Keeps a block of the usual room for the next new caller (the prune that frees it then keeps no more
  // than there are live buckets).
  void release(Node* n) {
    if (n->key_room != kKeyRoom) {
      destroy(n);
      return;
    }
    n->newer = spare;
    spare = n;
    ++spare_count;
  }

  // Twice the places (16 at first); the entries move over with the inserts that follow.
  void grow() {
    if (old.capacity != 0) move_some(old.capacity);  // the last growth's move is done first
    const std::size_t capacity = table.capacity == 0 ? 16 : table.capacity * 2;
    // Made before anything changes: when it cannot be had, the shard stays as it was.
    auto entries = std::make_unique<Entry[]>(capacity);
    old = std::move(table);
    table.entries = std::move(entries);
    table.capacity = capacity;
    if (old.capacity == 0) return;
    // The table is at most half full: there is an empty place to begin from.
    move_from = 0;
    while (old.entries[move_from].node != nullptr) ++move_from;
    moved = 0;
  }

  // Moves the entries of `n` more places of the old table, and of the rest of the run they end in, to
  // the new one.
  void move_some(std::size_t n) {
    for (std::size_t done = 0; moved < old.capacity; ++moved, ++done) {
      Entry& e = old.entries[(move_from + moved) & old.mask()];
      if (e.node == nullptr) {
        if (done >= n) break;
        continue;
      }
      table.put(e.hash, e.node);
      e = Entry{};
    }
    if (moved == old.capacity) old = Table{};
  }
};

std::uint64_t sip_hash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  const char* p = bytes.data();
  for (const char* end = p + (n & ~std::size_t{7}); p != end; p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

// A key drawn at random for a new map.
Buckets::HashKey random_key() {
  std::uint64_t words[2] = {};
  // Straight from the kernel: a request this small is answered whole once the kernel's source is ready
  // (and, unlike OpenSSL's generator, sets nothing up on first use).
  if (::getrandom(words, sizeof words, 0) != static_cast<ssize_t>(sizeof words) &&
      RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) {
    // Both sources failed (they practically never do): fall back to the kernel's device.
    std::random_device rd;
    for (std::uint64_t& word : words) word = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  return {words[0], words[1]};
}

}  // namespace

Buckets::Buckets(Clock clock) : Buckets(std::move(clock), random_key()) {}

Buckets::Buckets(Clock clock, HashKey key)
    : clock_(std::move(clock)), key_{key.k0, key.k1}, shards_(std::make_unique<Shard[]>(kShards)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::size_t Buckets::key_hash(std::string_view caller, RoutePlane plane) const {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return static_cast<std::size_t>(sip_hash_1_3(key_[0], key_[1], caller)) * 31 + static_cast<std::size_t>(plane);
}

Buckets::~Buckets() = default;

std::size_t Buckets::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].lock);
    n += shards_[i].size;
  }
  return n;
}

// Twice kPruneAbove: above this count a new bucket need not be counted at once.
constexpr std::size_t kCountEachBelow = 2 * kPruneAbove;

void Buckets::count_new_bucket(Shard& shard) {
  // A prune in progress has made itself known before it took this shard's lock, or takes the lock after
  // this check has let it go and counts what this shard left uncounted.
  if (prunes_running_.load(std::memory_order_acquire) == 0 && size_.load(std::memory_order_relaxed) > kCountEachBelow) {
    ++shard.uncounted;
    return;
  }
  size_.fetch_add(1 + shard.uncounted, std::memory_order_relaxed);
  shard.uncounted = 0;
}

void Buckets::prune_shard(Shard& shard, TimePoint now) {
  const std::size_t removed = shard.prune(now);
  size_.fetch_add(shard.uncounted, std::memory_order_relaxed);
  size_.fetch_sub(removed, std::memory_order_relaxed);
  shard.uncounted = 0;
}

bool Buckets::claim_prune(TimePoint now) {
  // The time first: once prunes happen, most checks fall within a second of the last one.
  const std::int64_t at = now.time_since_epoch().count();
  std::int64_t last = last_prune_.load(std::memory_order_relaxed);
  if (last != kNever && TimePoint::duration(at - last) < kPruneEvery) return false;
  if (size_.load(std::memory_order_relaxed) <= kPruneAbove) return false;
  // Of the checks that find the prune due at once, one makes it.
  return last_prune_.compare_exchange_strong(last, at, std::memory_order_relaxed);
}

bool check(Buckets& buckets, std::string_view peer, std::string_view client, RoutePlane plane) {
  static_assert(sizeof(std::size_t) * 8 > Buckets::kShardBits);
  const std::uint32_t limit = limit_for(plane, peer);
  const RoutePlane bucket_plane = plane == Exempt ? Control : plane;

  char stack[96];
  std::string heap;
  std::string_view caller;
  if (peer.size() + 1 + client.size() <= sizeof stack) {
    std::size_t n = 0;
    for (char c : peer) stack[n++] = c;
    stack[n++] = '|';
    for (char c : client) stack[n++] = c;
    caller = std::string_view(stack, n);
  } else {
    heap.reserve(peer.size() + 1 + client.size());
    heap.append(peer).append("|").append(client);
    caller = heap;
  }
  const std::size_t hash = buckets.key_hash(caller, bucket_plane);
  const std::size_t home = hash >> (sizeof(std::size_t) * 8 - Buckets::kShardBits);
  Buckets::Shard& shard = buckets.shards_[home];

  TimePoint now;
  bool prune = false;
  bool admitted = false;
  {
    std::lock_guard lock(shard.lock);
    now = buckets.clock_();
    if (buckets.claim_prune(now)) {
      prune = true;
      buckets.prunes_running_.fetch_add(1, std::memory_order_relaxed);
      buckets.prune_shard(shard, now);
    }
    Node* bucket = shard.find(caller, bucket_plane, hash);
    if (bucket == nullptr) {
      bucket = shard.insert(caller, bucket_plane, hash, now);
      buckets.count_new_bucket(shard);
    }
    if (expired(*bucket, now)) {
      bucket->count = 1;
      bucket->window_start = now;
      shard.unlink(bucket);
      shard.append(bucket);
      admitted = true;
    } else if (bucket->count < limit) {
      ++bucket->count;
      admitted = true;
    }
  }
  // The other shards are pruned one at a time, each under its own lock, with the same instant. What
  // a prune removes is only what a check would treat as a new bucket anyway, so checks that run
  // meanwhile decide as they would after it.
  if (prune) {
    for (std::size_t i = 0; i < Buckets::kShards; ++i) {
      if (i == home) continue;
      Buckets::Shard& other = buckets.shards_[i];
      std::lock_guard lock(other.lock);
      buckets.prune_shard(other, now);
    }
    // Every bucket added before this is counted; the checks that see this see the count of them all.
    buckets.prunes_running_.fetch_sub(1, std::memory_order_release);
  }
  return admitted;
}

namespace {

boost::asio::awaitable<http::Response> refuse(std::string peer, std::string client, std::string path, RoutePlane plane) {
  static const auto log = logging::get("rate_limit");
  log->warn("[rate_limit] rejected request from {} client={} on {} plane={} (limit exceeded)", peer, client,
            text::loggable(path), plane_name(plane));
  http::Response refused(429);
  refused.headers.add("retry-after", "1");
  refused.body = "rate limit exceeded";
  co_return refused;
}

}  // namespace

http::Middleware middleware(std::shared_ptr<Buckets> buckets) {
  // Not a coroutine itself: an admitted request goes on to the inner handler's own coroutine.
  return [buckets = std::move(buckets)](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    const std::string_view peer = req.peer ? std::string_view(req.peer->address) : std::string_view("unknown");
    char lowered[kMaxClientId];
    const std::string_view client = client_id_view(req.headers.first(std::string_view("x-corvanti-client")), lowered);
    const RoutePlane plane = route_plane(req.path);
    if (check(*buckets, peer, client, plane)) return next(req);
    return refuse(std::string(peer), std::string(client), req.path, plane);
  };
}

}  // namespace rate_limit
