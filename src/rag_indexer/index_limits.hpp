#pragma once
// The limits of one index run and the bounds of an index start request.
//
// A run works with the eight numeric limits below and the `full` flag, resolved from the start request:
// a field that is present replaces the default whatever its value (a present 0 is range-tested like any
// other value), an absent one keeps it. The same request always resolves to the same limits, so the
// start checks and the run itself resolve them independently.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/rag.hpp"

namespace rag_indexer {

// A refusal of the index start: one fixed lower-snake-case code ("too_many_excludes").
using RefusalCode = std::string_view;

// ---- the limits of a run ----------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultMaxFileSize = 2097152;  // bytes
inline constexpr std::uint64_t kMaxMaxFileSize = 16777216;
inline constexpr std::uint64_t kDefaultMaxChunkBytes = 16384;
inline constexpr std::uint64_t kMinMaxChunkBytes = 256;
inline constexpr std::uint64_t kMaxMaxChunkBytes = 65536;
inline constexpr std::uint64_t kDefaultMaxChunkChars = 8192;  // Unicode scalar values
inline constexpr std::uint64_t kMinMaxChunkChars = 256;
inline constexpr std::uint64_t kMaxMaxChunkChars = 32768;
inline constexpr std::uint64_t kDefaultChunkLines = 160;
inline constexpr std::uint64_t kMaxChunkLines = 100000;
inline constexpr std::uint64_t kDefaultOverlapChars = 400;  // below max_chunk_chars
inline constexpr std::uint64_t kDefaultChunkOverlap = 8;    // lines, below chunk_lines
inline constexpr std::uint64_t kDefaultMaxChunksPerFile = 2048;
inline constexpr std::uint64_t kMaxMaxChunksPerFile = 2048;
inline constexpr std::uint64_t kDefaultMaxConcurrency = 1;  // files in flight at once
inline constexpr std::uint64_t kMaxMaxConcurrency = 4;

// The resolved limits of one run. The order of the eight numbers is the order in which the policy
// fingerprint writes them.
struct IndexPolicyLimits {
  std::uint64_t max_file_size = kDefaultMaxFileSize;  // larger files are skipped as too large
  std::uint64_t max_chunk_bytes = kDefaultMaxChunkBytes;
  std::uint64_t max_chunk_chars = kDefaultMaxChunkChars;
  std::uint64_t chunk_lines = kDefaultChunkLines;
  std::uint64_t overlap_chars = kDefaultOverlapChars;
  std::uint64_t chunk_overlap = kDefaultChunkOverlap;
  std::uint64_t max_chunks_per_file = kDefaultMaxChunksPerFile;
  std::uint64_t max_concurrency = kDefaultMaxConcurrency;
  bool full = false;  // mode "full": no file is skipped as unchanged
  friend bool operator==(const IndexPolicyLimits&, const IndexPolicyLimits&) = default;
};

// The two modes of a run, compared exactly (case-sensitive, not trimmed).
inline constexpr std::string_view kModeFull = "full";
inline constexpr std::string_view kModeIncremental = "incremental";
bool is_known_mode(std::string_view mode);

inline constexpr RefusalCode kLimitsInvalid = api_error::code::index_policy_limits_invalid;

// The limits of the request, or kLimitsInvalid when one is out of its range: max_file_size 1..16777216,
// max_chunk_bytes 256..65536, max_chunk_chars 256..32768, overlap_chars below max_chunk_chars,
// chunk_lines 1..100000, chunk_overlap below chunk_lines, max_chunks_per_file 1..2048,
// max_concurrency 1..4. `full` is set when the mode is exactly "full".
corvanti::Result<IndexPolicyLimits, RefusalCode> resolve_limits(const wire_types::IndexStartRequest& request);

// ---- the bounds of a start request ------------------------------------------------------------------

inline constexpr std::size_t kMaxExcludes = 2048;
inline constexpr std::size_t kMaxExcludeBytes = 2048;
inline constexpr std::size_t kMaxPolicyVersionBytes = 128;  // after trimming; at least 1
inline constexpr std::size_t kMaxChangedPaths = 10000;
inline constexpr std::size_t kMaxChangedPathBytes = 4096;  // untrimmed

}  // namespace rag_indexer
