#include "rag/rag_store_vector.hpp"

#include <algorithm>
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

void decode_embedding_to(std::string_view blob, float* out) {
  const std::size_t n = blob.size() / 4;
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, blob.data(), n * 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, blob.data() + i * 4, 4);
      out[i] = std::bit_cast<float>(to_little_endian(bits));
    }
  }
}

bool decode_embedding_into(std::string_view blob, std::vector<float>& out) {
  if (blob.size() % 4 != 0) return false;
  out.resize(blob.size() / 4);
  decode_embedding_to(blob, out.data());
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

namespace {

inline float finish(float dot, float sum, float query_norm) {
  const float denominator = std::sqrt(sum) * query_norm;
  if (denominator <= kDegenerateNorm) return 0.0f;
  return dot / denominator;
}

}  // namespace

float cosine_score(std::span<const float> query, float query_norm, std::span<const float> row) {
  if (query.empty() || query_norm <= kDegenerateNorm) return 0.0f;
  if (row.size() != query.size()) return 0.0f;
  float dot = 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    dot += query[i] * row[i];
    sum += row[i] * row[i];
  }
  return finish(dot, sum, query_norm);
}

void cosine_scores(std::span<const float> query, float query_norm, const float* rows, std::size_t count,
                   float* scores) {
  const std::size_t n = query.size();
  if (n == 0 || query_norm <= kDegenerateNorm) {
    std::fill(scores, scores + count, 0.0f);
    return;
  }
  const float* q = query.data();
  std::size_t r = 0;
  // Four rows at a time: eight independent sums keep the adder busy while each sum stays in order.
  for (; r + 4 <= count; r += 4) {
    const float* a = rows + r * n;
    const float* b = a + n;
    const float* c = b + n;
    const float* d = c + n;
    float da = 0.0f, db = 0.0f, dc = 0.0f, dd = 0.0f;
    float sa = 0.0f, sb = 0.0f, sc = 0.0f, sd = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float qi = q[i];
      da += qi * a[i];
      sa += a[i] * a[i];
      db += qi * b[i];
      sb += b[i] * b[i];
      dc += qi * c[i];
      sc += c[i] * c[i];
      dd += qi * d[i];
      sd += d[i] * d[i];
    }
    scores[r] = finish(da, sa, query_norm);
    scores[r + 1] = finish(db, sb, query_norm);
    scores[r + 2] = finish(dc, sc, query_norm);
    scores[r + 3] = finish(dd, sd, query_norm);
  }
  for (; r < count; ++r) scores[r] = cosine_score(query, query_norm, std::span<const float>(rows + r * n, n));
}

}  // namespace rag_store
