#pragma once
// The conversation store: the operations through which the routes read and change a project's
// conversations. "project" is the project path text exactly as the client sent it; an optional
// conversation id counts as absent when it is missing or empty. Every operation checks out its own
// connection (history::checkout_connection) and fails with one text. Blocking: run it through
// runtime::run_blocking.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/database.hpp"

namespace history {

inline constexpr std::string_view kNotInProject = "conversation does not belong to project";
inline constexpr std::string_view kTitleLengthVariable = "corvanti_title_max_len";
inline constexpr std::size_t kDefaultTitleLength = 50;

// The length of automatic titles from corvanti_title_max_len: an optional "+" and decimal digits,
// nothing else; unset, not UTF-8, empty, other characters or overflow give 50.
std::size_t title_max_len();
// The first `max_chars` characters (Unicode scalar values) of the content, untrimmed.
std::string automatic_title(std::string_view content, std::size_t max_chars);

// The project's conversations that are not archived, most recently updated first (after the import of
// its older JSON history).
Outcome<std::vector<ConversationSummary>> list_conversations(HistoryPool& db, std::string_view project);

// The id of the project's active conversation (an existing conversation of the same project).
Outcome<std::optional<std::string>> get_active_conversation(HistoryPool& db, std::string_view project);

// Makes one of the project's conversations active; "conversation does not belong to project" else.
Done set_active_conversation(HistoryPool& db, std::string_view project, std::string_view id);

// The conversation a history request means: the given id when it is the project's (else none);
// without an id, the active conversation, else the most recently created one (archived included).
Outcome<std::optional<std::string>> resolve_conversation_id(HistoryPool& db, std::string_view project,
                                                            std::optional<std::string_view> id);

// A new conversation titled `title` (or "New conversation" when absent or empty), made active.
Outcome<ConversationSummary> create_conversation(HistoryPool& db, std::string_view project,
                                                 std::optional<std::string_view> title);

// Appends one message to the conversation meant (creating one when the project has none). The message
// and the conversation's new update time (and automatic title) are stored in one transaction, which
// is repeated on a locked database: the message is stored exactly once or not at all.
Done append_message(HistoryPool& db, std::string_view project, std::string_view role, std::string_view content,
                    std::optional<std::string_view> id);

// The messages of the conversation meant, in insertion order (after the import of older history).
Outcome<std::vector<ChatMessage>> load_messages(HistoryPool& db, std::string_view project,
                                                std::optional<std::string_view> id);

// Removes the messages of the conversation meant; the conversation stays.
Done clear_messages(HistoryPool& db, std::string_view project, std::optional<std::string_view> id);

// Sets the title and the update time; an id that is not the project's changes nothing and succeeds.
Done rename_conversation(HistoryPool& db, std::string_view project, std::string_view id, std::string_view title);

// Removes a conversation with its messages, all or nothing; when it was active, the most recently
// updated remaining conversation (archived included) becomes active.
Done delete_conversation(HistoryPool& db, std::string_view project, std::string_view id);

// Removes every conversation of the project, their messages and its active row.
Done wipe_all(HistoryPool& db, std::string_view project);

}  // namespace history
