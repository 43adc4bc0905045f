#pragma once
// Retirement of a project's conversations by age, on request: archiving hides conversations not
// updated for `days` days from the list (they stay loadable and exported); deleting removes them with
// their messages. Blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/database.hpp"

namespace history {

// The time-stamp `days` days before now (strictly older conversations are retired); nothing when that
// lies before the year 1 (then nothing is old enough).
std::optional<std::string> retention_cutoff(std::uint32_t days, std::chrono::system_clock::time_point now);

// Archives the project's unarchived conversations updated before the cutoff; the number archived.
Outcome<std::uint64_t> auto_archive_older_than(HistoryPool& db, std::string_view project, std::uint32_t days);

// Deletes the project's conversations (archived or not) updated before the cutoff, with their messages
// and active row, in one transaction, then compacts; the number of conversations selected.
Outcome<std::uint64_t> auto_delete_older_than(HistoryPool& db, std::string_view project, std::uint32_t days);

}  // namespace history
