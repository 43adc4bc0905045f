#include "memory/memory_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "path_validation/field_checks.hpp"

namespace memory_store {

namespace {

using corvanti::err;

constexpr std::string_view kSelectScope =
    "SELECT id, kind, key, value, created_at, last_used_at, use_count, conversation_id FROM memory_items "
    "WHERE scope = ?1 ORDER BY last_used_at DESC";
constexpr std::string_view kSelectByKey =
    "SELECT id, use_count, conversation_id FROM memory_items WHERE scope = ?1 AND key = ?2";
constexpr std::string_view kRefresh =
    "UPDATE memory_items SET kind = ?3, value = ?4, last_used_at = ?5, use_count = ?6, conversation_id = ?7 "
    "WHERE scope = ?1 AND id = ?2";
constexpr std::string_view kInsert =
    "INSERT INTO memory_items (scope, id, kind, key, value, created_at, last_used_at, use_count, conversation_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kImport =
    "INSERT INTO memory_items (scope, id, kind, key, value, created_at, last_used_at, use_count, conversation_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(scope, key) DO UPDATE SET id = excluded.id, kind = excluded.kind, value = excluded.value, "
    "created_at = excluded.created_at, last_used_at = excluded.last_used_at, use_count = excluded.use_count, "
    "conversation_id = excluded.conversation_id";
constexpr std::string_view kDeleteStale =
    "DELETE FROM memory_items WHERE scope = ?1 AND last_used_at < ?2 AND use_count <= ?3";
// Everything after the ones that stay.
constexpr std::string_view kSelectSurplus =
    "SELECT id FROM memory_items WHERE scope = ?1 ORDER BY use_count DESC, last_used_at DESC LIMIT -1 OFFSET ?2";
constexpr std::string_view kDeleteOne = "DELETE FROM memory_items WHERE scope = ?1 AND id = ?2";
constexpr std::string_view kDeleteScope = "DELETE FROM memory_items WHERE scope = ?1";

corvanti::Err<std::string> fail(const sqlite::Error& e) { return err(e.message); }

Done check_field(std::string_view name, std::string_view value, std::size_t limit) {
  return path_validation::validate_text_field(name, value, limit);
}

Done check_conversation_id(const std::optional<std::string>& id) {
  if (!id) return corvanti::ok_unit;
  return check_field("conversationId", *id, kMaxConversationIdBytes);
}

template <class T>
void bind_optional(sqlite::Statement& stmt, int index, const std::optional<T>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind_null(index);
  }
}

// Steps a statement with its bindings set to the end.
Done run(sqlite::Statement& stmt) {
  if (stmt.bind_error()) return fail(*stmt.bind_error());
  if (auto ran = stmt.run(); !ran) return fail(ran.error());
  return corvanti::ok_unit;
}

Outcome<MemoryItem> read_item(const sqlite::Statement& row) {
  MemoryItem item;
  if (auto texts = sqlite::read_texts(row, item.id, item.kind, item.key, item.value); !texts) return fail(texts.error());
  std::int64_t* numbers[] = {&item.created_at, &item.last_used_at, &item.use_count};
  for (int i = 0; i < 3; ++i) {
    auto n = row.int64(4 + i);
    if (!n) return fail(n.error());
    *numbers[i] = *n;
  }
  auto conversation = row.optional_text(7);
  if (!conversation) return fail(conversation.error());
  item.conversation_id = std::move(conversation).value();
  return item;
}

// The stored row of a key, as the refresh of an upsert needs it.
struct KeyRow {
  std::string id;
  std::int64_t use_count = 0;
  std::optional<std::string> conversation_id;
};

Outcome<std::optional<KeyRow>> find_key(sqlite::Connection& conn, std::string_view scope, std::string_view key) {
  auto stmt = conn.prepare_cached(kSelectByKey);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, scope).bind(2, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<KeyRow>();
  KeyRow found;
  auto id = stmt->text(0);
  if (!id) return fail(id.error());
  found.id = std::move(id).value();
  auto count = stmt->int64(1);
  if (!count) return fail(count.error());
  found.use_count = *count;
  auto conversation = stmt->optional_text(2);
  if (!conversation) return fail(conversation.error());
  found.conversation_id = std::move(conversation).value();
  return std::optional<KeyRow>(std::move(found));
}

std::string new_item_id(std::int64_t now) {
  return "mem_" + std::to_string(now) + "_" + uuid::hyphenated(uuid::random_v4()).substr(0, 8);
}

// One upsert or import, in the lock order of the database's writers: the write lock (before any
// check), the scope and count checks, one connection, the transaction; then each entry in order, the
// prune and the commit. Any failure returns before the commit, and the transaction guard rolls back
// (a failed COMMIT included), then the connection goes back and the lock is released.
template <class Entry, class WriteOne>
Outcome<std::size_t> write_scope(rag_store::RagPool& db, std::string_view raw_scope, const std::vector<Entry>& entries,
                                 std::size_t max_entries, std::string_view too_many, sqlite::Transaction::Kind kind,
                                 WriteOne write_one) {
  std::lock_guard lock(db.write_lock());
  auto scope = normalize_scope(raw_scope);
  if (!scope) return err(std::move(scope).error());
  if (entries.size() > max_entries) return err(std::string(too_many) + " (max " + std::to_string(max_entries) + ")");
  const std::int64_t now = now_ms();
  auto conn = db.checkout();
  if (!conn) return err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  auto tx = sqlite::Transaction::begin(c, kind);
  if (!tx) return fail(tx.error());
  std::size_t count = 0;
  for (const Entry& entry : entries) {
    if (Done written = write_one(c, *scope, now, entry); !written) return err(std::move(written).error());
    ++count;
  }
  if (Done pruned = prune_scope(c, *scope, now); !pruned) return err(std::move(pruned).error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return count;
}

}  // namespace

bool is_memory_kind(std::string_view kind) {
  return std::find(std::begin(kMemoryKinds), std::end(kMemoryKinds), kind) != std::end(kMemoryKinds);
}

Outcome<std::string> normalize_scope(std::string_view scope) {
  const std::string_view trimmed = text::trim_lenient(scope);
  if (Done checked = check_field("scope", trimmed, kMaxScopeBytes); !checked) return err(std::move(checked).error());
  if (trimmed.empty()) return std::string(kGlobalScope);
  return std::string(trimmed);
}

Done validate_candidate(std::string_view kind, std::string_view key, std::string_view value) {
  if (!is_memory_kind(kind)) return err("unknown memory kind: " + std::string(kind));
  if (Done checked = check_field("key", key, kMaxKeyBytes); !checked) return checked;
  return check_field("value", value, kMaxValueBytes);
}

Done prune_scope(sqlite::Connection& conn, std::string_view scope, std::int64_t now_ms) {
  auto stale = sqlite::execute(conn, kDeleteStale, scope, now_ms - kStaleAfterMs, kStaleMaxUseCount);
  if (!stale) return fail(stale.error());
  std::vector<std::string> surplus;
  auto listed = sqlite::for_each_row(
      conn, kSelectSurplus,
      [&](const sqlite::Statement& row) -> sqlite::Status {
        auto id = row.text(0);
        if (!id) return err(std::move(id).error());
        surplus.push_back(std::move(id).value());
        return corvanti::ok_unit;
      },
      scope, static_cast<std::int64_t>(kMaxItemsPerScope));
  if (!listed) return fail(listed.error());
  for (const std::string& id : surplus) {
    if (auto deleted = sqlite::execute(conn, kDeleteOne, scope, id); !deleted) return fail(deleted.error());
  }
  return corvanti::ok_unit;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Outcome<std::vector<MemoryItem>> MemoryStore::list_items(std::string_view raw_scope) {
  auto scope = normalize_scope(raw_scope);
  if (!scope) return err(std::move(scope).error());
  auto conn = db_.checkout();
  if (!conn) return err(std::move(conn).error());
  std::vector<MemoryItem> items;
  auto listed = sqlite::for_each_row(
      conn->get(), kSelectScope,
      [&](const sqlite::Statement& row) -> sqlite::Status {
        auto item = read_item(row);
        if (!item) return err(sqlite::Error{1, std::move(item).error()});
        items.push_back(std::move(item).value());
        return corvanti::ok_unit;
      },
      *scope);
  if (!listed) return fail(listed.error());
  return items;
}

Outcome<std::size_t> MemoryStore::upsert_candidates(std::string_view scope, const std::vector<MemoryCandidate>& candidates) {
  auto upsert_one = [](sqlite::Connection& c, const std::string& scope, std::int64_t now,
                       const MemoryCandidate& candidate) -> Done {
    if (Done valid = validate_candidate(candidate.kind, candidate.key, candidate.value); !valid) return valid;
    if (Done valid = check_conversation_id(candidate.conversation_id); !valid) return valid;
    auto found = find_key(c, scope, candidate.key);
    if (!found) return err(std::move(found).error());
    if (*found) {
      const KeyRow& row = **found;
      // A count at the top of the range stays there instead of overflowing.
      const std::int64_t count =
          row.use_count == std::numeric_limits<std::int64_t>::max() ? row.use_count : row.use_count + 1;
      auto stmt = c.prepare_cached(kRefresh);
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, scope).bind(2, row.id).bind(3, candidate.kind).bind(4, candidate.value).bind(5, now).bind(6, count);
      bind_optional(*stmt, 7, candidate.conversation_id ? candidate.conversation_id : row.conversation_id);
      return run(*stmt);
    }
    auto stmt = c.prepare_cached(kInsert);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, scope).bind(2, new_item_id(now)).bind(3, candidate.kind).bind(4, candidate.key);
    stmt->bind(5, candidate.value).bind(6, now).bind(7, now).bind(8, std::int64_t{1});
    bind_optional(*stmt, 9, candidate.conversation_id);
    return run(*stmt);
  };
  // The look-up of a key comes before its write: the file's write lock is taken at BEGIN, so the
  // transaction never has to upgrade a read snapshot that another process has made stale.
  return write_scope(db_, scope, candidates, kMaxCandidates, "too many memory candidates",
                     sqlite::Transaction::Kind::Immediate, upsert_one);
}

