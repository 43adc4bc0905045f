#pragma once
// The checks of an index start request, made before any job exists: the request's own fields and
// limits, then which registered roots the job covers. Each answers nothing or the first refusal code
// (the first failing check wins); a refused request leaves nothing behind. The changed paths are
// resolved separately, after these two.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "rag_indexer/index_limits.hpp"
#include "wire_types/rag.hpp"

namespace rag_indexer {

// In order: "workspace_id_required" (blank id), "excludes_required" (no excludes list; an empty one
// passes), "too_many_excludes" (over 2048), "exclude_pattern_invalid" (an exclude over 2048 bytes or
// holding NUL), "policy_version_required" (absent, or not 1..128 bytes once trimmed),
// "invalid_embed_model" (refused by the model-name check), "index_mode_invalid" (a mode other than
// exactly "full" or "incremental"), then for changed paths "too_many_changed_paths" (over 10000),
// "changed_path_invalid" (blank once trimmed, over 4096 bytes untrimmed, or holding NUL) and
// "changed_paths_requires_incremental" (at least one with mode "full"), then
// "embedding_identity_invalid" (an identity with a dimension below 1 or a blank key), and last the
// limits ("index_policy_limits_invalid"). Pure.
std::optional<RefusalCode> validate_start_request(const wire_types::IndexStartRequest& request);

// The roots of the job, from the workspace's registered roots (in their order), the optional requested
// roots and the optional root-id filter. Requested roots must each pass the path check
// ("root_path_invalid") and be the same directory as a registered root ("root_path_not_registered");
// the job then covers those registered roots as registered, each once, in request order. An empty
// requested list is "roots_empty", no registered root "workspace_roots_empty", and a filter that keeps
// nothing "root_ids_invalid". Blocking (resolves paths on disk).
corvanti::Result<std::vector<std::string>, RefusalCode> validate_roots(
    std::span<const std::string> registered, const std::optional<std::vector<std::string>>& root_ids,
    const std::optional<std::vector<std::string>>& requested);

// The roots whose root id is exactly one of `ids`, in their order; all of them when `ids` is empty.
std::vector<std::string> retain_root_ids(std::span<const std::string> roots, std::span<const std::string> ids);

}  // namespace rag_indexer
