#pragma once
// The hybrid search of one workspace: candidates from the full-text index (at most 80, best rank
// first) and, when those are fewer than 20, from the 400 newest chunks; every candidate scored by the
// cosine of its stored vector and the query vector alone; the best top_k (1..32) returned with their
// contents. The full-text rank chooses candidates only; it neither scores nor breaks ties.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rag_db/rag_store_db.hpp"
#include "wire_types/json/json_value.hpp"

namespace rag_store {

inline constexpr std::size_t kMaxTopK = 32;
inline constexpr std::size_t kFtsCandidates = 80;
inline constexpr std::size_t kNewestCandidates = 400;
inline constexpr std::size_t kNewestBelow = 20;  // the newest chunks join only below this many candidates

// One hit (also one chunk of the chunk listing, with score 1.0).
struct RagSearchHit {
  std::string path;
  std::optional<std::string> root_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> language;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string content;
  float score = 0.0f;
  friend bool operator==(const RagSearchHit&, const RagSearchHit&) = default;
};

// The JSON object of a hit: its eight keys in sorted order, absent texts as null, the score widened to
// double precision (null when not finite).
wire_types::JsonValue search_hit_to_value(const RagSearchHit& hit);
wire_types::JsonValue search_hits_to_value(const std::vector<RagSearchHit>& hits);

// The hits of the workspace, best first. With `root_ids`, only chunks of those roots (an empty list
// returns nothing without touching the database). When the workspace has a stored identity, the
// query vector must have its dimension ("REINDEX_REQUIRED: query embedding dimension {} != stored
// identity dimension {}"). Changes nothing.
Outcome<std::vector<RagSearchHit>> hybrid_search(RagPool& db, std::string_view workspace_id,
                                                 std::span<const float> query_vector, std::string_view query_text,
                                                 std::size_t top_k,
                                                 const std::optional<std::vector<std::string>>& root_ids);

// ---- the pieces of the search, for its tests and benchmarks ----------------------------------

// A scored candidate: its position among the rows read, and its score.
struct ScoredCandidate {
  std::size_t row = 0;
  float score = 0.0f;
};

// Sorts by score, highest first, keeping the read order of equal scores; NaN scores go last.
void rank_candidates(std::vector<ScoredCandidate>& candidates);

// Keeps the first `k` candidates of rank_candidates' order, in that order, without ordering the rest.
// The candidates' `row` values must be distinct and follow their read order (as the search numbers them).
void keep_best_candidates(std::vector<ScoredCandidate>& candidates, std::size_t k);

// The cosine_score of each vector (BLOBs of the query's length), computed as the search computes them:
// many rows side by side.
std::vector<float> score_vectors(std::span<const float> query, const std::vector<std::string>& blobs);

// "?{first},?{first+1},..." for `count` placeholders.
std::string placeholders(int first, std::size_t count);

}  // namespace rag_store
