#pragma once
// The workspace routes: POST /workspaces/register binds a workspace's root folders to their canonical
// workspace id, POST /workspaces/invalidate withdraws a workspace (its index job is flagged to stop,
// its registration removed and the query-embedding cache emptied). Stored data stays untouched.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "http/router.hpp"
#include "rag_indexer/index_registry.hpp"
#include "server_core/workspace_registry.hpp"
#include "wire_types/workspaces.hpp"

namespace routes::workspaces {

// What the workspace handlers use: the registry, the index jobs whose cancel flags invalidation
// raises, and the emptying of the retrieval routes' query-embedding cache.
struct WorkspaceServices {
  workspace_registry::WorkspaceRegistry& workspaces;
  rag_indexer::IndexJobRegistry& index_jobs;
  std::function<void()> invalidate_query_cache;
};

// Body RegisterRequest. 200 {"ok":true,"roots":[normalised roots in request order],"workspace_id":id};
// a refusal of the registry is 400 "workspace_register_failed" with its message. Logs nothing.
boost::asio::awaitable<http::Response> register_workspace(WorkspaceServices services, http::Request& req,
                                                          wire_types::RegisterRequest body);

// Body InvalidateRequest, then the mutate guard. Flags the workspace's index job to stop, unregisters
// the trimmed id (a refusal is 400 "workspace_invalidate_failed" with the registry's message; the
// job stays flagged), then empties the query-embedding cache. 200 {"ok":true,"workspace_id":<the id
// exactly as sent>}.
boost::asio::awaitable<http::Response> invalidate(WorkspaceServices services, http::Request& req,
                                                  wire_types::InvalidateRequest body);

// POST /workspaces/register and POST /workspaces/invalidate.
http::Router router(WorkspaceServices services);

}  // namespace routes::workspaces
