#pragma once
// The indexer's writes: a file's chunk set with its manifest row, the manifest row of a file that gave
// no new chunks, and the removal of vanished files. All of them are writers under the pool's write
// lock; each is one transaction that a failure rolls back whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rag_db/rag_store_db.hpp"
#include "wire_types/documents.hpp"

namespace rag_store {

// The most chunks one upsert takes, the most paths one delete batch takes, a chunk text's byte range.
inline constexpr std::size_t kMaxChunksPerFile = 2048;
inline constexpr std::size_t kMaxDeleteBatch = 500;
inline constexpr std::size_t kMaxChunkContentBytes = 200000;

// The file entry handed to the writes (the workspace id, the chunk count and the update time are the
// operation's).
struct ManifestEntryIn {
  std::string path;
  std::string root_id;
  std::string relative_path;
  std::string content_hash;
  std::string chunk_hash;
  std::string last_status;
  std::string policy_version;
  std::string policy_fingerprint;
  std::int64_t mtime_ns = 0;
  double mtime = 0.0;  // seconds, stored in the chunk rows
  std::int64_t size_bytes = 0;
  friend bool operator==(const ManifestEntryIn&, const ManifestEntryIn&) = default;
};

// One chunk of a file.
struct RagChunkIn {
  std::string path;  // must equal the entry's path byte for byte, else the chunk is skipped
  std::string content;
  std::vector<float> embedding;
  std::optional<std::string> root_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> language;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  friend bool operator==(const RagChunkIn&, const RagChunkIn&) = default;
};

// A row of rag_index_manifest, its thirteen columns in table order.
struct FileManifestEntry {
  std::string workspace_id;
  std::string path;
  std::string root_id;
  std::string relative_path;
  std::int64_t mtime_ns = 0;
  std::int64_t size_bytes = 0;
  std::string content_hash;
  std::string chunk_hash;
  std::int64_t chunk_count = 0;
  std::string last_status;
  std::string policy_version;
  std::string policy_fingerprint;
  std::int64_t updated_at = 0;
  friend bool operator==(const FileManifestEntry&, const FileManifestEntry&) = default;
};

// Stores the file's chunks and its manifest row; afterwards its stored chunks are exactly the line
// ranges written now. Chunks of another path, with empty or oversized content, an empty vector or an
// already written line range are skipped silently (the first of a range wins). Returns the number of
// chunks written. The refusals for the embedding identity (a missing or mismatched identity, a vector of
// another length) are of kind ReindexRequired; every other failure is Other.
KindedOutcome<std::size_t> upsert_file_chunks(RagPool& db, std::string_view workspace_id, const ManifestEntryIn& entry,
                                        const std::vector<RagChunkIn>& chunks,
                                        const std::optional<wire_types::EmbedIdentityIn>& identity);

// Writes the manifest row of a file with `last_status`; deletes its chunks when asked (count 0), else
// counts them. Checks nothing: callers pass validated values.
Done record_file_status(RagPool& db, std::string_view workspace_id, const ManifestEntryIn& entry,
                        std::string_view last_status, bool delete_chunks);

// Removes the chunks and manifest rows of at most 500 paths (trimmed; blank ones skipped); returns the
// number of manifest rows deleted.
Outcome<std::size_t> delete_paths_with_manifest(RagPool& db, std::string_view workspace_id,
                                                const std::vector<std::string>& paths);

// Removes every manifest row of the workspace whose path is not among `kept_paths` (compared byte for
// byte), with its chunks; returns the number of manifest rows deleted. With `root_ids`, only rows
// whose root_id is one of them are considered, so that a run over some roots leaves the others' files
// alone; without, the whole workspace.
Outcome<std::size_t> prune_manifest(RagPool& db, std::string_view workspace_id, const std::vector<std::string>& kept_paths,
                                    const std::optional<std::vector<std::string>>& root_ids = std::nullopt);

// Inserts or replaces the manifest row of the entry inside an open transaction.
Done upsert_manifest_row(sqlite::Connection& conn, std::string_view workspace_id, const ManifestEntryIn& entry,
                         std::size_t chunk_count);

}  // namespace rag_store
