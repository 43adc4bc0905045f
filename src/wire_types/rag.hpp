#pragma once
// Request bodies of the retrieval routes. The two index routes accept every key of more than one word
// in snake case and in camel case; the others know snake case only. Limits and defaults of the values
// are the routes' and the indexer's start checks'.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_types/documents.hpp"
#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /rag/index/start: the options of one indexing run. In the array form the first
// four elements must be there.
struct IndexStartRequest {
  std::string workspace_id;
  std::optional<std::vector<std::string>> roots;
  std::optional<std::vector<std::string>> excludes;
  std::optional<std::string> policy_version;
  std::optional<std::vector<std::string>> root_ids;
  std::optional<std::string> embed_model;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> changed_paths;
  std::optional<std::size_t> chunk_lines;
  std::optional<std::size_t> chunk_overlap;
  std::optional<EmbedIdentityIn> identity;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::size_t> max_chunk_bytes;
  std::optional<std::size_t> max_chunk_chars;
  std::optional<std::size_t> overlap_chars;
  std::optional<std::size_t> max_chunks_per_file;
  std::optional<std::size_t> max_concurrency;
  friend bool operator==(const IndexStartRequest&, const IndexStartRequest&) = default;
};

inline constexpr auto wire_record(For<IndexStartRequest>) {
  using namespace decl;
  using R = IndexStartRequest;
  constexpr auto usize = as<kinds::Usize>;
  return record<R>("IndexStartRequest",
                   required("workspace_id", &R::workspace_id).alias("workspaceId"),
                   defaulted("roots", &R::roots),
                   optional("excludes", &R::excludes),
                   optional("policy_version", &R::policy_version).alias("policyVersion"),
                   defaulted("root_ids", &R::root_ids).alias("rootIds"),
                   defaulted("embed_model", &R::embed_model).alias("embedModel"),
                   defaulted("mode", &R::mode),
                   defaulted("changed_paths", &R::changed_paths).alias("changedPaths"),
                   defaulted("chunk_lines", &R::chunk_lines, usize).alias("chunkLines"),
                   defaulted("chunk_overlap", &R::chunk_overlap, usize).alias("chunkOverlap"),
                   defaulted("identity", &R::identity).alias("embeddingIdentity"),
                   defaulted("max_file_size", &R::max_file_size).alias("maxFileSize"),
                   defaulted("max_chunk_bytes", &R::max_chunk_bytes, usize).alias("maxChunkBytes"),
                   defaulted("max_chunk_chars", &R::max_chunk_chars, usize).alias("maxChunkChars"),
                   defaulted("overlap_chars", &R::overlap_chars, usize).alias("overlapChars"),
                   defaulted("max_chunks_per_file", &R::max_chunks_per_file, usize).alias("maxChunksPerFile"),
                   defaulted("max_concurrency", &R::max_concurrency, usize).alias("maxConcurrency"));
}

// The body of POST /rag/index/cancel.
struct IndexCancelRequest {
  std::string workspace_id;
  std::optional<std::string> run_id;
  friend bool operator==(const IndexCancelRequest&, const IndexCancelRequest&) = default;
};

inline constexpr auto wire_record(For<IndexCancelRequest>) {
  using namespace decl;
  using R = IndexCancelRequest;
  return record<R>("IndexCancelRequest",
                   required("workspace_id", &R::workspace_id).alias("workspaceId"),
                   defaulted("run_id", &R::run_id).alias("runId"));
}

// The body of POST /rag/search.
struct SearchRequest {
  std::string workspace_id;
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::string>> root_ids;
  std::optional<std::string> embed_model;
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

inline constexpr auto wire_record(For<SearchRequest>) {
  using namespace decl;
  using R = SearchRequest;
  return record<R>("SearchRequest",
                   required("workspace_id", &R::workspace_id),
                   required("query", &R::query),
                   defaulted("limit", &R::limit),
                   defaulted("root_ids", &R::root_ids),
                   defaulted("embed_model", &R::embed_model));
}

// The body of POST /rag/chunks: the stored chunks of one file.
struct ChunksRequest {
  std::string workspace_id;
  std::string path;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const ChunksRequest&, const ChunksRequest&) = default;
};

inline constexpr auto wire_record(For<ChunksRequest>) {
  using namespace decl;
  using R = ChunksRequest;
  return record<R>("ChunksRequest",
                   required("workspace_id", &R::workspace_id),
                   required("path", &R::path),
                   defaulted("limit", &R::limit));
}

// The body of POST /rag/rename: a file moved within the workspace.
struct RenameRequest {
  std::string workspace_id;
  std::string old_path;
  std::string new_path;
  std::optional<std::string> relative_path;  // the new path relative to its root
  std::optional<std::string> root_id;        // the root that holds the file after the rename
  friend bool operator==(const RenameRequest&, const RenameRequest&) = default;
};

inline constexpr auto wire_record(For<RenameRequest>) {
  using namespace decl;
  using R = RenameRequest;
  return record<R>("RenameRequest",
                   required("workspace_id", &R::workspace_id),
                   required("old_path", &R::old_path),
                   required("new_path", &R::new_path),
                   defaulted("relative_path", &R::relative_path),
                   defaulted("root_id", &R::root_id));
}

}  // namespace wire_types

namespace routes::rag {

// The body of POST /rag/delete: files dropped from the index. Messages call it "struct DeleteRequest",
// like the model deletion body routes::ollama::DeleteRequest.
struct DeleteRequest {
  std::string workspace_id;
  std::vector<std::string> paths;
  friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

inline constexpr auto wire_record(wire_types::For<DeleteRequest>) {
  using namespace wire_types::decl;
  using R = DeleteRequest;
  return record<R>("DeleteRequest",
                   required("workspace_id", &R::workspace_id),
                   required("paths", &R::paths));
}

}  // namespace routes::rag
