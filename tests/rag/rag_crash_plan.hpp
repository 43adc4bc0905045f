#pragma once
// What the crash-safety test's child writes, shared by the child and the test that checks the result.

#include <string>
#include <vector>

#include "rag/rag_store_writes.hpp"
#include "rag_store_records.hpp"

namespace rag_crash {

inline constexpr const char* kWorkspace = "ws";
inline constexpr const char* kRestored = "restored";
inline constexpr int kFiles = 200;
inline constexpr int kGenerations = 2;

inline std::string file_path(int file) { return "src/f" + std::to_string(file) + ".rs"; }

inline wire_types::EmbedIdentityIn identity() { return rag_test::identity(8, "crash"); }

inline rag_store::ManifestEntryIn file_entry(int file) { return rag_test::entry(file_path(file), "root"); }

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
