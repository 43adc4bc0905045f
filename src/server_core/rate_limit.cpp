#include "server_core/rate_limit.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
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

std::size_t key_hash(std::string_view caller, RoutePlane plane) {
  return std::hash<std::string_view>{}(caller) * 31 + static_cast<std::size_t>(plane);
}

// A bucket, with its key ("<peer>|<client id>" and the plane) in the same block of memory: the key's
// characters follow the node.
struct Node {
  Node* next_in_slot;  // the next node of the shard's hash slot
  // The shard's buckets in the order their windows began, oldest first.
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

// Old slots whose nodes move to the grown table with each new bucket: the move is over well before
// the table has to grow again.
constexpr std::size_t kSlotsMovedPerInsert = 4;

bool expired(const Node& b, TimePoint now) { return now - b.window_start >= kWindow; }

}  // namespace

// A shard's buckets: a hash table of nodes chained per slot (a power of two of them, at most one node
// a slot on average), the same nodes in window order, and the nodes a prune freed, kept for the next
// new callers (no more than there are live buckets).
//
// The table grows to twice its slots when it holds more nodes than slots. The nodes move to the new
// slots a few old slots at a time, with each new bucket, so that no check waits while a large shard
// is spread out again: until an old slot has moved, its nodes (and new ones of its keys) stay in it.
struct alignas(64) Buckets::Shard {
  BucketLock lock;
  std::unique_ptr<Node*[]> slots;
  std::size_t slot_count = 0;
  std::unique_ptr<Node*[]> old_slots;  // while nodes move: the slots before the growth
  std::size_t old_count = 0;
  std::size_t moved = 0;               // old slots [0, moved) are empty, their nodes in `slots`
  std::size_t size = 0;
  Node* oldest = nullptr;
  Node* newest = nullptr;
  Node* spare = nullptr;  // freed nodes, through next_in_slot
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
      Node* next = n->next_in_slot;
      destroy(n);
      n = next;
    }
  }

  // The slot whose chain holds the nodes of this hash.
  Node*& slot_of(std::size_t hash) const {
    if (old_count != 0) {
      const std::size_t old = hash & (old_count - 1);
      if (old >= moved) return old_slots[old];
    }
    return slots[hash & (slot_count - 1)];
  }

  Node* find(std::string_view key, RoutePlane plane, std::size_t hash) const {
    if (slot_count == 0) return nullptr;
    for (Node* n = slot_of(hash); n != nullptr; n = n->next_in_slot) {
      if (n->hash == hash && n->plane == plane && n->key() == key) return n;
    }
    return nullptr;
  }

  // A new bucket for the key, its window beginning at `now`, the newest in window order.
  Node* insert(std::string_view key, RoutePlane plane, std::size_t hash, TimePoint now) {
    if (size + 1 > slot_count) grow();
    if (old_count != 0) move_some(kSlotsMovedPerInsert);
    Node* n = make(key.size());
    n->hash = hash;
    n->window_start = now;
    n->count = 0;
    n->key_size = static_cast<std::uint32_t>(key.size());
    n->plane = plane;
    std::memcpy(n->key_data(), key.data(), key.size());
    Node*& head = slot_of(hash);
    n->next_in_slot = head;
    head = n;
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
      Node** link = &slot_of(n->hash);
      while (*link != n) link = &(*link)->next_in_slot;
      *link = n->next_in_slot;
      --size;
      release(n);
      ++removed;
    }
    return removed;
  }

 private:
  static void destroy(Node* n) { ::operator delete(static_cast<void*>(n)); }

  Node* make(std::size_t key_size) {
    if (key_size <= kKeyRoom && spare != nullptr) {
      Node* n = spare;
      spare = n->next_in_slot;
      --spare_count;
      return n;
    }
    const std::size_t room = std::max(key_size, kKeyRoom);
    Node* n = static_cast<Node*>(::operator new(sizeof(Node) + room));
    n->key_room = static_cast<std::uint32_t>(room);
    return n;
  }

  void release(Node* n) {
    if (n->key_room != kKeyRoom || spare_count >= size) {
      destroy(n);
      return;
    }
    n->next_in_slot = spare;
    spare = n;
    ++spare_count;
  }

  // Twice the slots (16 at first); the nodes move over with the inserts that follow.
  void grow() {
    if (old_count != 0) move_some(old_count);  // the last growth's move is done first
    const std::size_t count = slot_count == 0 ? 16 : slot_count * 2;
    old_slots = std::move(slots);
    old_count = slot_count;
    moved = 0;
    slots = std::make_unique<Node*[]>(count);
    slot_count = count;
    if (old_count == 0) old_slots.reset();
  }

  // Moves the nodes of up to `n` more old slots to the new ones.
  void move_some(std::size_t n) {
    const std::size_t end = std::min(old_count, moved + n);
    for (; moved < end; ++moved) {
      for (Node* node = old_slots[moved]; node != nullptr;) {
        Node* next = node->next_in_slot;
        Node*& head = slots[node->hash & (slot_count - 1)];
        node->next_in_slot = head;
        head = node;
        node = next;
      }
      old_slots[moved] = nullptr;
    }
    if (moved == old_count) {
      old_slots.reset();
      old_count = 0;
      moved = 0;
    }
  }
};

Buckets::Buckets(Clock clock) : clock_(std::move(clock)), shards_(std::make_unique<Shard[]>(kShards)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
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

bool Buckets::claim_prune(TimePoint now) {
  if (size_.load(std::memory_order_relaxed) <= kPruneAbove) return false;
  const std::int64_t at = now.time_since_epoch().count();
  std::int64_t last = last_prune_.load(std::memory_order_relaxed);
  if (last != kNever && TimePoint::duration(at - last) < kPruneEvery) return false;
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
  const std::size_t hash = key_hash(caller, bucket_plane);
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
      buckets.size_.fetch_sub(shard.prune(now), std::memory_order_relaxed);
    }
    Node* bucket = shard.find(caller, bucket_plane, hash);
    if (bucket == nullptr) {
      bucket = shard.insert(caller, bucket_plane, hash, now);
      buckets.size_.fetch_add(1, std::memory_order_relaxed);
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
      buckets.size_.fetch_sub(other.prune(now), std::memory_order_relaxed);
    }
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
