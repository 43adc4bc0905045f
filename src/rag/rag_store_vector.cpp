#include "rag/rag_store_vector.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace rag_store {

namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "IEEE 754 single precision");

inline std::uint32_t to_little_endian(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
  return v;
}

}  // namespace

std::string encode_embedding(std::span<const float> values) {
  std::string blob(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t bits = to_little_endian(std::bit_cast<std::uint32_t>(values[i]));
    std::memcpy(blob.data() + i * 4, &bits, 4);
  }
  return blob;
}

bool decode_embedding_into(std::string_view blob, std::vector<float>& out) {
  if (blob.size() % 4 != 0) return false;
  out.resize(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, blob.data() + i * 4, 4);
    out[i] = std::bit_cast<float>(to_little_endian(bits));
  }
  return true;
}

std::optional<std::vector<float>> decode_embedding(std::string_view blob) {
  std::vector<float> out;
  if (!decode_embedding_into(blob, out)) return std::nullopt;
  return out;
}

float vector_norm(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  return std::sqrt(sum);
}

float cosine_score(std::span<const float> query, float query_norm, std::span<const float> row) {
  if (query.empty() || query_norm <= kDegenerateNorm) return 0.0f;
  if (row.size() != query.size()) return 0.0f;
  float dot = 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    dot += query[i] * row[i];
    sum += row[i] * row[i];
  }
  const float denominator = std::sqrt(sum) * query_norm;
  if (denominator <= kDegenerateNorm) return 0.0f;
  return dot / denominator;
}

}  // namespace rag_store
