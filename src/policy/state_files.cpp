#include "policy/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/text.hpp"
#include "common/env.hpp"

namespace policy_files {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotPrivate = "folder is not private to this user";

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string failed(std::string_view step, int error) {
  std::string out(step);
  out += ':';
  out += errno_text(error);
  return out;
}

// A variable's text when it is set, valid UTF-8 and not empty.
std::optional<std::string> non_empty(std::string_view name) {
  auto value = env::get_utf8(name).text();
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Whether an existing path is a directory (not a link) owned by this user with no group or other
// permission bits. `error` gets the errno of a failed lstat.
bool is_private(const fs::path& path, int& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  error = 0;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Closes a descriptor once, on every path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { close(); }
  int close() {
    if (fd < 0) return 0;
    const int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// Flushes a folder's entries (the rename) to disk; a failure changes nothing that could be reported.
void sync_dir(const fs::path& dir) {
  Descriptor d;
  d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) (void)::fsync(d.fd);
}

}  // namespace

StateDir state_dir(std::string_view own_variable, std::string_view folder_name, std::string_view temp_fallback_name) {
  if (auto own = env::get_utf8(own_variable).text()) {
    const std::string_view trimmed = text::trim(*own);
    if (!trimmed.empty()) return {fs::path(std::string(trimmed)), false};
  }
  if (auto app_data = env::get_utf8("LOCALAPPDATA").text()) {
    return {fs::path(*app_data) / "Corvanti" / std::string(folder_name), false};
  }
  // This user's local application data folder, as the platform names it.
  std::optional<fs::path> base;
  if (auto xdg = non_empty("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    base = fs::path(*xdg);
  } else if (auto home = non_empty("HOME")) {
    base = fs::path(*home) / ".local" / "share";
  } else if (auto profile = non_empty("USERPROFILE")) {
    base = fs::path(*profile) / ".local" / "share";
  }
  if (base) return {*base / "Corvanti" / std::string(folder_name), true};
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return {temp / std::string(temp_fallback_name), true};
}

corvanti::Status<std::string> ensure_dir(const StateDir& dir) {
  const fs::path& path = dir.path;
  if (!dir.private_folder) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return corvanti::err("mkdir:" + ec.message());
    return corvanti::ok_unit;
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return corvanti::err("mkdir:" + ec.message());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return corvanti::err(failed("mkdir", errno));
  int error = 0;
  if (!is_private(path, error)) {
    return corvanti::err(error ? failed("mkdir", error) : std::string("mkdir:") + kNotPrivate);
  }
  return corvanti::ok_unit;
}

corvanti::Status<std::string> check_readable_dir(const StateDir& dir) {
  if (!dir.private_folder) return corvanti::ok_unit;
  int error = 0;
  if (is_private(dir.path, error) || error == ENOENT || error == ENOTDIR) return corvanti::ok_unit;
  return corvanti::err(std::string(kNotPrivate));
}

corvanti::Status<std::string> write_replacing(const fs::path& dir, std::string_view final_name,
                                              std::string_view tmp_name, std::string_view text) {
  const fs::path final_path = dir / std::string(final_name);
  const fs::path tmp_path = dir / std::string(tmp_name);
  Descriptor file;
  file.fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file.fd < 0) return corvanti::err(failed("create_tmp", errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return corvanti::err(failed("write", errno));
    }
    // A write that accepts nothing would never finish the file.
    if (n == 0) return corvanti::err(std::string("write:failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return corvanti::err(failed("write", errno));
  if (file.close() != 0) return corvanti::err(failed("write", errno));
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(tmp_path.c_str());
    return corvanti::err(failed("rename", error));
  }
  sync_dir(dir);
  return corvanti::ok_unit;
}

std::string temp_name(std::string_view stem) {
  return std::string(stem) + "." + std::to_string(::getpid()) + ".tmp";
}

}  // namespace policy_files
