#include "common/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

namespace staging {

namespace fs = std::filesystem;

std::string error_text(int errnum) { return std::system_category().message(errnum); }

namespace {

constexpr std::string_view kPrefix = "corvanti-stage-";
constexpr const char* kOwnerFile = "owner.lock";
constexpr const char* kOwnerFileNew = "owner.lock.new";

// Deeper folders than this are left (and so is the staging folder that holds them): ours hold files only.
constexpr int kMaxDepth = 16;

// The names in a folder that begin with `prefix`, without "." and "..".
std::vector<std::string> names_in(int dir, std::string_view prefix = {}) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes everything in the folder open as `dir`, through descriptors only: a link is removed, never
// followed, and a folder is entered only when it still is one as it is opened.
void remove_contents(int dir, int depth) {
  for (const std::string& name : names_in(dir)) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (depth >= kMaxDepth) continue;
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    remove_contents(sub, depth + 1);
    ::close(sub);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// Whether the staging folder open as `dir` (its status `st`) was left by a process that has ended;
// `lock` receives the descriptor of its owner file when the test took that file's lock (held until the
// folder is gone).
bool abandoned(int dir, const struct stat& st, int& lock) {
  const int fd = ::openat(dir, kOwnerFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    // No owner file: the folder of an older version, or one whose maker has not locked its file yet.
    const std::time_t now = std::time(nullptr);
    return now > st.st_mtime && now - st.st_mtime >= std::chrono::seconds(kUnmarkedFolderAge).count();
  }
  struct stat file{};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lock = fd;
  return true;
}

}  // namespace

corvanti::Result<PrivateDir, std::string> PrivateDir::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return corvanti::err(ec.message());
  std::string tmpl = (base / "corvanti-stage-XXXXXX").string();
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  // mkdtemp creates the folder with mode 0700.
  if (!mkdtemp(buffer.data())) return corvanti::err(error_text(errno));
  fs::path path(buffer.data());
  // The owner file is locked under another name and then renamed, so that no one can find it under its
  // own name before it is locked.
  const fs::path fresh = path / kOwnerFileNew;
  int failure = 0;
  const int lock = ::open(fresh.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), (path / kOwnerFile).c_str()) != 0) {
    failure = errno;
  }
  if (failure) {
    fs::remove_all(path, ec);
    if (lock >= 0) ::close(lock);
    return corvanti::err(error_text(failure));
  }
  return PrivateDir(std::move(path), lock);
}

PrivateDir::~PrivateDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_ >= 0) ::close(lock_);
}

std::size_t remove_abandoned(const fs::path& base) {
  // The temporary directory itself may be a link (its name comes from TMPDIR).
  const int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  std::size_t removed = 0;
  for (const std::string& name : names_in(top, kPrefix)) {
    struct stat seen{};
    if (::fstatat(top, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
        seen.st_uid != ::geteuid()) {
      continue;
    }
    const int dir = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    struct stat st{};
    int lock = -1;
    // Still the folder looked at: not replaced meanwhile.
    if (::fstat(dir, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino && st.st_uid == ::geteuid() &&
        abandoned(dir, st, lock)) {
      remove_contents(dir, 0);
      if (::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    if (lock >= 0) ::close(lock);
    ::close(dir);
  }
  ::close(top);
  return removed;
}

std::size_t remove_abandoned() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return 0;
  return remove_abandoned(base);
}

corvanti::Status<std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return corvanti::err(error_text(errno));
  std::size_t done = 0;
  int failure = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !failure) failure = errno;
  if (failure) {
    std::error_code ec;
    fs::remove(path, ec);
    return corvanti::err(error_text(failure));
  }
  return corvanti::ok_unit;
}

corvanti::Result<std::string, std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return corvanti::err(error_text(errno));
  std::string bytes;
  int failure = 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else {
    // One allocation of the file's size; a file that grows meanwhile is read to its end all the same
    // (what follows the expected size is read into a small buffer first, so that the whole text is
    // reallocated only when there is more).
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    char more[4096];
    for (;;) {
      const bool in_place = done < bytes.size();
      const ssize_t n = in_place ? ::read(fd, bytes.data() + done, bytes.size() - done) : ::read(fd, more, sizeof more);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (n == 0) break;
      if (!in_place) bytes.append(more, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (failure) return corvanti::err(error_text(failure));
  return bytes;
}

void remove_database_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path sidecar = path;
    sidecar += suffix;
    fs::remove(sidecar, ec);
  }
}

}  // namespace staging
