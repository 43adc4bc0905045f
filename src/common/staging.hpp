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
// A folder holds the lock file "owner.lock", locked (flock) by the process that made it for as long as
// the folder lives. The kernel lets a lock go when its holder ends, however it ends, so a folder whose
// lock can be taken was left by a process that is gone (killed during a restore, say), and
// remove_abandoned, at start-up, removes it. A process id would not do: ids are reused.
//
// Blocking (file system): run on the blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace staging {

class PrivateDir {
 public:
  // A fresh folder "<temporary directory>/corvanti-stage-XXXXXX" with mode 0700, holding its locked
  // owner file; the file system's error text on failure.
  static corvanti::Result<PrivateDir, std::string> create();

  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)), lock_(other.lock_) {
    other.path_.clear();
    other.lock_ = -1;
  }
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  ~PrivateDir();  // removes the folder with everything in it, then lets the lock go; failures are ignored

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateDir(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::filesystem::path path_;
  int lock_ = -1;  // the descriptor of the folder's owner file, holding its lock
};

// A folder without an owner file (made by an older version, or by a process that ended before it had
// locked one) counts as abandoned once it has not changed for this long.
inline constexpr std::chrono::hours kUnmarkedFolderAge{24};

// Removes the staging folders that processes which have ended left in `base`: entries named
// "corvanti-stage-*" that are folders themselves (a link is never followed), owned by this user, and
// whose owner file's lock is free (or, without an owner file, unchanged for kUnmarkedFolderAge). What
// is inside is removed without following any link. A folder in use by a live process, this one
// included, stays. Failures are ignored; returns how many folders went.
std::size_t remove_abandoned(const std::filesystem::path& base);
// The same in the system's temporary directory (where PrivateDir::create makes its folders).
std::size_t remove_abandoned();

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
