// The index routes: POST /rag/index/start, GET /rag/index/status, GET /rag/index/events (a stream of
// progress snapshots) and POST /rag/index/cancel. None of them calls the mutate guard or writes a log
// line; only the status route takes a worker permit (for its one store step). Indexer failure codes
// are answered with the code and, as the message, the code with every "_" replaced by a blank.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/async_race.hpp"
#include "common/saturating.hpp"
#include "http/json_body.hpp"
#include "http/sse.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_paths.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/start_checks.hpp"
#include "routes/rag.hpp"
#include "routes/rag_frame.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/documents.hpp"

namespace routes::rag {

namespace {

using rag_indexer::IndexProgressSnapshot;
using wire_types::JsonValue;

http::Response code_failure(std::uint16_t status, std::string_view code) {
  return failure(status, std::string(code), code_message(code));
}

// The query's workspace id, trimmed; absent or blank: the refusal.
corvanti::Result<std::string, http::Response> required_workspace(const wire_types::RagQuery& query) {
  std::string id = query.workspace_id ? trimmed(*query.workspace_id) : std::string();
  if (id.empty()) {
    return corvanti::err(failure(400, api_error::code::workspace_id_required, "workspace_id is required"));
  }
  return id;
}

std::uint64_t count_of(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

JsonValue optional_text(const std::optional<std::string>& t) { return t ? JsonValue(*t) : JsonValue(nullptr); }

// ---- the event stream ----

// The snapshots of one job: the first one (when its sequence is above what the client has seen), then,
// following a live job, every newer copy its channel holds (copies published while the stream waited
// or wrote are coalesced) until a terminal one, with ":" comments while nothing comes. A sequence is
// never sent twice or backwards.
class IndexEventStream final : public http::BodyStream {
 public:
  using Receiver = rag_indexer::IndexJob::Receiver;

  IndexEventStream(IndexProgressSnapshot first, std::uint64_t after_sequence, std::optional<Receiver> live,
                   std::chrono::steady_clock::duration keep_alive)
      : first_(std::move(first)), after_sequence_(after_sequence), live_(std::move(live)), keep_alive_(keep_alive) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!started_) {
      started_ = true;
      quiet_until_ = Clock::now() + keep_alive_;
      last_sequence_ = first_.sequence;
      ended_ = !live_ || rag_indexer::is_terminal(first_.state);
      if (first_.sequence > after_sequence_) co_return written(event(first_));
    }
    while (!ended_) {
      // The quiet time counts from the last piece written: a wake-up that brings nothing new (a copy
      // already sent) does not start it again.
      auto raced = co_await async_race::first_of(live_->changed(), async_race::sleep_for(quiet_until_ - Clock::now()));
      if (raced.index() == 1) co_return written(std::string(":\n\n"));
      if (!std::get<0>(raced)) break;  // the job is gone
      IndexProgressSnapshot latest = live_->borrow_and_update();
      if (!is_new(latest)) continue;
      last_sequence_ = latest.sequence;
      last_terminal_ = rag_indexer::is_terminal(latest.state);
      ended_ = last_terminal_;
      co_return written(event(latest));
    }
    ended_ = true;
    co_return std::nullopt;
  }

 private:
  // Above the last sequence seen; at the top of the range (where the sequence stops growing) the
  // terminal copy still counts as new once.
  bool is_new(const IndexProgressSnapshot& s) const {
    if (s.sequence > last_sequence_) return true;
    return s.sequence == last_sequence_ && s.sequence == saturating::kMax && rag_indexer::is_terminal(s.state) &&
           !last_terminal_;
  }

  using Clock = std::chrono::steady_clock;

  // A piece about to be written: the quiet time starts again.
  std::string written(std::string piece) {
    quiet_until_ = Clock::now() + keep_alive_;
    return piece;
  }

  static std::string event(const IndexProgressSnapshot& s) {
    // A snapshot's texts are valid UTF-8, so its text form is always written.
    auto text = rag_indexer::snapshot_to_json(s);
    return http::sse::event(text ? *text : std::string("{}"), "snapshot");
  }

