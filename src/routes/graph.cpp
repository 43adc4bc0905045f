/*
 * Serves the code-graph snapshot routes: persist, load, delete and stats. Each route first checks
 * the workspace header against the workspace id in the body or query. Persist also checks that the
 * graph's project path and node file paths lie inside that workspace, then stores the snapshot.
 * Load and stats share read_snapshot, which runs the store call and the JSON writing on the
 * blocking pool. Delete needs the mutation confirmation before anything else.
 */
#include "routes/graph.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "routes/store_failure.hpp"
#include "routes/view.hpp"
#include "server_core/api_error.hpp"
#include "path_validation/path_validation.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::graph {

namespace {

using api_error::ApiError;
using wire_types::JsonValue;

// The count of hex digits a prefixed file path starts with, before its colon; for example
// "0123456789ab:src/a.cpp" has twelve.
constexpr std::size_t kPrefixDigits = 12;

// The load and stats replies; written through a JsonValue, so their keys come in byte order.
struct LoadReply {
  std::optional<wire_types::CpgGraphDto> graph;
  std::string workspace_id;
};
inline constexpr auto wire_record(wire_types::For<LoadReply>) {
  using namespace wire_types::decl;
  using R = LoadReply;
  return record<R>("LoadReply", optional("graph", &R::graph), required("workspace_id", &R::workspace_id));
}

struct StatsReply {
  std::optional<wire_types::GraphStats> stats;
  std::string workspace_id;
};
inline constexpr auto wire_record(wire_types::For<StatsReply>) {
  using namespace wire_types::decl;
  using R = StatsReply;
  return record<R>("StatsReply", optional("stats", &R::stats), required("workspace_id", &R::workspace_id));
}

// Absoluteness is judged by path_validation's parser, the same one used elsewhere for request
// paths.
bool is_absolute(std::string_view path) { return path_validation::parse_path(path).is_absolute(); }

// Converting to a JsonValue first is what puts the keys in byte order; a conversion failure
// becomes a plain-text 500.
template <class Reply>
http::Response sorted_reply(const Reply& reply) {
  auto value = wire_types::to_json_value(reply);
  if (!value) return http::Response::text(500, std::move(value.error().message));
  return http::json_reply(*value);
}

}  // namespace

// find returns the first colon, so an earlier colon or none fails the test, and a colon at index
// 12 guarantees the 12 indexed characters exist. "0123456789ab:src/a.cpp" passes; "0123456789ab:"
// fails on the empty rest, "0123456789ab:../x" on "..", and "0123456789ab:/etc" on being absolute.
bool is_prefixed_file_path(std::string_view file_path) {
  if (file_path.find(':') != kPrefixDigits) return false;
  for (std::size_t i = 0; i < kPrefixDigits; ++i) {
    if (text::hex_digit(file_path[i]) < 0) return false;
  }
  const std::string_view rest = file_path.substr(kPrefixDigits + 1);
  return !rest.empty() && rest.find("..") == std::string_view::npos && !is_absolute(rest);
}

// The set holds views into the graph's own strings, so the graph must stay alive for the whole
// call. The project path is checked first, then each distinct file path; relative ones are joined
// onto the project path.
corvanti::Status<std::string> check_node_paths(const workspace_registry::WorkspaceRegistry& workspaces,
                                               std::string_view workspace_id, const wire_types::CpgGraphDto& graph) {
  const std::optional<std::string_view> id(workspace_id);
  if (auto inside = workspaces.check_path_in_workspace(id, graph.project_path); !inside) return inside;
  std::unordered_set<std::string_view> seen;
  for (const wire_types::CpgNodeDto& node : graph.nodes) {
    const std::string_view file_path = node.file_path;
    if (text::is_blank(file_path)) continue;
    // A path repeated across many nodes is checked once.
    if (!seen.insert(file_path).second) continue;
    // The size passes the limit on the first new path beyond kMaxCheckedFilePaths, so at most that
    // many distinct paths are checked before the loop ends with success.
    if (seen.size() > kMaxCheckedFilePaths) break;
    // Prefixed paths are not joined or checked against the workspace.
    if (is_prefixed_file_path(file_path)) continue;
    const std::string path = is_absolute(file_path)
                                 ? std::string(file_path)
                                 : (std::filesystem::path(graph.project_path) / std::filesystem::path(file_path)).string();
    if (auto inside = workspaces.check_path_in_workspace(id, path); !inside) return inside;
  }
  return corvanti::ok_unit;
}

