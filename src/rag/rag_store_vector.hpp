#pragma once
// Stored embeddings and their scores: the BLOB form of a vector (its 32-bit floats in little-endian
// order, four bytes each, nothing before or after), the cosine score of the search, and the order of
// scored candidates.
//
// The arithmetic is 32-bit and sequential on purpose: the scores' digits reach the client, so the sums
// are taken value by value in float, never in double, never reordered or fused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rag_store {

// The BLOB of a vector: 4 * n bytes.
std::string encode_embedding(std::span<const float> values);
// The vector of a BLOB; nothing when its length is not a multiple of 4. Read byte by byte (a BLOB
// carries no alignment).
std::optional<std::vector<float>> decode_embedding(std::string_view blob);
// As decode_embedding, into `out` (reused between rows); false when the length is not a multiple of 4.
bool decode_embedding_into(std::string_view blob, std::vector<float>& out);

// Decodes a BLOB whose length is a multiple of 4 into size / 4 floats at `out`.
void decode_embedding_to(std::string_view blob, float* out);

// Below this, a norm or a denominator counts as zero (the 32-bit float nearest to 1e-12).
inline constexpr float kDegenerateNorm = 1e-12f;

// The square root of the sum of squares, summed in order in 32-bit floats.
float vector_norm(std::span<const float> values);

// The cosine similarity of a stored vector and the query, whose norm was computed once: 0 when the
// query is degenerate (empty, or its norm at most 1e-12), when the lengths differ, or when the
// denominator is at most 1e-12. A vector holding non-finite values may score NaN.
float cosine_score(std::span<const float> query, float query_norm, std::span<const float> row);

// cosine_score of `count` stored vectors of the query's length, laid out one after the other in `rows`,
// into `scores`. Several rows are summed side by side (sixteen in vector registers, four without them),
// each still value by value in its own order, so the scores are exactly those of cosine_score.
void cosine_scores(std::span<const float> query, float query_norm, const float* rows, std::size_t count,
                   float* scores);

// How cosine_scores sums its rows: in the widest registers the processor has (256 bits where it has
// AVX2), or in the 128-bit registers of every x86-64 processor (the same where there are no others).
// Both give the same bits; the choice is there for their tests.
enum class SideBySide { widest, portable };
void cosine_scores(std::span<const float> query, float query_norm, const float* rows, std::size_t count,
                   float* scores, SideBySide side_by_side);

// True when score `a` ranks before score `b`: the higher first, NaN after every number (so that the
// order stays a strict weak ordering whatever the stored vectors hold).
inline bool ranks_before(float a, float b) {
  if (b != b) return a == a;  // b is NaN: every number ranks before it
  if (a != a) return false;
  return a > b;
}

}  // namespace rag_store