  IndexProgressSnapshot first_;
  std::uint64_t after_sequence_;
  std::optional<Receiver> live_;
  std::chrono::steady_clock::duration keep_alive_;
  Clock::time_point quiet_until_{};
  bool started_ = false;
  bool ended_ = false;
  std::uint64_t last_sequence_ = 0;
  bool last_terminal_ = false;
};

}  // namespace

// ---- start ----

asio::awaitable<http::Response> index_start(const RagServices& s, http::Request& req,
                                            wire_types::IndexStartRequest body) {
  if (auto checked = check_workspace(s, req.headers, body.workspace_id); !checked) {
    co_return checked.error().into_response();
  }
  if (auto refused = rag_indexer::validate_start_request(body)) co_return code_failure(400, *refused);
  // The engine first: while it is unreachable, no root is looked at.
  if (!co_await rag_indexer::embed_runtime_ready(s.endpoints)) {
    co_return failure(503, api_error::code::embed_runtime_unavailable, "Local embedding engine is not reachable yet");
  }
  auto started = co_await rag_indexer::start_index_job(s.index_jobs, std::move(body));
  if (!started) {
    const std::string_view code = started.error();
    const std::uint16_t status =
        code == rag_indexer::kJobAlreadyActive ? 409 : code == rag_indexer::kJobPersistFailed ? 500 : 400;
    co_return code_failure(status, code);
  }
  JsonValue reply = JsonValue::object();
  reply.set("ok", JsonValue(true));
  reply.set("run_id", JsonValue(started->run_id));
  reply.set("scan_authority", JsonValue("backend"));
  reply.set("snapshot", rag_indexer::snapshot_to_value(started->snapshot));
  co_return http::json_reply(reply);
}

// ---- status ----

asio::awaitable<http::Response> index_status(const RagServices& s, http::Request& req, wire_types::RagQuery query) {
  auto id = required_workspace(query);
  if (!id) co_return std::move(id).error();
  if (auto checked = check_workspace(s, req.headers, *id); !checked) co_return checked.error().into_response();

  struct StoreView {
    rag_store::IndexStats stats;
    std::optional<rag_store::StoredEmbeddingIdentity> identity;
  };
  auto job = [&db = s.db, id = *id]() -> rag_store::Outcome<StoreView> {
    auto stats = rag_store::index_stats(db, id);
    if (!stats) return corvanti::err(std::move(stats).error());
    auto identity = rag_store::get_embedding_identity(db, id);
    if (!identity) return corvanti::err(std::move(identity).error());
    return StoreView{*stats, std::move(identity).value()};
  };
  auto store = co_await run_store_job(s.state, std::move(job));
  if (!store) co_return failure(500, api_error::code::rag_status_failed, std::move(store).error());

  auto snapshot = co_await rag_indexer::current_snapshot(s.index_jobs, *id, query.run_id);
  if (!snapshot) co_return code_failure(500, snapshot.error());

  const rag_store::IndexStats& stats = store->stats;
  const bool has_chunks = stats.chunk_count != 0;
  JsonValue reply = JsonValue::object();
  reply.set("status", JsonValue(has_chunks ? "backend_sqlite" : "empty"));
  reply.set("migrated", JsonValue(has_chunks));
  reply.set("chunks", JsonValue(count_of(stats.chunk_count)));
  reply.set("files", JsonValue(count_of(stats.path_count)));
  reply.set("workspaces", JsonValue(count_of(stats.workspace_count)));
  reply.set("workspace_id", JsonValue(*id));
  reply.set("scan_authority", JsonValue("backend"));
  reply.set("message", JsonValue(has_chunks ? "Backend RAG store has indexed chunks"
                                            : "Backend RAG store empty; index this workspace to populate it"));
  if (const auto& snap = snapshot.value()) {
    reply.set("run_id", JsonValue(snap->run_id));
    reply.set("state", rag_indexer::job_state_to_value(snap->state));
    reply.set("sequence", JsonValue(snap->sequence));
    reply.set("phase", rag_indexer::phase_to_value(snap->phase));
    reply.set("processed_files", JsonValue(snap->processed_files));
    reply.set("total_files", JsonValue(snap->total_files));
    reply.set("changed_files", JsonValue(snap->changed_files));
    reply.set("changed", JsonValue(snap->changed_files));
    reply.set("skipped_files", JsonValue(snap->skipped_files));
    reply.set("skipped", JsonValue(snap->skipped_files));
    reply.set("index_chunks", JsonValue(snap->chunks));
    reply.set("current_path", optional_text(snap->current_path));
    reply.set("pause_reason", optional_text(snap->pause_reason));
    reply.set("error_code", optional_text(snap->error_code));
    reply.set("snapshot", rag_indexer::snapshot_to_value(*snap));
  } else {
    reply.set("snapshot", JsonValue(nullptr));
  }
  const QueryCacheCounters counters = s.state.query_cache_counters();
  JsonValue cache = JsonValue::object();
  cache.set("bytes", JsonValue(counters.bytes));
  cache.set("entries", JsonValue(counters.entries));
  cache.set("evictions", JsonValue(counters.evictions));
  cache.set("expired", JsonValue(counters.expired));
  cache.set("hits", JsonValue(counters.hits));
  cache.set("misses", JsonValue(counters.misses));
  reply.set("query_embedding_cache", std::move(cache));
  if (const auto& identity = store->identity) {
    reply.set("identity_key", JsonValue(identity->identity_key));
    reply.set("identity_dimension", JsonValue(identity->dimension));
    if (auto decoded = wire_types::read_embed_identity(identity->identity_json)) {
      if (auto value = rag_store::embed_identity_to_value(*decoded)) reply.set("identity", std::move(value).value());
    }
  }
  co_return http::json_reply(reply);
}

