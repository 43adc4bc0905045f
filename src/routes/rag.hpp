#pragma once
// The retrieval routes (/rag/...): the editor's window on the retrieval index of its registered
// workspaces. Fourteen paths share one frame (routes/rag_frame.hpp): the workspace check, the check
// that paths lie inside the workspace's roots, and the blocking store step that runs every
// retrieval-database call on the blocking pool under one of two worker permits.
//
//   POST /rag/search          query embedding (cache, single flight, traffic gate) and hybrid search
//   POST /rag/upsert          retired: 410 whatever it is sent
//   POST /rag/delete, /rag/rename, /rag/reset      store edits (mutate guard; failures 400)
//   POST /rag/chunks, GET /rag/mtimes, /rag/mtime  store reads (failures 500)
//   POST /rag/index/start, GET /rag/index/status, /rag/index/events, POST /rag/index/cancel
//   POST /rag/backup, /rag/restore                 a workspace's rows as a standalone SQLite file
//
// The group reaches the process only through `RagServices`, filled by the application; its own state
// (the query-embedding cache and its single flight, the worker permits) is a `RagRouteState` that the
// builder of the services owns.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "embeddings/embed_traffic.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "ollama/http_client.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag_indexer/index_job_ops.hpp"
#include "rag_indexer/index_registry.hpp"
#include "routes/rag_cache.hpp"
#include "server_core/workspace_registry.hpp"
#include "wire_types/queries.hpp"
#include "wire_types/rag.hpp"
#include "wire_types/workspaces.hpp"

namespace routes::rag {

namespace asio = boost::asio;

// What the route group uses of the process, each bound by the application to the object that owns it.
struct RagServices {
  rag_store::RagPool& db;                            // rag.db, its pool and its write lock
  workspace_registry::WorkspaceRegistry& workspaces;
  // The index jobs: their registry, the stored snapshots and what runs reach.
  rag_indexer::IndexJobServices index_jobs;
  RagRouteState& state;                              // cache, single flight, worker permits
  // The interactive admission of the embed traffic gate followed by the engine permit (no
  // cancellation signal): the guard holds both until it is dropped.
  std::function<asio::awaitable<embed_traffic::AcquireResult>()> admit_query_embedding;
  // The embedding endpoint in force (a base URL), read afresh for every engine call.
  std::function<asio::awaitable<std::string>()> embed_endpoint;
  // The shared HTTP client of engine requests.
  std::function<const ::ollama::client::HttpClient&()> http_client;
  // Whether generations or engine work are in flight.
  std::function<bool()> generation_in_flight;
  // Probes the embedding endpoint in force and records the probe; true when it answered 2xx.
  std::function<asio::awaitable<bool>()> embed_runtime_ready;
};

// ---- handlers (each checks what its route asks, then answers its reply or an API error) ----

asio::awaitable<http::Response> search(const RagServices& s, http::Request& req, wire_types::SearchRequest body);
asio::awaitable<http::Response> upsert(wire_types::JsonValue body);
asio::awaitable<http::Response> delete_(const RagServices& s, http::Request& req, DeleteRequest body);
asio::awaitable<http::Response> rename(const RagServices& s, http::Request& req, wire_types::RenameRequest body);
asio::awaitable<http::Response> reset(const RagServices& s, http::Request& req, wire_types::WorkspaceBody body);
asio::awaitable<http::Response> chunks(const RagServices& s, http::Request& req, wire_types::ChunksRequest body);
asio::awaitable<http::Response> mtimes(const RagServices& s, http::Request& req, wire_types::RagQuery query);
asio::awaitable<http::Response> mtime(const RagServices& s, http::Request& req, wire_types::RagQuery query);
asio::awaitable<http::Response> backup(const RagServices& s, http::Request& req, wire_types::BackupBody body);
// The body is the raw backup file (up to 64 MiB, the route's own limit).
asio::awaitable<http::Response> restore(const RagServices& s, http::Request& req, wire_types::RagQuery query);

// The index routes (routes/rag_index.cpp).
asio::awaitable<http::Response> index_start(const RagServices& s, http::Request& req,
                                            wire_types::IndexStartRequest body);
asio::awaitable<http::Response> index_status(const RagServices& s, http::Request& req, wire_types::RagQuery query);
asio::awaitable<http::Response> index_events(const RagServices& s, http::Request& req, wire_types::RagQuery query);
asio::awaitable<http::Response> index_cancel(const RagServices& s, http::Request& req,
                                             wire_types::IndexCancelRequest body);

// The fourteen routes in their order; POST /rag/restore with its own body limit of 64 MiB.
http::Router router(RagServices services);

// Raises the cancel flag of the workspace's registered index job (the id is trimmed of white space);
// an unknown id does nothing. Never fails and never waits: takes only the job registry's lock.
void cancel_workspace_index_job(rag_indexer::IndexJobRegistry& jobs, std::string_view workspace_id);

}  // namespace routes::rag
