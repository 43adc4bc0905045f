#include "history/legacy_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "history/legacy_reader.hpp"

namespace history {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("history");
  return logger;
}

// The whole file as text; nothing when it cannot be read, is not a regular file or is not valid UTF-8.
// The folder comes with the project (a cloned repository can carry links): a link to a device such as
// /dev/zero, or a FIFO, would otherwise be read for ever, or block the open, while the import holds the
// database's write lock.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;  // a folder, or a read error
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes the index's rows inside one transaction; false when any statement failed (rolled back).
bool import_rows(sqlite::Connection& conn, std::string_view project, const LegacyIndex& index,
                 const fs::path& conversation_folder) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
  if (!tx) return false;
  for (const auto& c : index.conversations) {
    auto inserted = sqlite::execute(
        conn, "INSERT OR IGNORE INTO conversations (id, project_path, title, created, updated) VALUES (?1, ?2, ?3, ?4, ?5)",
        c.id, project, c.title, c.created, c.updated);
    if (!inserted) return false;
    // A row that existed already keeps its messages: the file's are not added a second time.
    if (*inserted != 1 || !names_plain_file(c.id)) continue;
    const auto text = read_utf8_file(conversation_folder / (c.id + ".json"));
    if (!text) continue;
    for (const auto& m : parse_legacy_messages(*text)) {
      auto added = sqlite::execute(conn, "INSERT INTO messages (conv_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)",
                                   c.id, m.role, m.content, m.timestamp);
      if (!added) return false;
    }
  }
  if (index.active) {
    auto activated = sqlite::execute(conn, "INSERT OR REPLACE INTO active_conversations (project_path, conv_id) VALUES (?1, ?2)",
                                     project, *index.active);
    if (!activated) return false;
  }
  return tx->commit().ok();
}

}  // namespace

fs::path retired_folder(const fs::path& legacy_folder) {
  fs::path out = legacy_folder;
  out += ".corvanti.migrated";
  return out;
}

void migrate_from_json(HistoryPool& db, std::string_view project) {
  const fs::path legacy = fs::path(std::string(project)) / ".corvanti";
  const fs::path index_path = legacy / "index.json";
  std::error_code ec;
  if (!fs::exists(fs::status(index_path, ec)) || ec) return;
  // A project whose folder is the home folder: its `.corvanti` is the live data folder.
  if (fs::equivalent(legacy, db.options().path.parent_path(), ec) && !ec) return;

  log()->info("[history] Migrating from JSON at {}", text::loggable(legacy.string()));
  const auto text = read_utf8_file(index_path);
  if (!text) return;
  const auto index = parse_legacy_index(*text);
  if (!index) return;

  auto conn = checkout_connection(db);
  if (!conn) {
    log()->warn("[history] migrate_from_json skipped: database unavailable");
    return;
  }
  if (!import_rows(conn->get(), project, *index, legacy / "conversations")) return;

  const fs::path retired = retired_folder(legacy);
  fs::rename(legacy, retired, ec);  // a failed rename is ignored: the next call imports nothing new
  log()->info("[history] Migration complete, renamed to {}", text::loggable(retired.string()));
}

}  // namespace history