// ---- events ----

asio::awaitable<http::Response> index_events(const RagServices& s, http::Request& req, wire_types::RagQuery query) {
  auto id = required_workspace(query);
  if (!id) co_return std::move(id).error();
  if (auto checked = check_workspace(s, req.headers, *id); !checked) co_return checked.error().into_response();
  const std::uint64_t after = query.after_sequence.value_or(0);
  const auto keep_alive = s.state.events_keep_alive();

  if (auto job = s.index_jobs.registry.find(*id)) {
    // Subscribed before the first copy is taken: nothing published in between is missed.
    auto receiver = job->subscribe();
    IndexProgressSnapshot first = co_await job->copy();
    if (query.run_id) {
      const std::string wanted = trimmed(*query.run_id);
      if (!wanted.empty() && wanted != first.run_id) co_return code_failure(404, rag_indexer::kJobNotFound);
    }
    co_return http::sse::response(std::make_shared<IndexEventStream>(std::move(first), after, std::move(receiver), keep_alive));
  }
  auto stored = co_await s.index_jobs.snapshots->load_status_snapshot(*id, query.run_id);
  if (!stored) co_return code_failure(500, stored.error());
  if (!stored.value()) co_return code_failure(404, rag_indexer::kJobNotFound);
  co_return http::sse::response(
      std::make_shared<IndexEventStream>(std::move(*stored.value()), after, std::nullopt, keep_alive));
}

// ---- cancel ----

asio::awaitable<http::Response> index_cancel(const RagServices& s, http::Request& req,
                                             wire_types::IndexCancelRequest body) {
  if (auto checked = check_workspace(s, req.headers, body.workspace_id); !checked) {
    co_return checked.error().into_response();
  }
  auto answered = co_await rag_indexer::cancel_index_job(s.index_jobs, body.workspace_id, body.run_id);
  if (!answered) co_return code_failure(404, answered.error());
  const auto& snap = answered.value();
  JsonValue reply = JsonValue::object();
  reply.set("cancelled", JsonValue(snap.has_value() && !rag_indexer::is_terminal(snap->state)));
  reply.set("job", snap ? rag_indexer::snapshot_to_value(*snap) : JsonValue(nullptr));
  reply.set("ok", JsonValue(true));
  co_return http::json_reply(reply);
}

}  // namespace routes::rag
