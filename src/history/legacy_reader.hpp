#pragma once
// Readers of the older JSON history of a project (stored files from outside the database): the index
// file and the JSON-lines conversation files. Pure: no file system, no database.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/database.hpp"
#include "wire_types/json/json_value.hpp"

namespace history {

// One element of the index's "conversations" array.
struct LegacyConversation {
  std::string id;       // never empty
  std::string title;    // "New conversation" when missing or not a string
  std::string created;  // "" when missing or not a string
  std::string updated;
  friend bool operator==(const LegacyConversation&, const LegacyConversation&) = default;
};

struct LegacyIndex {
  std::vector<LegacyConversation> conversations;  // in array order; elements without a usable id left out
  std::optional<std::string> active;              // a non-empty "active" string
};

// The index document as the import reads it: only an object is used; a "conversations" member that is
// not an array, and elements that are not objects or have no non-empty string "id", give nothing.
LegacyIndex read_legacy_index(const wire_types::JsonValue& document);

// Parses the index file's text: nothing when it is not one JSON value (a byte-order mark included).
std::optional<LegacyIndex> parse_legacy_index(std::string_view text);

// The messages of a conversation file's text (valid UTF-8), in file order. Lines end at "\n" (a "\r"
// right before it belongs to the ending); blank lines (Unicode White_Space only) are skipped; every
// other line must be one ChatMessage (object with string role, content, timestamp, or the array of
// those three), surrounded only by JSON blanks, or it is skipped.
std::vector<ChatMessage> parse_legacy_messages(std::string_view text);

// True when the id names a file of its own: one plain path component (no "/", "\", ":" or NUL byte,
// neither "." nor "..").
bool names_plain_file(std::string_view id);

}  // namespace history
