#include "rag_indexer/start_checks.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag_indexer/index_ids.hpp"
#include "path_validation/field_checks.hpp"
#include "path_validation/path_validation.hpp"
#include "server_core/api_error.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<RefusalCode> check_changed_paths(const std::vector<std::string>& paths,
                                               const std::optional<std::string>& mode) {
  if (paths.size() > kMaxChangedPaths) return api_error::code::too_many_changed_paths;
  for (const std::string& p : paths) {
    if (text::trim_lenient(p).empty() || p.size() > kMaxChangedPathBytes || has_nul(p)) {
      return api_error::code::changed_path_invalid;
    }
  }
  if (!paths.empty() && mode && *mode == kModeFull) return api_error::code::changed_paths_requires_incremental;
  return std::nullopt;
}

// The canonical form of a path, or the path itself when it cannot be resolved.
std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace

std::optional<RefusalCode> validate_start_request(const wire_types::IndexStartRequest& request) {
  if (text::trim_lenient(request.workspace_id).empty()) return api_error::code::workspace_id_required;
  if (!request.excludes) return api_error::code::excludes_required;
  if (request.excludes->size() > kMaxExcludes) return api_error::code::too_many_excludes;
  for (const std::string& e : *request.excludes) {
    if (e.size() > kMaxExcludeBytes || has_nul(e)) return api_error::code::exclude_pattern_invalid;
  }
  const std::size_t version_bytes = text::trim_lenient(request.policy_version.value_or("")).size();
  if (version_bytes < 1 || version_bytes > kMaxPolicyVersionBytes) return api_error::code::policy_version_required;
  if (request.embed_model && !path_validation::validate_model_name(*request.embed_model)) {
    return api_error::code::invalid_embed_model;
  }
  if (request.mode && !is_known_mode(*request.mode)) return api_error::code::index_mode_invalid;
  if (request.changed_paths) {
    if (auto code = check_changed_paths(*request.changed_paths, request.mode)) return code;
  }
  if (request.identity &&
      (request.identity->dimension < 1 || text::trim_lenient(request.identity->identity_key).empty())) {
    return api_error::code::embedding_identity_invalid;
  }
  if (auto limits = resolve_limits(request); !limits) return limits.error();
  return std::nullopt;
}

corvanti::Result<std::vector<std::string>, RefusalCode> validate_roots(
    std::span<const std::string> registered, const std::optional<std::vector<std::string>>& root_ids,
    const std::optional<std::vector<std::string>>& requested) {
  if (registered.empty()) return corvanti::err(RefusalCode(api_error::code::workspace_roots_empty));
  std::vector<std::string> roots;
  if (requested) {
    if (requested->empty()) return corvanti::err(RefusalCode(api_error::code::roots_empty));
    for (const std::string& text : *requested) {
      auto accepted = path_validation::validate_path(text);
      if (!accepted) return corvanti::err(RefusalCode(api_error::code::root_path_invalid));
      const std::string path = canonical_or_same(*accepted);
      const std::string one[] = {path};
      auto same = std::find_if(registered.begin(), registered.end(), [&](const std::string& r) {
        const std::string root[] = {r};
        return workspace_registry::path_within_roots(r, one) && workspace_registry::path_within_roots(path, root);
      });
      if (same == registered.end()) return corvanti::err(RefusalCode(api_error::code::root_path_not_registered));
      if (std::find(roots.begin(), roots.end(), *same) == roots.end()) roots.push_back(*same);
    }
  } else {
    roots.assign(registered.begin(), registered.end());
  }
  if (root_ids && !root_ids->empty()) roots = retain_root_ids(roots, *root_ids);
  if (roots.empty()) return corvanti::err(RefusalCode(api_error::code::root_ids_invalid));
  return roots;
}

std::vector<std::string> retain_root_ids(std::span<const std::string> roots, std::span<const std::string> ids) {
  if (ids.empty()) return {roots.begin(), roots.end()};
  std::vector<std::string> kept;
  for (const std::string& root : roots) {
    const std::string id = root_id_for(root);
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) kept.push_back(root);
  }
  return kept;
}

}  // namespace rag_indexer
