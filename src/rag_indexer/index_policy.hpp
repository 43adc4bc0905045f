#pragma once
// The policy of one index run: its roots, the exclusion rules of the request and of the ignore files
// found in the roots, the client's policy version, a fingerprint of these and the run's limits; and
// the file-system pieces that the ignore-file scan shares with discovery (listing a folder, reading an
// entry's facts without following a link, the folder skip list, the relative-path join).
//
// Ignore files are ".gitignore", ".corvantiignore" and "corvanti.ragExclude" (exact names), at most
// 1 MiB, valid UTF-8, read in every folder the scan enters; their lines follow the exclusion-rule
// language (exclusions.hpp), with the file's folder as the rules' base. The scan visits a folder's
// entries sorted by name bytes, so a subfolder's rules come at the place of its name, and never enters
// a link, a folder of the skip list, a folder whose name is not UTF-8 or a folder outside the roots.
//
// Links are symbolic links (Linux has no junctions); they are never followed and never read.
//
// Everything here that takes a path blocks on the file system: run it on the blocking pool
// (runtime::run_blocking), as the run does with discovery as a whole.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rag_indexer/exclusions.hpp"
#include "rag_indexer/index_limits.hpp"

namespace workspace_registry {
class WorkspaceRegistry;
}

namespace rag_indexer {

inline constexpr std::uint64_t kMaxIgnoreFileBytes = 1048576;
inline constexpr std::string_view kIgnoreFileNames[] = {".gitignore", ".corvantiignore", "corvanti.ragExclude"};

struct IndexPolicy {
  std::vector<std::string> roots;  // the run's roots, in order, as listed
  ExcludeMatcher rules;            // request excludes, then the ignore-file rules in scan order
  std::string policy_version;
  std::string policy_fingerprint;  // 64 lower-case hexadecimal characters
  IndexPolicyLimits limits;
};

// ---- file-system facts ----

// The folder's path, "/" and the name.
std::string child_path(std::string_view directory, std::string_view name);

// True when a canonical path lies inside one of the roots, compared by whole components. Touches no
// file: a canonical path resolves to itself, so this is workspace_registry::path_within_roots for it.
bool canonical_within_roots(std::string_view canonical, std::span<const std::string> roots);

enum class EntryKind : std::uint8_t { Link, Directory, File, Other };

// What one metadata read without following a link gives.
struct EntryFacts {
  EntryKind kind = EntryKind::Other;
  std::int64_t size_bytes = 0;  // capped at the largest signed 64-bit value
  std::int64_t mtime_ns = 0;    // seconds * 1e9 + nanoseconds; saturated; 0 before the epoch
};

// Nanoseconds since the epoch of a time given as seconds and nanoseconds, saturating at the largest
// signed 64-bit value; 0 for a time before the epoch.
std::int64_t mtime_ns_of(std::int64_t seconds, std::int64_t nanoseconds);

// A failed file-system call: the system's error number and a text naming the call and the path.
struct FsError {
  int code = 0;
  std::string message;
};

// lstat(2) of a path / stat(2) (links followed).
corvanti::Result<EntryFacts, FsError> read_facts_no_follow(const std::string& path);
corvanti::Result<EntryFacts, FsError> read_facts_following(const std::string& path);

// realpath(3): the canonical absolute path, every link resolved.
corvanti::Result<std::string, FsError> canonical_path(const std::string& path);

// An open folder listing (owns its descriptor; closed once, when destroyed). The walks read a listing
// whole and close it before they go on, so a deep tree never holds more than one open.
class DirectoryListing {
 public:
  // Opens the folder; a link at its last component is refused.
  static corvanti::Result<DirectoryListing, FsError> open(const std::string& path);

  DirectoryListing(DirectoryListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();

 private:
  friend std::vector<std::string> list_directory(DirectoryListing& listing);
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

// The names of the entries that could be read, in listing order, never "." or "..". A read error ends
// the listing (what was read so far is kept).
std::vector<std::string> list_directory(DirectoryListing& listing);

// Opens, reads and closes a folder's listing; the names sorted ascending by their bytes.
corvanti::Result<std::vector<std::string>, FsError> sorted_listing(const std::string& path);

// The 17 folder names that are never entered, compared after ASCII lower-casing: out, obj, bin, .git,
// dist, venv, pods, build, .next, .venv, target, .cache, vendor, coverage, .corvanti, __pycache__,
// node_modules.
bool is_skipped_dir_name(std::string_view name);

// base and name, each without "/" at either end, joined by "/"; either alone when the other is empty.
std::string join_relative(std::string_view base, std::string_view name);

// Why a file read failed: the file (or a folder on its way) is gone, it holds more than the bytes
// allowed, the file actually opened lies outside the roots, or any other failure (a link at the last
// component, not a regular file, no permission, a read error).
enum class FileReadFailure : std::uint8_t { Vanished, TooLarge, OutsideRoots, Other };

struct FileReadError {
  FileReadFailure kind = FileReadFailure::Other;
  std::string message;  // for the log only
};

// Reads a whole file of at most `max_bytes` through a descriptor opened without following a link at
// its last component and without waiting (a FIFO never blocks the reader), then checks that it is a
// regular file and that the file actually opened lies inside the roots. Exactly `max_bytes` bytes are
// accepted. Callers decide what each failure means.
corvanti::Result<std::string, FileReadError> read_file_within_roots(const std::string& path,
                                                                    std::span<const std::string> roots,
                                                                    std::uint64_t max_bytes);

// ---- the policy ----

// What the policy build (and the full walk) take from a run: views of the run's request and roots,
// which the caller keeps alive for the call.
struct PolicyInputs {
  std::string_view workspace_id;
  std::span<const std::string> roots;     // the run's roots, in order
  std::span<const std::string> excludes;  // the request's excludes, in order
  std::string_view policy_version;
  IndexPolicyLimits limits;
};

// Builds the run's policy: "workspace_invalidated" when the workspace is not registered; the request's
// excludes compiled in order (base empty, no negation; lines that give no rule dropped); then every
// root's ignore files, root by root; then the fingerprint. A failure of the ignore-file scan ("cancelled"
// or a file-system error) ends the build. Blocking.
corvanti::Result<IndexPolicy, std::string> build_index_policy(const workspace_registry::WorkspaceRegistry& registry,
                                                              const PolicyInputs& inputs, const std::atomic<bool>& cancel);

// The ignore-file scan of one folder and everything below it (an explicit stack, so any depth is
// fine): appends the rules of its ignore files to `rules`. Fails with "cancelled" when the flag is set
// as a folder's scan starts, or with the file system's error when a folder cannot be listed, an
// entry's metadata cannot be read or a subfolder cannot be canonicalized. An entry that vanished
// between the listing and its metadata read is passed over. Blocking.
corvanti::Status<std::string> collect_ignore_rules(const std::string& directory, std::span<const std::string> roots,
                                                   std::string_view base, std::vector<ExcludeRule>& rules,
                                                   const std::atomic<bool>& cancel);

}  // namespace rag_indexer
