#include "rag_indexer/index_progress.hpp"

#include "common/text.hpp"
#include "wire_types/json/record.hpp"

namespace rag_indexer {

std::string_view state_wire_name(IndexJobState state) { return wire_types::EnumOps<IndexJobState>::name_of(state); }

std::string_view phase_wire_name(IndexPhase phase) { return wire_types::EnumOps<IndexPhase>::name_of(phase); }

bool is_terminal(IndexJobState state) { return !rag_store::is_unfinished_state(state); }

IndexProgressSnapshot initial_snapshot(std::string_view workspace_id, std::string run_id) {
  IndexProgressSnapshot s;
  s.workspace_id = text::trim_lenient(workspace_id);
  s.run_id = std::move(run_id);
  make_texts_valid(s);
  return s;
}

void make_texts_valid(IndexProgressSnapshot& s) {
  auto fix = [](std::string& t) {
    if (!text::is_valid_utf8(t)) t = text::from_utf8_lossy(t);
  };
  auto fix_optional = [&](std::optional<std::string>& t) {
    if (t) fix(*t);
  };
  fix(s.workspace_id);
  fix(s.run_id);
  fix_optional(s.current_path);
  fix_optional(s.pause_reason);
  fix_optional(s.error_code);
}

corvanti::Result<std::string, std::string> snapshot_to_json(const IndexProgressSnapshot& snapshot) {
  auto text = wire_types::to_compact(snapshot);
  if (!text) return corvanti::err(std::move(text).error().message);
  return std::move(text).value();
}

wire_types::JsonValue snapshot_to_value(const IndexProgressSnapshot& snapshot) {
  // The snapshot's members are texts, names and integers: converting it cannot fail.
  return wire_types::to_json_value(snapshot).value_or(wire_types::JsonValue::object());
}

wire_types::JsonValue job_state_to_value(IndexJobState state) { return wire_types::JsonValue(state_wire_name(state)); }

wire_types::JsonValue phase_to_value(IndexPhase phase) { return wire_types::JsonValue(phase_wire_name(phase)); }

corvanti::Result<IndexProgressSnapshot, std::string> read_snapshot_text(std::string_view text) {
  auto snapshot = wire_types::read_index_snapshot(text);
  if (!snapshot) return corvanti::err(std::move(snapshot).error().message);
  return std::move(snapshot).value();
}

}  // namespace rag_indexer
