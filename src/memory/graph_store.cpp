#include "memory/graph_store.hpp"

#include <mutex>
#include <utility>

#include "common/sqlite.hpp"
#include "path_validation/field_checks.hpp"
#include "wire_types/json/record.hpp"

namespace graph_store {

namespace {

using corvanti::err;

constexpr std::string_view kUpsert =
    "INSERT INTO graph_snapshots (workspace_id, project_path, built_at, file_count, symbol_count, payload_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(workspace_id) DO UPDATE SET project_path = excluded.project_path, built_at = excluded.built_at, "
    "file_count = excluded.file_count, symbol_count = excluded.symbol_count, payload_json = excluded.payload_json";
constexpr std::string_view kSelectPayload = "SELECT payload_json FROM graph_snapshots WHERE workspace_id = ?1";
constexpr std::string_view kSelectStats =
    "SELECT file_count, symbol_count, built_at, payload_json FROM graph_snapshots WHERE workspace_id = ?1";
constexpr std::string_view kDelete = "DELETE FROM graph_snapshots WHERE workspace_id = ?1";

corvanti::Err<std::string> fail(const sqlite::Error& e) { return err(e.message); }

Done check_workspace_id(std::string_view workspace_id) {
  return path_validation::validate_text_field("workspace_id", workspace_id, kMaxWorkspaceIdBytes);
}

}  // namespace

Done GraphStore::persist_snapshot(std::string_view workspace_id, const CpgGraphDto& graph) {
  std::lock_guard lock(db_.write_lock());
  if (Done checked = check_workspace_id(workspace_id); !checked) return checked;
  if (Done valid = validate_graph(graph); !valid) return valid;
  const std::string payload = serialize_graph(graph);
  if (payload.size() > kMaxPayloadBytes) {
    return err("graph payload too large (" + std::to_string(payload.size()) + " bytes, max " +
               std::to_string(kMaxPayloadBytes) + ")");
  }
  auto conn = db_.checkout();
  if (!conn) return err(std::move(conn).error());
  // Prepared for this call and finalized before the payload goes: SQLite reads the document where it
  // is instead of copying it.
  auto stmt = conn->get().prepare(kUpsert);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id).bind(2, graph.project_path).bind(3, graph.built_at).bind(4, graph.file_count);
  stmt->bind(5, graph.symbol_count).bind_unowned(6, payload);
  if (stmt->bind_error()) return fail(*stmt->bind_error());
  if (auto ran = stmt->run(); !ran) return fail(ran.error());
  return corvanti::ok_unit;
}

Outcome<std::optional<CpgGraphDto>> GraphStore::load_snapshot(std::string_view workspace_id) {
  if (Done checked = check_workspace_id(workspace_id); !checked) return err(std::move(checked).error());
  auto conn = db_.checkout();
  if (!conn) return err(std::move(conn).error());
  auto payload = sqlite::first_text(conn->get(), kSelectPayload, workspace_id);
  if (!payload) return fail(payload.error());
  if (!*payload) return std::optional<CpgGraphDto>();
  auto graph = wire_types::decode_document<CpgGraphDto>(**payload);
  if (!graph) return err(graph.error().to_string());
  return std::optional<CpgGraphDto>(std::move(graph).value());
}

Outcome<std::optional<GraphStats>> GraphStore::snapshot_stats(std::string_view workspace_id) {
  if (Done checked = check_workspace_id(workspace_id); !checked) return err(std::move(checked).error());
  auto conn = db_.checkout();
  if (!conn) return err(std::move(conn).error());
  auto stmt = conn->get().prepare_cached(kSelectStats);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<GraphStats>();
  GraphStats stats;
  std::int64_t* counters[] = {&stats.file_count, &stats.symbol_count, &stats.built_at};
  for (int i = 0; i < 3; ++i) {
    auto n = stmt->int64(i);
    if (!n) return fail(n.error());
    *counters[i] = *n;
  }
  auto payload = stmt->text(3);
  if (!payload) return fail(payload.error());
  auto document = wire_types::decode_document<wire_types::JsonValue>(*payload);
  if (!document) return err(document.error().to_string());
  const ArrayLengths lengths = array_lengths(*document);
  stats.total_nodes = lengths.nodes;
  stats.total_edges = lengths.edges;
  return std::optional<GraphStats>(stats);
}

Outcome<bool> GraphStore::delete_snapshot(std::string_view workspace_id) {
  std::lock_guard lock(db_.write_lock());
  if (Done checked = check_workspace_id(workspace_id); !checked) return err(std::move(checked).error());
  auto conn = db_.checkout();
  if (!conn) return err(std::move(conn).error());
  auto deleted = sqlite::execute(conn->get(), kDelete, workspace_id);
  if (!deleted) return fail(deleted.error());
  return *deleted != 0;
}

}  // namespace graph_store
