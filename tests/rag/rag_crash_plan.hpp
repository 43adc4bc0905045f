#pragma once
// What the crash-safety test's child writes, shared by the child and the test that checks the result.

#include <string>
#include <vector>

#include "rag/rag_store_writes.hpp"

namespace rag_crash {

inline constexpr const char* kWorkspace = "ws";
inline constexpr const char* kRestored = "restored";
inline constexpr int kFiles = 200;
inline constexpr int kGenerations = 2;

inline std::string file_path(int file) { return "src/f" + std::to_string(file) + ".rs"; }

inline wire_types::EmbedIdentityIn identity() {
  wire_types::EmbedIdentityIn i;
  i.provider = "ollama";
  i.family = "unknown";
  i.model = "embedder";
  i.tag = "latest";
  i.dimension = 8;
  i.chunking_strategy = "backend-line-v1";
  i.chunk_size = 8192;
  i.overlap = 256;
  i.schema_version = "1";
  i.pipeline_version = "backend-rag-index-v1";
  i.identity_key = "crash";
  return i;
}

inline rag_store::ManifestEntryIn file_entry(int file) {
  rag_store::ManifestEntryIn e;
  e.path = file_path(file);
  e.root_id = "root";
  e.relative_path = e.path;
  e.content_hash = "h";
  e.chunk_hash = "c";
  e.last_status = "indexed";
  e.policy_version = "p1";
  e.policy_fingerprint = "fp";
  e.mtime_ns = 1;
  e.mtime = 1.0;
  e.size_bytes = 1;
  return e;
}

// The chunk set of a file in one generation: its ranges shift and its count changes between the two,
// so that a half-applied write would show.
inline std::vector<rag_store::RagChunkIn> file_chunks(int file, int generation) {
  std::vector<rag_store::RagChunkIn> chunks;
  const int n = 1 + (file + generation * 3) % 5;
  for (int k = 0; k < n; ++k) {
    rag_store::RagChunkIn c;
    c.path = file_path(file);
    c.start_line = k * 20 + generation * 5;
    c.end_line = k * 20 + 19;
    c.content = "file " + std::to_string(file) + " generation " + std::to_string(generation) + " chunk " +
                std::to_string(k) + " " + std::string(200, 'x');
    c.embedding.assign(8, static_cast<float>(k + 1));
    c.root_id = "root";
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace rag_crash
