/*
 * Turns the text of a project's older JSON history into plain values: the index document becomes a
 * LegacyIndex, and each conversation file becomes messages read line by line. Malformed parts are
 * dropped rather than reported, so a partly damaged history still yields whatever can be read.
 */
#include "history/legacy_reader.hpp"

#include "common/text.hpp"
#include "wire_types/json/record.hpp"

namespace history {

namespace {

// The member's string, or null when the key is missing or its value is not a string; callers treat
// both cases the same way.
const std::string* string_member(const wire_types::JsonValue& object, std::string_view key) {
  const wire_types::JsonValue* v = object.find(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

LegacyIndex read_legacy_index(const wire_types::JsonValue& document) {
  LegacyIndex index;
  if (!document.is_object()) return index;
  if (const auto* list = document.find("conversations"); list && list->is_array()) {
    for (const auto& element : list->as_array()) {
      const std::string* id = string_member(element, "id");
      // An element without a non-empty string id is dropped whole; its other members fall back to
      // defaults instead.
      if (!id || id->empty()) continue;
      const std::string* title = string_member(element, "title");
      const std::string* created = string_member(element, "created");
      const std::string* updated = string_member(element, "updated");
      index.conversations.push_back(LegacyConversation{*id, title ? *title : std::string(kDefaultTitle),
                                                       created ? *created : std::string(),
                                                       updated ? *updated : std::string()});
    }
  }
  if (const std::string* active = string_member(document, "active"); active && !active->empty()) {
    index.active = *active;
  }
  return index;
}

std::optional<LegacyIndex> parse_legacy_index(std::string_view text) {
  auto document = wire_types::decode_document<wire_types::JsonValue>(text);
  if (!document) return std::nullopt;
  return read_legacy_index(*document);
}

std::vector<ChatMessage> parse_legacy_messages(std::string_view text) {
  std::vector<ChatMessage> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    // A last line with no "\n" sets start to the size and ends the loop, so a text ending in "\n"
    // yields no empty last line.
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      // Only a "\r" directly before "\n" is stripped, so "a\r\nb" gives the lines "a" and "b".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    if (text::is_blank(line)) continue;
    auto message = wire_types::decode_document<ChatMessage>(line);
    if (message) out.push_back(std::move(message).value());
  }
  return out;
}

bool names_plain_file(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 4 keeps the NUL byte in the set; a view built from the literal alone would
  // stop at it.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace history
