/*
 * Implements the conversation store over the history database: listing, choosing the active
 * conversation, creating, appending, loading, clearing, renaming and deleting a project's
 * conversations. Listing and loading first import the project's older JSON history. Several calls
 * go through resolve_conversation_id, which picks the conversation meant from an explicit id, the
 * active row or the latest creation. Ownership is checked by matching both the id and the project
 * path, and an active row counts only when its conversation belongs to the same project.
 * Multi-statement changes that must stay consistent run in immediate transactions, and reads and
 * message appends are repeated through db_retry.
 */
#include "history/store.hpp"

#include <limits>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "history/legacy_import.hpp"
#include "common/env.hpp"

namespace history {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("history");
  return logger;
}

// The join drops an active row whose conversation is gone or belongs to another project, so the
// result is either a conversation of this project or no row.
constexpr std::string_view kActiveQuery =
    "SELECT c.id\n"
    "FROM active_conversations a\n"
    "JOIN conversations c ON c.id = a.conv_id AND c.project_path = a.project_path\n"
    "WHERE a.project_path = ?1";
// INSERT OR REPLACE removes a row that conflicts with the new one instead of failing.
constexpr std::string_view kActivate = "INSERT OR REPLACE INTO active_conversations (project_path, conv_id) VALUES (?1, ?2)";
// EXISTS yields exactly one row holding 0 or 1, whatever the number of matches.
constexpr std::string_view kOwnership =
    "SELECT EXISTS(\n"
    "SELECT 1 FROM conversations WHERE id = ?1 AND project_path = ?2\n"
    ")";

// An optional id that is missing or empty counts as absent.
std::optional<std::string_view> given(std::optional<std::string_view> id) {
  if (id && id->empty()) return std::nullopt;
  return id;
}

// True only when a conversation with this id belongs to this project; bind_all fills ?1 with the
// id and ?2 with the project, matching the order in kOwnership.
sqlite::Result<bool> owns(sqlite::Connection& conn, std::string_view project, std::string_view id) {
  auto stmt = conn.prepare_cached(kOwnership);
  if (!stmt) return corvanti::err(std::move(stmt).error());
  stmt->bind_all(id, project);
  auto row = stmt->step();
  if (!row) return corvanti::err(std::move(row).error());
  if (!*row) return false;
  auto value = stmt->int64(0);
  if (!value) return corvanti::err(std::move(value).error());
  return *value != 0;
}

}  // namespace

std::size_t title_max_len() {
  const auto value = env::get_utf8(kTitleLengthVariable);
  if (!value.is_text()) return kDefaultTitleLength;
  std::string_view s = value.bytes;
  // One leading plus is accepted and stripped; a lone "+" becomes empty and gives the default, and
  // "++5" fails on the second '+'.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultTitleLength;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultTitleLength;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Checks before multiplying that n*10+digit still fits in size_t, so a longer number gives 50
    // instead of wrapping. For "+120" the loop gives 1, 12, then 120; "12a" gives 50, and "0"
    // gives 0.
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return kDefaultTitleLength;
    n = n * 10 + digit;
  }
  return n;
}

std::string automatic_title(std::string_view content, std::size_t max_chars) {
  return std::string(text::first_chars(content, max_chars));
}

Outcome<std::vector<ConversationSummary>> list_conversations(HistoryPool& db, std::string_view project) {
  // The import runs before the query, so conversations from the older JSON history appear in this
  // listing; its failures are absorbed, so the listing goes ahead regardless.
  migrate_from_json(db, project);
  return db_retry([&]() -> Outcome<std::vector<ConversationSummary>> {
    // The connection is checked out inside the retried unit, so each attempt makes its own
    // checkout.
    auto conn = checkout_connection(db);
    if (!conn) return corvanti::err(std::move(conn).error());
    std::vector<ConversationSummary> out;
    auto read = sqlite::for_each_row(
        conn->get(),
        "SELECT id, title, created, updated FROM conversations WHERE project_path = ?1 AND archived = 0 ORDER BY updated DESC",
        [&](const sqlite::Statement& row) {
          ConversationSummary c;
          auto taken = sqlite::read_texts(row, c.id, c.title, c.created, c.updated);
          // A row is kept only when all four columns read as text; otherwise the failure status is
          // handed back to for_each_row.
          if (taken) out.push_back(std::move(c));
          return taken;
        },
        project);
    if (!read) return fail(read.error());
    return out;
  });
}

Outcome<std::optional<std::string>> get_active_conversation(HistoryPool& db, std::string_view project) {
  return db_retry([&]() -> Outcome<std::optional<std::string>> {
    auto conn = checkout_connection(db);
    if (!conn) return corvanti::err(std::move(conn).error());
    auto active = sqlite::first_text(conn->get(), kActiveQuery, project);
    if (!active) return fail(active.error());
    return std::move(active).value();
  });
}

