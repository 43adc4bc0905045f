#pragma once
// Request bodies of the memory routes; MemoryItem is also the record the routes store and answer.
// The four keys of more than one word of the memory records are camelCase. Allowed kinds, text
// lengths and item counts are the store's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// A memory proposed by the editor.
struct MemoryCandidate {
  std::string kind;
  std::string key;  // unique within a scope
  std::string value;
  std::optional<std::string> conversation_id;
  friend bool operator==(const MemoryCandidate&, const MemoryCandidate&) = default;
};

inline constexpr auto wire_record(For<MemoryCandidate>) {
  using namespace decl;
  using R = MemoryCandidate;
  return record<R>("MemoryCandidate",
                   required("kind", &R::kind),
                   required("key", &R::key),
                   required("value", &R::value),
                   defaulted("conversationId", &R::conversation_id));
}

// A stored memory, as listed, exported and re-imported. Written, an absent conversation id is null.
struct MemoryItem {
  std::string id;
  std::string kind;
  std::string key;
  std::string value;
  std::int64_t created_at = 0;    // milliseconds since the Unix epoch
  std::int64_t last_used_at = 0;  // milliseconds since the Unix epoch
  std::int64_t use_count = 0;
  std::optional<std::string> conversation_id;
  friend bool operator==(const MemoryItem&, const MemoryItem&) = default;
};

inline constexpr auto wire_record(For<MemoryItem>) {
  using namespace decl;
  using R = MemoryItem;
  return record<R>("MemoryItem",
                   required("id", &R::id),
                   required("kind", &R::kind),
                   required("key", &R::key),
                   required("value", &R::value),
                   required("createdAt", &R::created_at),
                   required("lastUsedAt", &R::last_used_at),
                   required("useCount", &R::use_count),
                   defaulted("conversationId", &R::conversation_id));
}

// The body of POST /memory/reset. The scope is used when `workspace_id` is absent or blank.
struct ResetBody {
  std::optional<std::string> workspace_id;
  std::optional<std::string> scope;
  friend bool operator==(const ResetBody&, const ResetBody&) = default;
};

inline constexpr auto wire_record(For<ResetBody>) {
  using namespace decl;
  using R = ResetBody;
  return record<R>("ResetBody",
                   defaulted("workspace_id", &R::workspace_id),
                   defaulted("scope", &R::scope));
}

// The body of POST /memory/upsert.
struct UpsertBody {
  std::optional<std::string> workspace_id;
  std::optional<std::string> scope;
  std::vector<MemoryCandidate> items;
  friend bool operator==(const UpsertBody&, const UpsertBody&) = default;
};

inline constexpr auto wire_record(For<UpsertBody>) {
  using namespace decl;
  using R = UpsertBody;
  return record<R>("UpsertBody",
                   defaulted("workspace_id", &R::workspace_id),
                   defaulted("scope", &R::scope),
                   required("items", &R::items));
}

// The body of POST /memory/import.
struct ImportBody {
  std::optional<std::string> workspace_id;
  std::optional<std::string> scope;
  std::vector<MemoryItem> items;
  friend bool operator==(const ImportBody&, const ImportBody&) = default;
};

inline constexpr auto wire_record(For<ImportBody>) {
  using namespace decl;
  using R = ImportBody;
  return record<R>("ImportBody",
                   defaulted("workspace_id", &R::workspace_id),
                   defaulted("scope", &R::scope),
                   required("items", &R::items));
}

}  // namespace wire_types
