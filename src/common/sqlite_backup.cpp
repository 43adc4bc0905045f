#include "common/sqlite_backup.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/staging.hpp"
#include "common/text.hpp"

namespace sqlite_backup {

namespace fs = std::filesystem;

namespace {

// SQLite's own text for a file name it cannot take.
constexpr std::string_view kCannotOpen = "unable to open database file";

// Removes a file (never a directory) when something is there.
corvanti::Status<std::string> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return corvanti::err(staging::error_text(errno));
  return corvanti::ok_unit;
}

}  // namespace

corvanti::Status<std::string> clear_destination(const fs::path& destination) {
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return corvanti::err(ec.message());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = destination;
    p += suffix;
    if (auto removed = remove_file(p); !removed) return removed;
  }
  return corvanti::ok_unit;
}

bool usable_file_name(std::string_view path) {
  return text::is_valid_utf8(path) && path.find('\0') == std::string_view::npos;
}

corvanti::Result<sqlite::Connection, std::string> create_file(const fs::path& destination, const FileSettings& settings) {
  const std::string path = destination.string();
  if (!usable_file_name(path)) return corvanti::err(std::string(kCannotOpen));
  if (auto created = staging::write_new_file(destination, {}); !created) return corvanti::err(std::move(created).error());

  sqlite::OpenOptions options;
  options.create = false;  // the file just created, nothing else
  options.uri = true;
  options.busy_timeout_ms = settings.busy_timeout_ms;
  // As an escaped URI: with URI names on, SQLite reads any name that begins with "file:" as a URI
  // (a "?" starting its parameters, "%" escapes), so only an escaped name is sure to be this file.
  auto opened = sqlite::Connection::open(sqlite::file_uri(path, ""), options);
  if (!opened) return corvanti::err(std::move(opened).error().message);
  sqlite::Connection file = std::move(opened).value();
  if (auto wal = file.exec("PRAGMA journal_mode=WAL;"); !wal) return corvanti::err(std::move(wal).error().message);
  for (std::string_view batch : settings.schema) {
    if (auto done = file.exec(batch); !done) return corvanti::err(std::move(done).error().message);
  }
  return file;
}

corvanti::Status<std::string> finish_file(sqlite::Connection& file, const fs::path& destination) {
  if (auto closed = file.close(); !closed) return corvanti::err(std::move(closed).error().message);
  fs::path wal = destination;
  wal += "-wal";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(wal, ec))) return corvanti::err(std::string("backup file was not closed completely"));
  return corvanti::ok_unit;
}

void truncate_log(sqlite::Connection& live) {
  // On a connection of its own without a busy handler: a truncating checkpoint takes the write lock
  // and, on a connection that waits, would keep it while it waits for readers of older rows, so that
  // every writer of the database would wait with it.
  const char* file = sqlite3_db_filename(live.handle(), "main");
  if (file == nullptr || *file == '\0') return;
  sqlite::OpenOptions options;
  options.create = false;
  options.uri = false;  // the name as SQLite gives it, a plain path
  auto own = sqlite::Connection::open(file, options);
  if (!own) return;
  // A busy database answers with a row, not an error; either way there is nothing more to do.
  (void)own->exec("PRAGMA main.wal_checkpoint(TRUNCATE);");
  (void)own->close();
}

}  // namespace sqlite_backup
