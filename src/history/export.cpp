/*
 * Builds export documents from the history database. Each public function checks out one
 * connection, reads the conversation rows filtered by project path, and reads each conversation's
 * messages with export_messages. It then renders them as indented JSON, Markdown or CSV. Rows
 * whose columns do not read as text are skipped, while a failing statement ends the export with
 * the database's error text.
 */
#include "history/export.hpp"

#include <vector>

#include "common/text.hpp"

namespace history {

namespace {

using wire_types::JsonArray;
using wire_types::JsonObject;
using wire_types::JsonValue;

// The messages of a conversation in time-stamp text order. Rows that cannot be read as text are left
// out; a failure while stepping through the rows fails the read (a truncated document would pass for
// a whole one).
sqlite::Result<std::vector<ChatMessage>> export_messages(sqlite::Connection& conn, std::string_view id) {
  // Ordering by text matches time order for the store's own stamps: 12:00:05+00:00 sorts before
  // 12:00:05.500+00:00 because '+' comes before '.'.
  std::vector<ChatMessage> out;
  auto read = sqlite::for_each_row(
      conn, "SELECT role, content, timestamp FROM messages WHERE conv_id = ?1 ORDER BY timestamp ASC",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        ChatMessage m;
        // When read_texts fails, the row is skipped but the callback still returns ok, so the loop
        // carries on.
        if (sqlite::read_texts(row, m.role, m.content, m.timestamp)) out.push_back(std::move(m));
        return corvanti::ok_unit;
      },
      id);
  if (!read) return corvanti::err(std::move(read).error());
  return out;
}

// Keys appear in alphabetical order, both in each message object and in the conversation object.
JsonValue conversation_object(const ConversationSummary& c, const std::vector<ChatMessage>& messages) {
  JsonArray list;
  list.reserve(messages.size());
  for (const auto& m : messages) {
    list.push_back(JsonValue::object({{"content", m.content}, {"role", m.role}, {"timestamp", m.timestamp}}));
  }
  return JsonValue::object({{"created", c.created},
                            {"id", c.id},
                            {"messages", JsonValue(std::move(list))},
                            {"title", c.title},
                            {"updated", c.updated}});
}

Outcome<std::string> pretty(const JsonValue& v) {
  auto text = wire_types::to_pretty(v);
  if (!text) return corvanti::err(std::move(text.error().message));
  return std::move(text).value();
}

// Known roles get a capitalised label; any other role is printed as stored, so tool stays tool.
std::string_view role_label(std::string_view role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  if (role == "system") return "System";
  return role;
}

std::string markdown(const ConversationSummary& c, const std::vector<ChatMessage>& messages) {
  std::string out = "# " + c.title + "\n\n*Created: " + c.created + " | Updated: " + c.updated + "*\n\n---\n\n";
  for (const auto& m : messages) {
    out += "### ";
    out += role_label(m.role);
    out += " (" + m.timestamp + ")\n\n" + m.content + "\n\n";
  }
  return out;
}

// Every field is quoted and each quote inside it is doubled: he said "hi" becomes "he said
// ""hi""", so commas and line breaks in the content stay within one field.
void append_csv_field(std::string& out, std::string_view field) {
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

std::string csv(const std::vector<ChatMessage>& messages) {
  std::string out = "role,content,timestamp\n";
  for (const auto& m : messages) {
    append_csv_field(out, m.role);
    out += ',';
    append_csv_field(out, m.content);
    out += ',';
    // The store's own stamps hold no double quote; imported or restored ones might, and are quoted
    // the same way so that the document stays readable.
    append_csv_field(out, m.timestamp);
    out += '\n';
  }
  return out;
}

}  // namespace

Outcome<std::string> export_conversation(HistoryPool& db, std::string_view project, std::string_view id,
                                         std::string_view format) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();

  ConversationSummary conversation;
  conversation.id = std::string(id);
  bool found = false;
  {
    // Filtering on project_path as well means an id that belongs to another project reads as not
    // found. A failed prepare, a step error or a row that does not read as text all leave found
    // false and give the same error.
    auto stmt = c.prepare_cached("SELECT title, created, updated FROM conversations WHERE id = ?1 AND project_path = ?2");
    if (stmt) {
      stmt->bind_all(id, project);
      auto row = stmt->step();
      found = row && *row &&
              sqlite::read_texts(*stmt, conversation.title, conversation.created, conversation.updated).ok();
    }
  }
  if (!found) return corvanti::err(std::string("Conversation not found"));

  auto messages = export_messages(c, id);
  if (!messages) return fail(messages.error());

  // Lower-casing is used only for matching, so "JSON" selects json.
  const std::string word = text::to_lower(format);
  if (word == "json") return pretty(conversation_object(conversation, *messages));
  if (word == "md" || word == "markdown") return markdown(conversation, *messages);
  if (word == "csv") return csv(*messages);
  return corvanti::err("Unsupported export format: " + std::string(format));
}

Outcome<std::string> export_all(HistoryPool& db, std::string_view project) {
  auto conn = checkout_connection(db);
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();

  std::vector<ConversationSummary> conversations;
  // ORDER BY updated DESC compares text, which puts the latest update first for stamps in the
  // store's own form.
  auto listed = sqlite::for_each_row(
      c, "SELECT id, title, created, updated FROM conversations WHERE project_path = ?1 ORDER BY updated DESC",
      [&](const sqlite::Statement& row) -> sqlite::Status {
        ConversationSummary s;
        if (sqlite::read_texts(row, s.id, s.title, s.created, s.updated)) conversations.push_back(std::move(s));
        return corvanti::ok_unit;
      },
      project);
  if (!listed) return fail(listed.error());

  JsonArray list;
  list.reserve(conversations.size());
  // All messages are read on the same connection, with one query per conversation. A single failed
  // read fails the whole export rather than leaving that conversation out.
  for (const auto& conversation : conversations) {
    auto messages = export_messages(c, conversation.id);
    if (!messages) return fail(messages.error());
    list.push_back(conversation_object(conversation, *messages));
  }
  return pretty(JsonValue::object(
      {{"conversations", JsonValue(std::move(list))}, {"exported_at", now_timestamp()}, {"project", std::string(project)}}));
}

}  // namespace history