Done set_active_conversation(HistoryPool& db, std::string_view project, std::string_view id) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  auto owned = owns(conn->get(), project, id);
  if (!owned) return fail(owned.error());
  if (!*owned) return corvanti::err(std::string(kNotInProject));
  if (auto activated = sqlite::execute(conn->get(), kActivate, project, id); !activated) return fail(activated.error());
  return corvanti::ok_unit;
}

Outcome<std::optional<std::string>> resolve_conversation_id(HistoryPool& db, std::string_view project,
                                                            std::optional<std::string_view> id) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  // With an explicit id, the answer is that id or nothing; it never falls back to the active or
  // latest conversation, so callers can tell a foreign id from an absent one.
  if (const auto wanted = given(id)) {
    auto found = sqlite::first_text(c, "SELECT id FROM conversations WHERE id = ?1 AND project_path = ?2", *wanted, project);
    if (!found) return fail(found.error());
    return std::move(found).value();
  }
  auto active = sqlite::first_text(c, kActiveQuery, project);
  if (!active) return fail(active.error());
  if (*active) return std::move(active).value();
  // The fallback orders by creation time, not update time, and includes archived conversations.
  auto latest = sqlite::first_text(c, "SELECT id FROM conversations WHERE project_path = ?1 ORDER BY created DESC LIMIT 1", project);
  if (!latest) return fail(latest.error());
  return std::move(latest).value();
}

Outcome<ConversationSummary> create_conversation(HistoryPool& db, std::string_view project,
                                                 std::optional<std::string_view> title) {
  ConversationSummary c;
  // The id and time-stamps are fixed before the connection is taken, and created and updated start
  // equal.
  c.id = new_conversation_id();
  c.created = now_timestamp();
  c.updated = c.created;
  c.title = title && !title->empty() ? std::string(*title) : std::string(kDefaultTitle);
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  auto inserted = sqlite::execute(
      conn->get(), "INSERT INTO conversations (id, project_path, title, created, updated) VALUES (?1, ?2, ?3, ?4, ?5)",
      c.id, project, c.title, c.created, c.updated);
  if (!inserted) return fail(inserted.error());
  // The new conversation replaces the project's active one.
  if (auto activated = sqlite::execute(conn->get(), kActivate, project, c.id); !activated) {
    return fail(activated.error());
  }
  return c;
}

