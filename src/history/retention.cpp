/*
 * Computes a cutoff time-stamp a number of days before now, and uses it to archive or permanently
 * delete a project's conversations whose update time lies before it. Both operations compare the
 * stored update text with the cutoff in SQL. The deletion selects, deletes and commits in one
 * immediate transaction and compacts the database afterwards.
 */
#include "history/retention.hpp"

#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace history {

namespace {

// One logger for the history channel, looked up on first use and shared by both operations.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("history");
  return logger;
}

}  // namespace

std::optional<std::string> retention_cutoff(std::uint32_t days, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::int64_t ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder;
  // borrowing one second moves it into [0, 1e9), e.g. -1.5e9 ns becomes secs -2, frac 5e8.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // In seconds: at most 4294967295 days (about 3.7e14 s) back, far inside 64 bits.
  const std::int64_t cutoff = secs - static_cast<std::int64_t>(days) * 86400;
  // The fraction is kept unchanged, so the cutoff lies exactly days*86400 s before now; for
  // example, 30 days is 2592000 s back.
  return format_timestamp(cutoff, static_cast<std::uint32_t>(frac));
}

Outcome<std::uint64_t> auto_archive_older_than(HistoryPool& db, std::string_view project, std::uint32_t days) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  const auto cutoff = retention_cutoff(days, std::chrono::system_clock::now());
  // No cutoff means no conversation can be old enough, so nothing is archived and the count is
  // zero rather than an error.
  if (!cutoff) return std::uint64_t{0};
  auto changed = sqlite::execute(
      conn->get(), "UPDATE conversations SET archived = 1 WHERE project_path = ?1 AND archived = 0 AND updated < ?2", project,
      *cutoff);
  if (!changed) return fail(changed.error());
  const auto count = static_cast<std::uint64_t>(*changed);
  if (count > 0) log()->info("[history] auto-archived {} conversations older than {} days", count, days);
  return count;
}

Outcome<std::uint64_t> auto_delete_older_than(HistoryPool& db, std::string_view project, std::uint32_t days) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();
  const auto cutoff = retention_cutoff(days, std::chrono::system_clock::now());
  if (!cutoff) return std::uint64_t{0};

  std::vector<std::string> ids;
  {
    // One transaction from the selection to the last deletion: a conversation that gains a message
    // meanwhile either stays whole or goes whole.
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    auto selected = sqlite::for_each_row(
        c, "SELECT id FROM conversations WHERE project_path = ?1 AND updated < ?2",
        [&](const sqlite::Statement& row) -> sqlite::Status {
          auto id = row.text(0);
          if (!id) return corvanti::err(std::move(id).error());
          ids.push_back(std::move(id).value());
          return corvanti::ok_unit;
        },
        project, *cutoff);
    if (!selected) return fail(selected.error());
    if (ids.empty()) return std::uint64_t{0};
    log()->info("[history] auto-delete: permanently deleting {} conversations older than {} days (project={})", ids.size(),
                days, text::loggable(project));
    for (const auto& id : ids) {
      if (auto r = sqlite::execute(c, "DELETE FROM messages WHERE conv_id = ?1", id); !r) return fail(r.error());
      if (auto r = sqlite::execute(c, "DELETE FROM active_conversations WHERE project_path = ?1 AND conv_id = ?2", project, id);
          !r) {
        return fail(r.error());
      }
    }
    // Uses the same filter as the selection, inside the same transaction, so it removes the rows
    // whose ids were just listed.
    if (auto r = sqlite::execute(c, "DELETE FROM conversations WHERE project_path = ?1 AND updated < ?2", project, *cutoff); !r) {
      return fail(r.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  // Compaction runs only after the transaction's scope has closed.
  vacuum_throttled(db, c);
  log()->info("[history] auto-delete: deleted {} conversations", ids.size());
  // The count is the number of conversations selected, not the row count of the final deletion.
  return static_cast<std::uint64_t>(ids.size());
}

}  // namespace history
