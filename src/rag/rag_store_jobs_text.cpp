// The texts of the job records that need no database: state names and the recovered snapshot.

#include <array>
#include <limits>

#include "rag/rag_store_jobs.hpp"
#include "wire_types/json/record.hpp"

namespace rag_store {

namespace {

using wire_types::IndexJobState;
using wire_types::JsonValue;

// Each name's position is the enum value it stands for: stored_state_name indexes by the cast
// value and state_from_stored_name casts the found index back, so this order must follow
// IndexJobState.
constexpr std::array<std::string_view, 9> kStoredNames = {"queued",     "running",   "embedding",
                                                          "writing",    "paused",    "cancelling",
                                                          "cancelled",  "completed", "failed"};

// Sets the five members of a recovered snapshot.
void mark_failed(wire_types::JsonObject& o, std::int64_t sequence) {
  // insert_or_assign overwrites these five members when the stored snapshot already has them and
  // leaves every other member as it was.
  o.insert_or_assign("sequence", JsonValue(sequence));
  o.insert_or_assign("state", JsonValue("error"));
  o.insert_or_assign("phase", JsonValue("terminal"));
  o.insert_or_assign("pause_reason", JsonValue(nullptr));
  o.insert_or_assign("error_code", JsonValue("backend_restarted"));
}

std::string written(const JsonValue& value) {
  auto text = wire_types::to_compact(value);
  // A JSON value read from text always writes (no kind of its own can fail).
  return text ? std::move(text).value() : std::string("null");
}

}  // namespace

std::string_view stored_state_name(IndexJobState state) {
  const auto i = static_cast<std::size_t>(state);
  // A value past the table, such as one cast from 9, is stored as "failed" instead of reading out
  // of range.
  return i < kStoredNames.size() ? kStoredNames[i] : std::string_view("failed");
}

std::optional<IndexJobState> state_from_stored_name(std::string_view name) {
  for (std::size_t i = 0; i < kStoredNames.size(); ++i) {
    // The match is exact and case-sensitive, so "Queued" or " queued" gives nothing.
    if (kStoredNames[i] == name) return static_cast<IndexJobState>(i);
  }
  return std::nullopt;
}

bool is_unfinished_state(IndexJobState state) {
  // Any value outside these three counts as unfinished, including one past the nine stored names.
  return state != IndexJobState::Cancelled && state != IndexJobState::Completed && state != IndexJobState::Failed;
}

std::int64_t recovered_sequence(std::int64_t stored) {
  // Worked: 0 or -5 gives 1, 41 gives 42, and the largest int64 stays itself instead of
  // overflowing.
  if (stored <= 0) return 1;
  if (stored == std::numeric_limits<std::int64_t>::max()) return stored;
  return stored + 1;
}

std::optional<std::string> recovered_snapshot_text(std::string_view stored, std::int64_t sequence) {
  auto value = wire_types::decode_document<JsonValue>(stored);
  // Text that does not decode gives nothing. A non-object value, such as an array, is rewritten
  // unmarked.
  if (!value) return std::nullopt;
  if (value->is_object()) mark_failed(value->as_object(), sequence);
  return written(*value);
}

std::string minimal_failed_snapshot(std::string_view workspace_id, std::string_view run_id, std::int64_t sequence) {
  wire_types::JsonObject o;
  o.emplace("workspace_id", JsonValue(workspace_id));
  o.emplace("run_id", JsonValue(run_id));
  // emplace is enough because o starts empty; mark_failed then adds the five recovered members.
  for (const char* counter : {"processed_files", "total_files", "changed_files", "skipped_files", "chunks"}) {
    o.emplace(counter, JsonValue(0));
  }
  o.emplace("current_path", JsonValue(nullptr));
  mark_failed(o, sequence);
  return written(JsonValue(std::move(o)));
}

}  // namespace rag_store
