#include "rag_indexer/index_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_job.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace {

std::string system_error(std::string_view what, std::string_view path, int error) {
  return fmt::format("{} {}: {}", what, text::from_utf8_lossy(path), std::strerror(error));
}

corvanti::Err<FsError> fs_error(std::string_view what, std::string_view path, int error) {
  return corvanti::err(FsError{error, system_error(what, path, error)});
}

constexpr std::array<std::string_view, 17> kSkippedDirNames = {
    "out",   "obj",    "bin",    ".git",   "dist",     "venv",      "pods",        "build",       ".next",
    ".venv", "target", ".cache", "vendor", "coverage", ".corvanti", "__pycache__", "node_modules"};

EntryFacts facts_of(const struct stat& st) {
  EntryFacts f;
  if (S_ISLNK(st.st_mode)) {
    f.kind = EntryKind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    f.kind = EntryKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    f.kind = EntryKind::File;
  } else {
    f.kind = EntryKind::Other;
  }
  f.size_bytes = std::max<std::int64_t>(0, static_cast<std::int64_t>(st.st_size));
  f.mtime_ns = mtime_ns_of(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  return f;
}

bool is_ignore_file_name(std::string_view name) {
  return std::find(std::begin(kIgnoreFileNames), std::end(kIgnoreFileNames), name) != std::end(kIgnoreFileNames);
}

}  // namespace

std::string child_path(std::string_view directory, std::string_view name) {
  std::string p(directory);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool canonical_within_roots(std::string_view canonical, std::span<const std::string> roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return workspace_registry::lies_within_root(canonical, r); });
}

std::int64_t mtime_ns_of(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
  if (seconds > (kMax - nanoseconds) / 1000000000) return kMax;
  return seconds * 1000000000 + nanoseconds;
}

corvanti::Result<EntryFacts, FsError> read_facts_no_follow(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos) return fs_error("cannot read metadata of", path, EINVAL);
  if (::lstat(path.c_str(), &st) != 0) return fs_error("cannot read metadata of", path, errno);
  return facts_of(st);
}

corvanti::Result<EntryFacts, FsError> read_facts_following(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos) return fs_error("cannot read metadata of", path, EINVAL);
  if (::stat(path.c_str(), &st) != 0) return fs_error("cannot read metadata of", path, errno);
  return facts_of(st);
}

corvanti::Result<std::string, FsError> canonical_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fs_error("cannot canonicalize", path, EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fs_error("cannot canonicalize", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// ---- listings ----

corvanti::Result<DirectoryListing, FsError> DirectoryListing::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fs_error("cannot open directory", path, EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fs_error("cannot open directory", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return fs_error("cannot open directory", path, e);
  }
  return DirectoryListing(dir);
}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirectoryListing::~DirectoryListing() {
  if (dir_) ::closedir(dir_);
}

std::vector<std::string> list_directory(DirectoryListing& listing) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir_);
    if (!entry) break;  // the end, or a read error: keep what was read
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

corvanti::Result<std::vector<std::string>, FsError> sorted_listing(const std::string& path) {
  auto listing = DirectoryListing::open(path);
  if (!listing) return corvanti::err(std::move(listing).error());
  std::vector<std::string> names = list_directory(*listing);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_skipped_dir_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 12) return false;
  const std::string lower = text::ascii_lower(name);
  return std::find(kSkippedDirNames.begin(), kSkippedDirNames.end(), lower) != kSkippedDirNames.end();
}

std::string join_relative(std::string_view base, std::string_view name) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  base = strip(base);
  name = strip(name);
  if (base.empty()) return std::string(name);
  if (name.empty()) return std::string(base);
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base).push_back('/');
  out.append(name);
  return out;
}

