#pragma once
// Private staging of files that leave or enter the program whole (database backups and restores): a
// folder of its own under the system's temporary directory that no other local user can read, and
// files created in it that never follow a link and never replace an existing file.
//
//   auto dir = staging::PrivateDir::create();             // mode 0700, made with mkdtemp
//   auto file = dir->path() / "upload.db";
//   staging::write_new_file(file, bytes);                 // O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600
//   ...                                                   // the folder and all in it go with `dir`
//
// Blocking (file system): run on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace staging {

class PrivateDir {
 public:
  // A fresh folder "<temporary directory>/corvanti-stage-XXXXXX" with mode 0700; the file system's
  // error text on failure.
  static corvanti::Result<PrivateDir, std::string> create();

  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  ~PrivateDir();  // removes the folder with everything in it; failures are ignored

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Creates `path` (which must not exist; a link is never followed) with mode 0600 and writes `bytes`;
// the file system's error text on failure, after removing what was written.
corvanti::Status<std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file (read without following a link, in one allocation of its size); the
// file system's error text on failure.
corvanti::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Removes a database file and its sidecars (-wal, -shm, -journal); failures are ignored.
void remove_database_files(const std::filesystem::path& path);

// The text of an errno value as the platform words it.
std::string error_text(int errnum);

}  // namespace staging
