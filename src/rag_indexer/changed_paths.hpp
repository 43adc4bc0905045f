#pragma once
// Changed paths: an index start may name the paths that changed instead of letting the run walk the
// workspace. Each path text becomes a file to visit (with its root, relative path, times, size and
// status, as the full walk lists files), or a deleted path inside the roots; anything else is refused
// with a code. The start route checks the paths without a policy before the job exists; the run
// resolves them again with its policy.
//
// A changed path that is a link stands for the file it leads to: that file's canonical path, size and
// modification time. A link that leads nowhere counts as deleted when it lies inside the roots.
//
// Blocking (file system): the run calls discover_changed_paths on the blocking pool, as the start
// route does with validate_changed_paths.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_limits.hpp"
#include "rag_indexer/index_policy.hpp"
#include "path_validation/path_validation.hpp"
#include "server_core/api_error.hpp"

namespace rag_indexer {

inline constexpr RefusalCode kWorkspaceRootsEmpty = api_error::code::workspace_roots_empty;
inline constexpr RefusalCode kChangedPathInvalid = api_error::code::changed_path_invalid;
inline constexpr RefusalCode kChangedPathOutsideRoots = api_error::code::changed_path_outside_roots;
inline constexpr RefusalCode kChangedPathNotFile = api_error::code::changed_path_not_file;

// A path that no longer exists but lies inside the roots (its text, invalid UTF-8 replaced).
struct DeletedPath {
  std::string path;
  friend bool operator==(const DeletedPath&, const DeletedPath&) = default;
};

// What one changed path resolves to: a file, or a deleted path.
using ChangedPathResolution = std::variant<DiscoveredFile, DeletedPath>;

struct ChangedPathDiscovery {
  IndexPolicy policy;
  std::vector<DiscoveredFile> files;   // de-duplicated by canonical path, sorted as the full walk sorts
  std::vector<std::string> deleted;    // de-duplicated by text, sorted by bytes
};

// Resolves one changed path: trimmed, checked by path_validation::validate_path ("changed_path_invalid"),
// resolved on disk; "changed_path_outside_roots" outside every root (existing or not),
// "changed_path_not_file" for a folder or a root itself, "workspace_roots_empty" without roots. With a
// policy the status is Excluded outside the allow list or for a sensitive name, then Excluded by a
// rule, then TooLarge, else Index; without one (the start check) Excluded outside the allow list, else
// Index.
corvanti::Result<ChangedPathResolution, RefusalCode> resolve_changed_path(std::string_view path_text,
                                                                          std::span<const std::string> roots,
                                                                          const IndexPolicy* policy);

// The start check: resolves every path in order without a policy; the first refusal, or nothing.
std::optional<RefusalCode> validate_changed_paths(std::span<const std::string> changed_paths,
                                                  std::span<const std::string> roots);

// The run's changed-path discovery, with the policy it has built: every path resolved with it in
// request order (the first refusal ends it), files and deleted paths de-duplicated and sorted. The
// policy comes back inside the result. Tests neither the cancel flag nor the registration.
corvanti::Result<ChangedPathDiscovery, RefusalCode> discover_changed_paths(std::span<const std::string> changed_paths,
                                                                           std::span<const std::string> roots,
                                                                           IndexPolicy policy);

// The path below the root, "/"-joined ("\" replaced by "/", invalid UTF-8 replaced), after stripping
// the verbatim prefix of both; the empty text for the root itself; nothing when the path does not
// begin with the root, component by component. Pure (text only).
std::optional<std::string> relative_path_under(std::string_view path, std::string_view root,
                                               path_validation::Grammar grammar = path_validation::kHostGrammar);

// The path without the extended-length prefix of Windows: "\\?\UNC\server\share" becomes
// "\\server\share", "\\?\C:\x" becomes "C:\x"; every other text (every Linux path) unchanged, as text
// with invalid UTF-8 replaced. Pure.
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace rag_indexer