Done append_message(HistoryPool& db, std::string_view project, std::string_view role, std::string_view content,
                    std::optional<std::string_view> id) {
  // Normalising first lets the branches below tell an explicit id that was not found (an error)
  // from no id at all (a new conversation).
  id = given(id);
  auto resolved = resolve_conversation_id(db, project, id);
  if (!resolved) return corvanti::err(std::move(resolved).error());
  std::string conv_id;
  if (*resolved) {
    conv_id = std::move(**resolved);
  } else if (id) {
    return corvanti::err(std::string(kNotInProject));
  } else {
    // Reached only when no id was given, the project has no valid active conversation and there is
    // none to fall back on; create_conversation also makes the new one active.
    auto created = create_conversation(db, project, kDefaultTitle);
    if (!created) return corvanti::err(std::move(created).error());
    conv_id = std::move(created->id);
  }

  // The message, the update time and the automatic title commit together, so that repeating the unit
  // after a busy failure never stores the message twice.
  return db_retry([&]() -> Done {
    auto conn = checkout_connection(db);
    if (!conn) return corvanti::err(std::move(conn).error());
    sqlite::Connection& c = conn->get();
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    // The message stamp and the conversation's update time come from separate calls, so they may
    // differ slightly.
    const std::string stamp = now_timestamp();
    auto inserted = sqlite::execute(c, "INSERT INTO messages (conv_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)",
                                    conv_id, role, content, stamp);
    if (!inserted) return fail(inserted.error());
    const std::string updated = now_timestamp();
    bool retitled = false;
    // Only a user message can set the automatic title, and only while the title is still the
    // default text; for example, a first user message "Hello there" under the limit of 50 becomes
    // the whole title.
    if (role == "user") {
      auto title = sqlite::first_text(c, "SELECT title FROM conversations WHERE id = ?1", conv_id);
      // A title that cannot be read counts as set.
      if (title && *title && **title == kDefaultTitle) {
        const std::string automatic = automatic_title(content, title_max_len());
        auto set = sqlite::execute(c, "UPDATE conversations SET title = ?1, updated = ?2 WHERE id = ?3", automatic, updated,
                                   conv_id);
        if (!set) return fail(set.error());
        retitled = true;
      }
    }
    // The retitling update already wrote the update time, so this plain update runs only when no
    // title was set.
    if (!retitled) {
      auto touched = sqlite::execute(c, "UPDATE conversations SET updated = ?1 WHERE id = ?2", updated, conv_id);
      if (!touched) return fail(touched.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return corvanti::ok_unit;
  });
}

Outcome<std::vector<ChatMessage>> load_messages(HistoryPool& db, std::string_view project,
                                                std::optional<std::string_view> id) {
  migrate_from_json(db, project);
  auto resolved = resolve_conversation_id(db, project, id);
  if (!resolved) return corvanti::err(std::move(resolved).error());
  // When no conversation is found, the result is an empty list, not an error, even for an explicit
  // id that is not the project's.
  if (!*resolved) return std::vector<ChatMessage>();
  const std::string conv_id = std::move(**resolved);
  return db_retry([&]() -> Outcome<std::vector<ChatMessage>> {
    auto conn = checkout_connection(db);
    if (!conn) return corvanti::err(std::move(conn).error());
    std::vector<ChatMessage> out;
    auto read = sqlite::for_each_row(
        conn->get(), "SELECT role, content, timestamp FROM messages WHERE conv_id = ?1 ORDER BY id ASC",
        [&](const sqlite::Statement& row) {
          ChatMessage m;
          auto taken = sqlite::read_texts(row, m.role, m.content, m.timestamp);
          if (taken) out.push_back(std::move(m));
          return taken;
        },
        conv_id);
    if (!read) return fail(read.error());
    return out;
  });
}

Done clear_messages(HistoryPool& db, std::string_view project, std::optional<std::string_view> id) {
  id = given(id);
  auto resolved = resolve_conversation_id(db, project, id);
  if (!resolved) return corvanti::err(std::move(resolved).error());
  // An explicit id that is not the project's is an error, while a project with no conversation at
  // all has nothing to clear and succeeds.
  if (!*resolved) {
    if (id) return corvanti::err(std::string(kNotInProject));
    return corvanti::ok_unit;
  }
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  if (auto deleted = sqlite::execute(conn->get(), "DELETE FROM messages WHERE conv_id = ?1", **resolved); !deleted) {
    return fail(deleted.error());
  }
  vacuum_throttled(db, conn->get());
  return corvanti::ok_unit;
}

Done rename_conversation(HistoryPool& db, std::string_view project, std::string_view id, std::string_view title) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  const std::string stamp = now_timestamp();
  // The project path in the WHERE clause makes an id from another project match no row; the call
  // still succeeds when zero rows change.
  auto renamed = sqlite::execute(conn->get(), "UPDATE conversations SET title = ?1, updated = ?2 WHERE id = ?3 AND project_path = ?4",
                                 title, stamp, id, project);
  if (!renamed) return fail(renamed.error());
  return corvanti::ok_unit;
}

Done delete_conversation(HistoryPool& db, std::string_view project, std::string_view id) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  log()->info("[history] delete_conversation: project={} conv_id={}", text::loggable(project), text::loggable(id));
  {
    // Immediate: the ownership read and the deletions see one state, and a busy database is waited
    // for at the start instead of failing at the first write.
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    auto owned = owns(c, project, id);
    if (!owned) return fail(owned.error());
    if (!*owned) return corvanti::err(std::string(kNotInProject));
    if (auto r = sqlite::execute(c, "DELETE FROM messages WHERE conv_id = ?1", id); !r) return fail(r.error());
    if (auto r = sqlite::execute(c, "DELETE FROM conversations WHERE id = ?1 AND project_path = ?2", id, project); !r) {
      return fail(r.error());
    }
    if (auto r = sqlite::execute(c, "DELETE FROM active_conversations WHERE project_path = ?1 AND conv_id = ?2", project, id);
        !r) {
      return fail(r.error());
    }
    // If an active row remains, another conversation was active and stays so. If none remains,
    // either the deleted conversation was active or none had been, and the most recently updated
    // remaining conversation takes over.
    auto active = sqlite::first_text(c, "SELECT conv_id FROM active_conversations WHERE project_path = ?1", project);
    if (!active) return fail(active.error());
    if (!*active) {
      auto next = sqlite::first_text(c, "SELECT id FROM conversations WHERE project_path = ?1 ORDER BY updated DESC LIMIT 1",
                                     project);
      if (!next) return fail(next.error());
      if (*next) {
        if (auto r = sqlite::execute(c, kActivate, project, **next); !r) return fail(r.error());
        log()->info("[history] delete_conversation: new active={}", text::loggable(**next));
      } else {
        log()->info("[history] delete_conversation: no conversations left, active=null");
      }
    }
    // The success log and compaction run only after the commit; any earlier return skips both.
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  log()->info("[history] delete_conversation: success conv_id={}", text::loggable(id));
  vacuum_throttled(db, c);
  return corvanti::ok_unit;
}

Done wipe_all(HistoryPool& db, std::string_view project) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  log()->info("[history] wipe_all: project={}", text::loggable(project));
  // Messages are deleted first because their subquery reads the project's conversation rows, which
  // the second statement removes; a failure returns before the remaining statements run.
  for (std::string_view sql : {
           std::string_view("DELETE FROM messages WHERE conv_id IN (SELECT id FROM conversations WHERE project_path = ?1)"),
           std::string_view("DELETE FROM conversations WHERE project_path = ?1"),
           std::string_view("DELETE FROM active_conversations WHERE project_path = ?1")}) {
    if (auto r = sqlite::execute(c, sql, project); !r) return fail(r.error());
  }
  vacuum_throttled(db, c);
  log()->info("[history] wipe_all: success, all data deleted for project={}", text::loggable(project));
  return corvanti::ok_unit;
}

}  // namespace history
