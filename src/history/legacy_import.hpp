#pragma once
// The import of a project's older JSON history (`<project>/.corvanti/index.json` and the files of its
// `conversations` folder) into the history database, after which the folder is renamed to
// `.corvanti.corvanti.migrated` so that it is imported once.

#include <filesystem>
#include <string_view>

#include "history/database.hpp"

namespace history {

// Runs at the start of every listing and loading of a project's conversations. Without an index file
// it costs one metadata query. Otherwise it imports the whole folder in one transaction: conversation
// rows are kept when their id exists already (in any project), and a conversation's messages are
// inserted only when this import created its row, so a repeated import (a failed rename, a folder
// copied into another project, two first calls at once) adds nothing. The folder is renamed only
// after the commit; a statement that fails rolls everything back and leaves the folder for the next
// call. The folder that holds the history database itself is never imported or renamed. Every
// failure is absorbed; blocking.
void migrate_from_json(HistoryPool& db, std::string_view project);

// The folder name after the import: the legacy folder's path with ".corvanti.migrated" appended.
std::filesystem::path retired_folder(const std::filesystem::path& legacy_folder);

}  // namespace history
