#include "common/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace staging {

namespace fs = std::filesystem;

std::string error_text(int errnum) { return std::system_category().message(errnum); }

corvanti::Result<PrivateDir, std::string> PrivateDir::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return corvanti::err(ec.message());
  std::string tmpl = (base / "corvanti-stage-XXXXXX").string();
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  // mkdtemp creates the folder with mode 0700.
  if (!mkdtemp(buffer.data())) return corvanti::err(error_text(errno));
  return PrivateDir(fs::path(buffer.data()));
}

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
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
