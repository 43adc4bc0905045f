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

#include <string>
#include <string_view>

#include "embeddings/embed_traffic.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "ollama/client.hpp"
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

// What the route group uses of the process: the objects that own it.
struct RagServices {
  rag_store::RagPool& db;                            // rag.db, its pool and its write lock
  workspace_registry::WorkspaceRegistry& workspaces;
  // The index jobs: their registry, the stored snapshots and what runs reach.
  rag_indexer::IndexJobServices index_jobs;
  RagRouteState& state;                              // cache, single flight, worker permits
  // The gate that the query embedding passes: its interactive admission, then the engine permit.
  embed_traffic::EmbedTrafficGate& embed_gate;
  // The embedding endpoint in force (read afresh for every engine call), the shared engine client,
  // and the probe of the embedding endpoint (rag_indexer::embed_runtime_ready), which records it.
  ::ollama::client::Endpoints& endpoints;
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