corvanti::Result<std::string, FileReadError> read_file_within_roots(const std::string& path,
                                                                    std::span<const std::string> roots,
                                                                    std::uint64_t max_bytes) {
  auto failed = [&](FileReadFailure kind, std::string message) {
    return corvanti::err(FileReadError{kind, std::move(message)});
  };
  auto too_large = [&] { return failed(FileReadFailure::TooLarge, fmt::format("file too large: {}", text::from_utf8_lossy(path))); };
  if (path.find('\0') != std::string::npos) return failed(FileReadFailure::Other, system_error("cannot open", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // ENOENT: the file or a folder on its way is gone; ENOTDIR: a folder on its way is a file now.
    const bool vanished = error == ENOENT || error == ENOTDIR;
    return failed(vanished ? FileReadFailure::Vanished : FileReadFailure::Other, system_error("cannot open", path, error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(FileReadFailure::Other, system_error("cannot read metadata of", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return failed(FileReadFailure::Other, fmt::format("not a regular file: {}", text::from_utf8_lossy(path)));
  }
  // Where the descriptor really leads: a folder on the way may have been swapped for a link after the
  // path was checked.
  std::string opened(4096, '\0');
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  for (;;) {
    const ssize_t n = ::readlink(self.c_str(), opened.data(), opened.size());
    if (n < 0) return failed(FileReadFailure::Other, system_error("cannot locate", path, errno));
    if (static_cast<std::size_t>(n) < opened.size()) {
      opened.resize(static_cast<std::size_t>(n));
      break;
    }
    if (opened.size() >= (std::size_t{1} << 20)) {
      return failed(FileReadFailure::Other, system_error("cannot locate", path, ENAMETOOLONG));
    }
    opened.resize(opened.size() * 2);
  }
  if (!workspace_registry::path_within_roots(opened, roots)) {
    return failed(FileReadFailure::OutsideRoots, fmt::format("file outside the roots: {}", text::from_utf8_lossy(path)));
  }
  // Only a file inside the roots is told to be too large.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

  std::string content;
  content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > max_bytes) return too_large();
      content.resize(std::min<std::uint64_t>(max_bytes + 1, std::max<std::size_t>(content.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(FileReadFailure::Other, system_error("cannot read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return too_large();
  content.resize(used);
  return content;
}

// ---- ignore files ----

corvanti::Status<std::string> collect_ignore_rules(const std::string& directory, std::span<const std::string> roots,
                                                   std::string_view base, std::vector<ExcludeRule>& rules,
                                                   const std::atomic<bool>& cancel) {
  // One frame per folder being scanned; a subfolder's frame is pushed at its place among the entries
  // and finished before the next entry of its parent, as a recursion would. Every frame's path is
  // canonical: below a canonical folder, an entry that is not a link is canonical as it is.
  struct Frame {
    std::string path;
    std::string base;
    bool within;  // `path` lies inside a root (then so does everything below it)
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::string path, std::string rel, bool within) -> corvanti::Status<std::string> {
    if (cancel.load(std::memory_order_relaxed)) return corvanti::err(std::string(kCancelledCode));
    auto names = sorted_listing(path);
    if (!names) return corvanti::err(std::move(names).error().message);
    stack.push_back(Frame{std::move(path), std::move(rel), within, std::move(*names)});
    return corvanti::ok_unit;
  };

  {
    // The cancel test comes before anything touches the starting folder, as for every folder.
    if (cancel.load(std::memory_order_relaxed)) return corvanti::err(std::string(kCancelledCode));
    auto start = canonical_path(directory);
    if (!start) return corvanti::err(std::move(start).error().message);
    const bool within = canonical_within_roots(*start, roots);
    if (auto s = enter(std::move(*start), std::string(base), within); !s) return s;
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = frame.names[frame.next++];
    std::string path = child_path(frame.path, name);
    auto facts = read_facts_no_follow(path);
    if (!facts) {
      if (facts.error().code == ENOENT) continue;  // gone since the listing was read
      return corvanti::err(std::move(facts).error().message);
    }
    if (facts->kind == EntryKind::Link) continue;
    if (!text::is_valid_utf8(name)) continue;
    if (facts->kind == EntryKind::Directory) {
      if (is_skipped_dir_name(name)) continue;
      const bool within = frame.within || canonical_within_roots(path, roots);
      if (!within) continue;
      std::string rel = join_relative(frame.base, name);
      if (auto s = enter(std::move(path), std::move(rel), true); !s) return s;
      continue;
    }
    if (!is_ignore_file_name(name) || static_cast<std::uint64_t>(facts->size_bytes) > kMaxIgnoreFileBytes) continue;
    if (facts->kind != EntryKind::File) continue;  // a FIFO or device under that name is never opened
    auto content = read_file_within_roots(path, roots, kMaxIgnoreFileBytes);
    if (!content || !text::is_valid_utf8(*content)) continue;
    append_ignore_file_rules(*content, frame.base, rules);
  }
  return corvanti::ok_unit;
}

corvanti::Result<IndexPolicy, std::string> build_index_policy(const workspace_registry::WorkspaceRegistry& registry,
                                                              const PolicyInputs& inputs, const std::atomic<bool>& cancel) {
  if (!registry.is_registered(inputs.workspace_id)) return corvanti::err(std::string(kWorkspaceInvalidatedCode));
  std::vector<ExcludeRule> rules;
  for (const std::string& line : inputs.excludes) {
    if (auto rule = compile_exclude_rule("", line, false)) rules.push_back(std::move(*rule));
  }
  for (const std::string& root : inputs.roots) {
    if (auto s = collect_ignore_rules(root, inputs.roots, "", rules, cancel); !s) {
      return corvanti::err(std::move(s).error());
    }
  }
  IndexPolicy policy;
  policy.roots.assign(inputs.roots.begin(), inputs.roots.end());
  policy.policy_fingerprint = policy_fingerprint(inputs.policy_version, inputs.limits, rules);
  policy.rules = ExcludeMatcher(std::move(rules));
  policy.policy_version = std::string(inputs.policy_version);
  policy.limits = inputs.limits;
  return policy;
}

}  // namespace rag_indexer
