/*
 * Implements the register and invalidate handlers over a WorkspaceServices view and mounts them on
 * a router. Registration runs the registry's file-system work on the blocking pool and replies
 * with the roots and id the registry returns. Invalidation first checks the mutation confirmation
 * in the headers. It then flags the index job, unregisters, and only on success empties the query
 * cache.
 */
#include "routes/workspaces.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_core/api_error.hpp"
#include "common/runtime.hpp"
#include "routes/rag.hpp"
#include "routes/view.hpp"
#include "server_core/mutate_guard.hpp"
#include "http/json_body.hpp"
#include "wire_types/workspaces.hpp"
#include "server_core/workspace_registry.hpp"

namespace routes::workspaces {

namespace asio = boost::asio;
using wire_types::JsonArray;
using wire_types::JsonObject;
using wire_types::JsonValue;

asio::awaitable<http::Response> register_workspace(WorkspaceServices services, http::Request&, wire_types::RegisterRequest body) {
  // Resolving the roots touches the file system: on the blocking pool, with the request's values
  // moved into the task. (The task is a named local: g++ 12 destroys a capturing lambda built inside
  // the co_await expression twice.)
  auto task = [&registry = services.workspaces, roots = std::move(body.roots), client_id = std::move(body.workspace_id)] {
    // This view points into client_id, which lives inside the task until register_workspace
    // returns.
    std::optional<std::string_view> id;
    if (client_id) id = *client_id;
    return registry.register_workspace(roots, id);
  };
  auto registered = co_await runtime::run_blocking(std::move(task));
  if (!registered) {
    co_return api_error::ApiError(api_error::code::workspace_register_failed, std::move(registered).error())
        .into_response();
  }

  JsonArray roots;
  // Each root string is moved out of the result; afterwards registered is read again only for its
  // workspace_id.
  for (auto& root : registered->roots) roots.emplace_back(std::move(root));
  JsonObject reply;
  reply.emplace("ok", true);
  reply.emplace("roots", std::move(roots));
  reply.emplace("workspace_id", std::move(registered->workspace_id));
  co_return http::json_reply(JsonValue(std::move(reply)));
}

asio::awaitable<http::Response> invalidate(WorkspaceServices services, http::Request& req, wire_types::InvalidateRequest body) {
  // This check comes first, so an unconfirmed request neither flags the index job nor touches the
  // registry.
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }

  const std::string& workspace_id = body.workspace_id;
  routes::rag::cancel_workspace_index_job(services.index_jobs, workspace_id);
  // The registry removes the trimmed id, the id under which the workspace was registered.
  if (auto removed = services.workspaces.unregister(workspace_id); !removed) {
    co_return api_error::ApiError(api_error::code::workspace_invalidate_failed, std::move(removed).error())
        .into_response();
  }
  // Reached only after a successful unregister, so a refused invalidation leaves the cache as it
  // was.
  services.invalidate_query_cache();

  JsonObject reply;
  reply.emplace("ok", true);
  reply.emplace("workspace_id", workspace_id);
  co_return http::json_reply(JsonValue(std::move(reply)));
}

http::Router router(WorkspaceServices services) {
  auto bind = routes::bind_view(services);
  http::Router group;
  // with_json_body decodes the body into RegisterRequest before it calls the handler that bind
  // produced.
  group.post("/workspaces/register", http::with_json_body<wire_types::RegisterRequest>(bind(register_workspace)));
  group.post("/workspaces/invalidate", http::with_json_body<wire_types::InvalidateRequest>(bind(invalidate)));
  return group;
}

}  // namespace routes::workspaces