Outcome<std::size_t> MemoryStore::import_items(std::string_view scope, const std::vector<MemoryItem>& items) {
  auto import_one = [](sqlite::Connection& c, const std::string& scope, std::int64_t now, const MemoryItem& item) -> Done {
    if (Done valid = validate_candidate(item.kind, item.key, item.value); !valid) return valid;
    if (Done valid = check_field("id", item.id, kMaxIdBytes); !valid) return valid;
    if (Done valid = check_conversation_id(item.conversation_id); !valid) return valid;
    const std::int64_t created_at = item.created_at > 0 ? item.created_at : now;
    const std::int64_t last_used_at = item.last_used_at > 0 ? item.last_used_at : created_at;
    const std::int64_t use_count = item.use_count >= 2 ? item.use_count : 1;
    auto stmt = c.prepare_cached(kImport);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, scope).bind(2, item.id).bind(3, item.kind).bind(4, item.key).bind(5, item.value);
    stmt->bind(6, created_at).bind(7, last_used_at).bind(8, use_count);
    bind_optional(*stmt, 9, item.conversation_id);
    return run(*stmt);
  };
  // Its first statement writes: a deferred transaction takes the file's write lock there.
  return write_scope(db_, scope, items, kMaxImportItems, "too many memory items to import",
                     sqlite::Transaction::Kind::Deferred, import_one);
}

Outcome<std::size_t> MemoryStore::reset_scope(std::string_view raw_scope) {
  std::lock_guard lock(db_.write_lock());
  auto scope = normalize_scope(raw_scope);
  if (!scope) return err(std::move(scope).error());
  auto conn = db_.checkout();
  if (!conn) return err(std::move(conn).error());
  auto deleted = sqlite::execute(conn->get(), kDeleteScope, *scope);
  if (!deleted) return fail(deleted.error());
  return static_cast<std::size_t>(*deleted);
}

}  // namespace memory_store
