#pragma once
// The per-file pipeline of an index run (`index_file`, declared with the run's services in
// index_run_services.hpp), in its order:
//
//   1-2  stop checks: the cancel flag ("cancelled"); the workspace's registration (the flag is set,
//        "workspace_invalidated")
//   4    Excluded / TooLarge: chunks deleted, manifest row "excluded" / "skipped_too_large"; skipped
//   5    the manifest lookup                                   ("manifest_lookup_failed")
//   6    metadata shortcut (row "indexed", same time, size and policy; not full): row
//        "skipped_unchanged" with the stored hashes, no read; skipped
//   7    the read (read_file_for_index)                         ("file_read_worker_failed",
//        "file_changed_too_large", "file_read_failed"); a file that vanished since discovery is
//        treated as removed: its chunks and manifest row are deleted and the run goes on (changed)
//   8    a zero byte or invalid UTF-8: chunks deleted, row "skipped_binary"; skipped
//   9-10 content shortcut (same content hash, size and policy; not full): row "skipped_unchanged"
//   11-12 chunking, then the embedding stage (chunk_embedding.hpp), whose stop is the file's stop
//   13   the run's identity (filled by the first file with vectors)
//   17   publish Writing / "persisting"
//   18-19 the chunk write: the chunks written, changed; a failure logs ERROR "file persistence failed"
//        and stops "reindex_required" (the store refused the identity or a dimension) or
//        "file_persist_failed"
// Every failed status record (4, 6, 7 for a vanished file, 8, 10) stops "manifest_status_failed".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rag_indexer/index_policy.hpp"
#include "rag_indexer/index_run_services.hpp"

namespace workspace_registry {
class WorkspaceRegistry;
}

namespace rag_store {
struct Error;
}

namespace rag_indexer {

// Manifest statuses written by the pipeline.
inline constexpr std::string_view kStatusIndexed = "indexed";
inline constexpr std::string_view kStatusSkippedUnchanged = "skipped_unchanged";
inline constexpr std::string_view kStatusSkippedBinary = "skipped_binary";
inline constexpr std::string_view kStatusExcluded = "excluded";
inline constexpr std::string_view kStatusSkippedTooLarge = "skipped_too_large";

// The pipeline's stop codes.
inline constexpr std::string_view kManifestLookupFailed = "manifest_lookup_failed";
inline constexpr std::string_view kManifestStatusFailed = "manifest_status_failed";
inline constexpr std::string_view kFileReadWorkerFailed = "file_read_worker_failed";
inline constexpr std::string_view kFileChangedTooLarge = "file_changed_too_large";
inline constexpr std::string_view kFileReadFailed = "file_read_failed";
inline constexpr std::string_view kFilePersistFailed = "file_persist_failed";

// The message of a read refused because the workspace is no longer registered.
inline constexpr std::string_view kPathOutsideWorkspace = "path_outside_workspace";

// The file read of the pipeline: the path canonicalized (links resolved; a missing file or folder on
// the way is Vanished); refused (OutsideRoots, "path_outside_workspace") when the workspace is no
// longer registered or the canonical path lies outside the roots; else read_file_within_roots of the
// canonical path with the policy's roots and max_file_size (opened without following a link, the
// descriptor's real path checked inside the roots, at most `max_file_size` bytes). Blocking.
corvanti::Result<std::string, FileReadError> read_file_for_index(const std::string& path, std::string_view workspace_id,
                                                                 const workspace_registry::WorkspaceRegistry& registry,
                                                                 std::span<const std::string> roots,
                                                                 std::uint64_t max_file_size);

// A zero byte anywhere, or bytes that are not UTF-8.
bool is_binary_content(std::string_view bytes);

// The stop code of a failed chunk write: "reindex_required" for a failure of kind ReindexRequired,
// else "file_persist_failed".
std::string_view persist_failure_code(const rag_store::Error& failure);

}  // namespace rag_indexer
