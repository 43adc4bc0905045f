#pragma once
// The workspaces that the editor has registered for the life of the process: each canonical
// workspace id is bound to the ordered list of that workspace's root folders. Routes that work on
// workspace data prove through this module that the caller names a registered workspace and, where
// a path is involved, that the path lies inside that workspace's roots.
//
// The id is not chosen by the client: it is the lower-case hexadecimal SHA-256 digest of the
// normalised roots, so the same folders always give the same id.
//
// Every operation is a plain blocking call that returns message texts; the calling route wraps them
// in its own API error. The registry's lock is a std::mutex held only for a lookup, an insertion or
// a removal, never while the disk is consulted and never across a co_await. Three operations touch
// the file system and must run on the blocking pool (runtime::run_blocking) when called from a
// request task: register_workspace, check_path_in_workspace and path_within_roots. The others only
// take the lock.
//
// Paths follow the host's grammar (path_validation::kHostGrammar). On Linux roots are resolved with
// realpath, "/" is the only separator, and components compare byte for byte. The Windows form of the
// id material is kept as a pure function below; containment is path_containment's.
//
// The process has one registry, which start-up makes and hands to the routes that use it.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "path_validation/path_containment.hpp"
#include "path_validation/path_validation.hpp"

namespace http {
class Headers;
}

namespace api_error {
struct ApiError;
}

namespace workspace_registry {

using path_validation::Grammar;
using path_validation::kHostGrammar;

inline constexpr std::string_view kHeaderName = "x-corvanti-workspace";
inline constexpr std::size_t kMaxClientIdBytes = 256;
// The refusal of a request without the header (or with a blank one).
inline constexpr std::string_view kHeaderRequired =
    "X-Corvanti-Workspace required; call POST /workspaces/register first";

// A successful registration: the canonical id and the normalised root texts in request order.
struct Registration {
  std::string workspace_id;
  std::vector<std::string> roots;
};

class WorkspaceRegistry {
 public:
  WorkspaceRegistry() = default;
  WorkspaceRegistry(const WorkspaceRegistry&) = delete;
  WorkspaceRegistry& operator=(const WorkspaceRegistry&) = delete;

  // Checks every root with path_validation::validate_path (the first failure's message is returned
  // unchanged), resolves each on disk (kept as given when it cannot be resolved), normalises it,
  // computes the canonical id and compares it with the client's id when one is given (trimmed; a
  // blank one is ignored). Then creates or replaces the entry of that id in one step. A refused
  // registration stores nothing. Messages: the path messages, "roots must contain at least one
  // absolute path", "workspace_id exceeds maximum length",
  // "workspace_id mismatch: client '<id>' != canonical '<id>'". Blocking (file system).
  corvanti::Result<Registration, std::string> register_workspace(
      std::span<const std::string> roots, std::optional<std::string_view> client_id = std::nullopt);

  // Removes the entry of the trimmed id; succeeds also when there was none.
  // "workspace_id must not be empty" when the id is blank.
  corvanti::Status<std::string> unregister(std::string_view workspace_id);

  // True when an entry with exactly this id exists.
  bool is_registered(std::string_view workspace_id) const;

  // A copy of the roots of the trimmed id (stored normalised paths, in registration order), or
  // "workspace_id must not be empty" or "workspace '<id>' is not registered; call POST
  // /workspaces/register first".
  corvanti::Result<std::vector<std::string>, std::string> roots_of(std::string_view workspace_id) const;

  // No id, or a blank one: succeeds without any check. Otherwise the trimmed id must be registered
  // and the path must lie inside one of its roots ("path is outside registered workspace roots").
  // The roots are copied under the lock; the path is resolved after the lock is released, so the
  // answer is that of the registration state at the moment of the lookup. Blocking (file system).
  corvanti::Status<std::string> check_path_in_workspace(std::optional<std::string_view> workspace_id,
                                                        std::string_view path) const;

  // The workspace guard of routes that name their workspace in the body or the query, in this
  // order: "workspace_id required" (blank body id), "X-Corvanti-Workspace required; call POST
  // /workspaces/register first" (header absent or blank), "workspace_id mismatch: header '<h>' !=
  // body '<b>'" (both trimmed, compared byte for byte), "workspace '<b>' is not registered; call
  // POST /workspaces/register first".
  corvanti::Status<std::string> require_registered_workspace(std::optional<std::string_view> header_value,
                                                             std::string_view body_id) const;

  // The number of registered workspaces.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::string>> entries_;
};

// ---- free of the registry ----

// The first value of the header x-corvanti-workspace, trimmed of spaces and tabs; nothing when the
// header is absent, holds a byte that is neither a tab nor visible ASCII, or is blank.
std::optional<std::string> workspace_header(const http::Headers& headers);

// The header checks of the routes, free of the registry's message-only rule: each refusal is the
// routes' 400 "validation_failed" with the registry's message.
// The header's workspace (workspace_header), or kHeaderRequired: for routes that check a path
// against it next.
corvanti::Result<std::string, api_error::ApiError> required_workspace_header(const http::Headers& headers);
// The header and the workspace the body or the query names: require_registered_workspace.
corvanti::Status<api_error::ApiError> check_workspace_header(const WorkspaceRegistry& registry,
                                                             const http::Headers& headers,
                                                             std::string_view workspace_id);

// Containment (path_containment.hpp), under the names the registry's users know.
using path_containment::lies_within_root;
using path_containment::normalise_path;
using path_containment::path_within_roots;

// ---- pure forms, for both grammars ----

// The text that is hashed into the canonical id: the root texts sorted in byte order and joined
// with "|". Windows: each with "\" replaced by "/" and ASCII A-Z lower-cased first. POSIX: as they
// are (Linux file names are case-sensitive).
std::string id_material(std::span<const std::string> root_texts, Grammar grammar = kHostGrammar);

// The lower-case hexadecimal SHA-256 digest of id_material.
std::string canonical_id(std::span<const std::string> root_texts, Grammar grammar = kHostGrammar);

}  // namespace workspace_registry
