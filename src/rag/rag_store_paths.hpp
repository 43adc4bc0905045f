#pragma once
// The small operations of the retrieval routes and the indexer besides indexing and search:
// modification times, a file's chunks and manifest row, rename, delete, reset and counts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rag_db/rag_store_db.hpp"
#include "rag/rag_store_search.hpp"
#include "rag/rag_store_writes.hpp"

namespace rag_store {

inline constexpr std::size_t kMaxFileChunksListed = 80;

struct PathMtime {
  std::string path;
  double mtime = 0.0;
  friend bool operator==(const PathMtime&, const PathMtime&) = default;
};

struct IndexStats {
  std::int64_t chunk_count = 0;
  std::int64_t workspace_count = 0;
  std::int64_t path_count = 0;
  friend bool operator==(const IndexStats&, const IndexStats&) = default;
};

// The newest mtime of the path's chunks; nothing when it has none with a time.
Outcome<std::optional<double>> path_max_mtime(RagPool& db, std::string_view workspace_id, std::string_view path);

// One entry per path with at least one chunk with a time, in the database's grouping order.
Outcome<std::vector<PathMtime>> list_path_mtimes(RagPool& db, std::string_view workspace_id);

// The file's chunks by ascending start line, at most `limit` (clamped to 1..80), each with score 1.0.
Outcome<std::vector<RagSearchHit>> get_file_chunks(RagPool& db, std::string_view workspace_id, std::string_view path,
                                                   std::size_t limit);

// The file's manifest row, or nothing. Validates nothing.
Outcome<std::optional<FileManifestEntry>> get_manifest_entry(RagPool& db, std::string_view workspace_id,
                                                             std::string_view path);

// Moves the chunks of old_path to new_path (after deleting what new_path held), setting the relative
// path, and the root id when a relative path is given too; the manifest is left alone. Returns the
// number of chunk rows moved. Takes no write lock; raises the pool's write generation on its way out.
Outcome<std::size_t> rename_path(RagPool& db, std::string_view workspace_id, std::string_view old_path,
                                 std::string_view new_path, const std::optional<std::string>& relative_path,
                                 const std::optional<std::string>& root_id);

// Deletes the chunks of at most 500 paths (blank ones count and are skipped); the manifest rows stay.
// Returns the number of chunk rows deleted.
Outcome<std::size_t> delete_paths(RagPool& db, std::string_view workspace_id, const std::vector<std::string>& paths);

// Removes the workspace's chunks, identity, manifest rows and job records in one transaction; memory
// items and the code-graph snapshot stay. Returns the number of chunk rows deleted.
Outcome<std::size_t> clear_workspace_index(RagPool& db, std::string_view workspace_id);

// Counts of one workspace (workspace_count 1), or of the whole table without a (non-blank) id. Those of
// one workspace are kept in the pool's WorkspaceCounts and served from there until the next write ends.
Outcome<IndexStats> index_stats(RagPool& db, const std::optional<std::string>& workspace_id);

}  // namespace rag_store
