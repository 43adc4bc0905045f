/*
 * Moves index snapshots between a live job and the store. A persist serializes the snapshot to
 * JSON and upserts it with its workspace, run id, clamped sequence and stored state name; a status
 * load reads the stored text back and parses it. Both hand their store call to
 * runtime::run_blocking as a lambda holding its own inputs, with only the pool captured by
 * reference, and catch whatever the task throws, turning it into an error value.
 */
#include "rag_indexer/index_snapshot_store.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include "common/runtime.hpp"
#include "rag/rag_store_jobs.hpp"

namespace rag_indexer {

namespace {

namespace asio = boost::asio;

// The description of what ended a blocking task abnormally.
std::string describe(std::exception_ptr e) {
  // Rethrowing is how the exception's type is reached: a std::exception yields its what() text,
  // anything else a fixed text.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The column is signed 64-bit, so larger sequences are clamped instead of wrapping negative: 2^63
// becomes 2^63 - 1, while 42 stays 42.
std::int64_t column_sequence(std::uint64_t sequence) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(sequence, kMax));
}

}  // namespace

std::string worker_failed_text(std::string_view description) {
  return "RAG SQLite worker failed: " + std::string(description);
}

asio::awaitable<corvanti::Status<std::string>> IndexSnapshotStore::persist_snapshot(IndexProgressSnapshot s) const {
  auto text = snapshot_to_json(s);
  if (!text) co_return corvanti::err(std::move(text).error());
  rag_store::RagPool& db = db_;
  auto write = [&db, ws = std::move(s.workspace_id), run = std::move(s.run_id), sequence = column_sequence(s.sequence),
                state = stored_state_name(s.state), json = std::move(text).value()] {
    return rag_store::upsert_job(db, ws, run, sequence, state, json);
  };
  // A throw from the task is kept here and becomes the worker text; a store error instead arrives
  // as a failed Done and passes its own message on.
  std::exception_ptr failure;
  std::optional<rag_store::Done> done;
  try {
    done.emplace(co_await runtime::run_blocking(std::move(write)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return corvanti::err(worker_failed_text(describe(failure)));
  if (!*done) co_return corvanti::err(std::move(*done).error());
  co_return corvanti::ok_unit;
}

asio::awaitable<StatusLoad> IndexSnapshotStore::load_status_snapshot(std::string workspace_id,
                                                                     std::optional<std::string> run_id) const {
  rag_store::RagPool& db = db_;
  auto load = [&db, ws = std::move(workspace_id), run = std::move(run_id)] {
    return rag_store::load_job_snapshot(db, ws, run);
  };
  std::optional<rag_store::Outcome<std::optional<std::string>>> stored;
  try {
    stored.emplace(co_await runtime::run_blocking(std::move(load)));
  } catch (...) {
    // The worker text is formed only to be dropped: a status load reports no detail.
    co_return corvanti::err(kStatusFailed);
  }
  // A store error reads like a worker failure. No stored row is success without a snapshot; only
  // unparsable text gives kSnapshotInvalid.
  if (!*stored) co_return corvanti::err(kStatusFailed);
  const std::optional<std::string>& text = stored->value();
  if (!text) co_return std::optional<IndexProgressSnapshot>();
  auto snapshot = read_snapshot_text(*text);
  if (!snapshot) co_return corvanti::err(kSnapshotInvalid);
  co_return std::optional<IndexProgressSnapshot>(std::move(snapshot).value());
}

}  // namespace rag_indexer
