#pragma once
// Export of conversations as documents built straight from the history database: one conversation as
// JSON, Markdown or CSV, or all conversations of a project as one JSON document. Archived
// conversations are exported like the others. Reads only; blocking.

#include <string>
#include <string_view>

#include "history/database.hpp"

namespace history {

// The format word (full Unicode lower-casing) "json", "md", "markdown" or "csv"; another word gives
// "Unsupported export format: <word as given>", but only once the conversation was found ("Conversation
// not found" otherwise). Messages come in ascending text order of their time-stamps; rows that cannot
// be read as text are left out; a database error while reading fails the export.
Outcome<std::string> export_conversation(HistoryPool& db, std::string_view project, std::string_view id,
                                         std::string_view format);

// {"conversations": [...latest update first...], "exported_at": now, "project": project}, indented.
Outcome<std::string> export_all(HistoryPool& db, std::string_view project);

}  // namespace history