// Order: header check, then path check (400 validation_failed), then store (400
// code_graph_persist_failed via store_failure); the reply reports the node and edge counts of the
// stored graph.
asio::awaitable<http::Response> persist(GraphServices services, http::Request& req, wire_types::PersistBody body) {
  if (auto checked = workspace_registry::check_workspace_header(services.workspaces, req.headers, body.workspace_id);
      !checked) {
    co_return checked.error().into_response();
  }
  // Shared by the two blocking steps without a copy of the graph.
  auto shared = std::make_shared<const wire_types::PersistBody>(std::move(body));
  auto paths = [&workspaces = services.workspaces, shared] {
    return check_node_paths(workspaces, shared->workspace_id, shared->graph);
  };
  if (auto inside = co_await runtime::run_blocking(std::move(paths)); !inside) {
    co_return ApiError(api_error::code::validation_failed, std::move(inside).error()).into_response();
  }
  auto store = [&store = services.store, shared] { return store.persist_snapshot(shared->workspace_id, shared->graph); };
  if (auto persisted = co_await runtime::run_blocking(std::move(store)); !persisted) {
    co_return routes::store_failure({400, api_error::code::code_graph_persist_failed, {}},
                                    std::move(persisted).error());
  }
  // Keys are set in byte order, matching the order the sorted readers produce.
  JsonValue reply = JsonValue::object();
  reply.set("edges", JsonValue(shared->graph.edges.size()));
  reply.set("nodes", JsonValue(shared->graph.nodes.size()));
  reply.set("ok", JsonValue(true));
  reply.set("workspace_id", JsonValue(shared->workspace_id));
  co_return http::json_reply(reply);
}

namespace {

// The two readers: the workspace check, then on the blocking pool the store call and the writing of
// its value (none written as null) or 400 with the route's code. A whole graph is megabytes of JSON:
// it is read, written and freed there, not on an I/O thread.
template <class Reply, class Call>
asio::awaitable<http::Response> read_snapshot(GraphServices services, http::Request& req, wire_types::WorkspaceQuery query,
                                              std::string_view failure_code, Call call) {
  if (auto checked = workspace_registry::check_workspace_header(services.workspaces, req.headers, query.workspace_id);
      !checked) {
    co_return checked.error().into_response();
  }
  // mutable lets id be moved into the reply; the call must read id before that move.
  auto task = [&store = services.store, id = std::move(query.workspace_id), failure_code, call]() mutable {
    auto read = call(store, id);
    if (!read) return routes::store_failure({400, failure_code, {}}, std::move(read).error());
    return sorted_reply(Reply{std::move(read).value(), std::move(id)});
  };
  // Even the failure response is built on the blocking pool, so the coroutine only relays it.
  co_return co_await runtime::run_blocking(std::move(task));
}

}  // namespace

asio::awaitable<http::Response> load(GraphServices services, http::Request& req, wire_types::WorkspaceQuery query) {
  // A missing snapshot arrives as an empty optional and is written as a null graph.
  auto call = [](graph_store::GraphStore& store, const std::string& id) { return store.load_snapshot(id); };
  return read_snapshot<LoadReply>(services, req, std::move(query), api_error::code::code_graph_load_failed, call);
}

// The mutation confirmation is checked before the workspace header, so an unconfirmed request
// fails even with a valid workspace.
asio::awaitable<http::Response> delete_snapshot(GraphServices services, http::Request& req, wire_types::WorkspaceBody body) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  if (auto checked = workspace_registry::check_workspace_header(services.workspaces, req.headers, body.workspace_id);
      !checked) {
    co_return checked.error().into_response();
  }
  // The id is copied, not moved, because body.workspace_id is still needed for the reply.
  auto task = [&store = services.store, id = body.workspace_id] { return store.delete_snapshot(id); };
  auto deleted = co_await runtime::run_blocking(std::move(task));
  if (!deleted) {
    co_return routes::store_failure({400, api_error::code::code_graph_delete_failed, {}}, std::move(deleted).error());
  }
  JsonValue reply = JsonValue::object();
  // "deleted" carries the store's value, reported alongside "ok" true.
  reply.set("deleted", JsonValue(*deleted));
  reply.set("ok", JsonValue(true));
  reply.set("workspace_id", JsonValue(std::move(body.workspace_id)));
  co_return http::json_reply(reply);
}

asio::awaitable<http::Response> stats(GraphServices services, http::Request& req, wire_types::WorkspaceQuery query) {
  auto call = [](graph_store::GraphStore& store, const std::string& id) { return store.snapshot_stats(id); };
  return read_snapshot<StatsReply>(services, req, std::move(query), api_error::code::code_graph_stats_failed, call);
}

// Persist and delete are POST routes with JSON bodies; load and stats are GET routes with a
// workspace query.
http::Router router(GraphServices services) {
  auto bind = routes::bind_view(services);
  http::Router group;
  group.post("/code-graph/persist", http::with_json_body<wire_types::PersistBody>(bind(persist)));
  group.get("/code-graph/load", http::with_query<wire_types::WorkspaceQuery>(bind(load)));
  group.post("/code-graph/delete", http::with_json_body<wire_types::WorkspaceBody>(bind(delete_snapshot)));
  group.get("/code-graph/stats", http::with_query<wire_types::WorkspaceQuery>(bind(stats)));
  return group;
}

}  // namespace routes::graph
