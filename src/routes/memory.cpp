#include "routes/memory.hpp"

#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "routes/store_failure.hpp"
#include "routes/view.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::memory {

namespace {

using api_error::ApiError;
using wire_types::JsonValue;

// The list reply; written through a JsonValue, so its keys and each item's come in byte order.
struct ListReply {
  std::vector<wire_types::MemoryItem> items;
  std::string scope;
};

inline constexpr auto wire_record(wire_types::For<ListReply>) {
  using namespace wire_types::decl;
  using R = ListReply;
  return record<R>("ListReply", required("items", &R::items), required("scope", &R::scope));
}

// {"<count_key>":count,"ok":true,"scope":scope}.
http::Response count_reply(std::string_view count_key, std::size_t count, std::string scope) {
  JsonValue reply = JsonValue::object();
  reply.set(std::string(count_key), JsonValue(count));
  reply.set("ok", JsonValue(true));
  reply.set("scope", JsonValue(std::move(scope)));
  return http::json_reply(reply);
}

}  // namespace

corvanti::Result<std::string, ApiError> resolve_scope(const workspace_registry::WorkspaceRegistry& workspaces,
                                                      const http::Headers& headers,
                                                      const std::optional<std::string>& workspace_id,
                                                      const std::optional<std::string>& scope) {
  std::string_view candidate;
  if (workspace_id) candidate = text::trim(*workspace_id);
  if (candidate.empty() && scope) candidate = text::trim(*scope);
  if (candidate.empty()) {
    return corvanti::err(
        ApiError(api_error::code::workspace_id_required, "workspace_id is required for memory routes"));
  }
  if (auto checked = workspace_registry::check_workspace_header(workspaces, headers, candidate); !checked) {
    return corvanti::err(std::move(checked).error());
  }
  return std::string(candidate);
}

asio::awaitable<http::Response> list_items(MemoryServices services, http::Request& req, wire_types::MemoryQuery query) {
  auto scope = resolve_scope(services.workspaces, req.headers, query.workspace_id, query.scope);
  if (!scope) co_return scope.error().into_response();
  // The task is a named local: g++ 12 destroys a capturing temporary inside co_await twice.
  auto task = [&store = services.store, scope = *scope] { return store.list_items(scope); };
  auto listed = co_await runtime::run_blocking(std::move(task));
  if (!listed) {
    co_return routes::store_failure({400, api_error::code::memory_list_failed, {}}, std::move(listed).error());
  }
  auto reply = wire_types::to_json_value(ListReply{std::move(listed).value(), std::move(scope).value()});
  if (!reply) co_return http::Response::text(500, std::move(reply.error().message));
  co_return http::json_reply(*reply);
}

asio::awaitable<http::Response> upsert(MemoryServices services, http::Request& req, wire_types::UpsertBody body) {
  auto scope = resolve_scope(services.workspaces, req.headers, body.workspace_id, body.scope);
  if (!scope) co_return scope.error().into_response();
  auto task = [&store = services.store, scope = *scope, items = std::move(body.items)] {
    return store.upsert_candidates(scope, items);
  };
  auto upserted = co_await runtime::run_blocking(std::move(task));
  if (!upserted) {
    co_return routes::store_failure({400, api_error::code::memory_upsert_failed, {}}, std::move(upserted).error());
  }
  co_return count_reply("upserted", *upserted, std::move(scope).value());
}

asio::awaitable<http::Response> import(MemoryServices services, http::Request& req, wire_types::ImportBody body) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  auto scope = resolve_scope(services.workspaces, req.headers, body.workspace_id, body.scope);
  if (!scope) co_return scope.error().into_response();
  auto task = [&store = services.store, scope = *scope, items = std::move(body.items)] {
    return store.import_items(scope, items);
  };
  auto imported = co_await runtime::run_blocking(std::move(task));
  if (!imported) {
    co_return routes::store_failure({400, api_error::code::memory_import_failed, {}}, std::move(imported).error());
  }
  co_return count_reply("imported", *imported, std::move(scope).value());
}

asio::awaitable<http::Response> reset(MemoryServices services, http::Request& req, wire_types::ResetBody body) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  auto scope = resolve_scope(services.workspaces, req.headers, body.workspace_id, body.scope);
  if (!scope) co_return scope.error().into_response();
  auto task = [&store = services.store, scope = *scope] { return store.reset_scope(scope); };
  auto deleted = co_await runtime::run_blocking(std::move(task));
  if (!deleted) {
    co_return routes::store_failure({400, api_error::code::memory_reset_failed, {}}, std::move(deleted).error());
  }
  co_return count_reply("deleted", *deleted, std::move(scope).value());
}

http::Router router(MemoryServices services) {
  auto bind = routes::bind_view(services);
  http::Router group;
  group.get("/memory/items", http::with_query<wire_types::MemoryQuery>(bind(list_items)));
  group.post("/memory/upsert", http::with_json_body<wire_types::UpsertBody>(bind(upsert)));
  group.post("/memory/import", http::with_json_body<wire_types::ImportBody>(bind(import)));
  group.post("/memory/reset", http::with_json_body<wire_types::ResetBody>(bind(reset)));
  return group;
}

}  // namespace routes::memory
