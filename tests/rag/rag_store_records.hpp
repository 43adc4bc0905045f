/*
 * Builders for the three records the store's write calls take: an embedding identity, a manifest
 * entry for a file, and a chunk of that file. The defaults fit together, so a test changes only
 * what it checks: the chunk's default four-float vector meets the identity's default dimension of
 * 4, and chunk and entry both default to root "root1".
 */
#pragma once
// Records for the retrieval database tests, with sensible defaults (no test framework needed, so the
// crash test's child uses them too).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rag/rag_store_writes.hpp"

namespace rag_test {

// The dimension sets how many floats each stored vector must hold; it defaults to 4 to match
// chunk()'s default vector. Passing another key gives a second, different identity.
inline wire_types::EmbedIdentityIn identity(std::int64_t dimension = 4, std::string key = "key-1") {
  wire_types::EmbedIdentityIn i;
  i.provider = "ollama";
  i.family = "unknown";
  i.model = "embedder";
  i.tag = "latest";
  i.dimension = dimension;
  i.chunking_strategy = "backend-line-v1";
  i.chunk_size = 8192;
  i.overlap = 256;
  i.schema_version = "1";
  i.pipeline_version = "backend-rag-index-v1";
  i.identity_key = std::move(key);
  return i;
}

// The path is copied into path before it is moved into relative_path, so both hold the same text.
// mtime_ns and mtime give the same instant: 1.7e18 nanoseconds is 1.7e9 seconds.
inline rag_store::ManifestEntryIn entry(std::string path, std::string root_id = "root1") {
  rag_store::ManifestEntryIn e;
  e.path = path;
  e.root_id = std::move(root_id);
  e.relative_path = std::move(path);
  e.content_hash = "content-hash";
  e.chunk_hash = "chunk-hash";
  e.last_status = "indexed";
  e.policy_version = "p1";
  e.policy_fingerprint = "fingerprint";
  e.mtime_ns = 1'700'000'000'000'000'000;
  e.mtime = 1'700'000'000.0;
  e.size_bytes = 100;
  return e;
}

// The default vector {1, 0, 0, 0} has four floats, meeting identity()'s default dimension of 4; a
// test that changes one must change the other.
inline rag_store::RagChunkIn chunk(std::string path, std::int64_t start, std::int64_t end, std::string content,
                                   std::vector<float> embedding = {1, 0, 0, 0},
                                   std::optional<std::string> root_id = std::string("root1")) {
  rag_store::RagChunkIn c;
  c.path = path;
  c.content = std::move(content);
  c.embedding = std::move(embedding);
  c.root_id = std::move(root_id);
  // path was copied into c.path first, so moving it here leaves c.path intact.
  c.relative_path = std::move(path);
  c.language = "rust";
  c.start_line = start;
  c.end_line = end;
  return c;
}

}  // namespace rag_test
