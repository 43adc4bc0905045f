#include "rag/rag_store_vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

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

#if defined(__SSE2__)

namespace {

constexpr std::size_t kSideBySide = 16;

// The dot products with the query and the sums of squares of sixteen rows (some of them may be the same
// row), summed together: four positions of four rows are loaded and transposed, so that each lane of a
// register takes the products of one row, position after position, as cosine_score does.
void sums_of_sixteen(const float* q, std::size_t n, const float* const* rows, float* dot, float* sum) {
  __m128 d[4], s[4];
  for (int g = 0; g < 4; ++g) d[g] = s[g] = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 qv = _mm_loadu_ps(q + i);
    const __m128 q0 = _mm_shuffle_ps(qv, qv, 0x00);
    const __m128 q1 = _mm_shuffle_ps(qv, qv, 0x55);
    const __m128 q2 = _mm_shuffle_ps(qv, qv, 0xAA);
    const __m128 q3 = _mm_shuffle_ps(qv, qv, 0xFF);
    for (int g = 0; g < 4; ++g) {
      __m128 a = _mm_loadu_ps(rows[4 * g] + i);
      __m128 b = _mm_loadu_ps(rows[4 * g + 1] + i);
      __m128 c = _mm_loadu_ps(rows[4 * g + 2] + i);
      __m128 e = _mm_loadu_ps(rows[4 * g + 3] + i);
      _MM_TRANSPOSE4_PS(a, b, c, e);  // a: position i of the four rows, b: i + 1, c: i + 2, e: i + 3
      d[g] = _mm_add_ps(d[g], _mm_mul_ps(q0, a));
      s[g] = _mm_add_ps(s[g], _mm_mul_ps(a, a));
      d[g] = _mm_add_ps(d[g], _mm_mul_ps(q1, b));
      s[g] = _mm_add_ps(s[g], _mm_mul_ps(b, b));
      d[g] = _mm_add_ps(d[g], _mm_mul_ps(q2, c));
      s[g] = _mm_add_ps(s[g], _mm_mul_ps(c, c));
      d[g] = _mm_add_ps(d[g], _mm_mul_ps(q3, e));
      s[g] = _mm_add_ps(s[g], _mm_mul_ps(e, e));
    }
  }
  for (; i < n; ++i) {
    const __m128 qi = _mm_set1_ps(q[i]);
    for (int g = 0; g < 4; ++g) {
      const __m128 a = _mm_setr_ps(rows[4 * g][i], rows[4 * g + 1][i], rows[4 * g + 2][i], rows[4 * g + 3][i]);
      d[g] = _mm_add_ps(d[g], _mm_mul_ps(qi, a));
      s[g] = _mm_add_ps(s[g], _mm_mul_ps(a, a));
    }
  }
  for (int g = 0; g < 4; ++g) {
    _mm_storeu_ps(dot + 4 * g, d[g]);
    _mm_storeu_ps(sum + 4 * g, s[g]);
  }
}

}  // namespace

#endif

void cosine_scores(std::span<const float> query, float query_norm, const float* rows, std::size_t count,
                   float* scores) {
  const std::size_t n = query.size();
  if (n == 0 || query_norm <= kDegenerateNorm) {
    std::fill(scores, scores + count, 0.0f);
    return;
  }
#if defined(__SSE2__)
  for (std::size_t r = 0; r < count; r += kSideBySide) {
    // A last group of fewer rows sums its last row again in the lanes left over.
    const std::size_t in_group = std::min(kSideBySide, count - r);
    const float* group[kSideBySide];
    for (std::size_t k = 0; k < kSideBySide; ++k) group[k] = rows + (r + std::min(k, in_group - 1)) * n;
    float dot[kSideBySide];
    float sum[kSideBySide];
    sums_of_sixteen(query.data(), n, group, dot, sum);
    for (std::size_t k = 0; k < in_group; ++k) scores[r + k] = finish(dot[k], sum[k], query_norm);
  }
#else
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
#endif
}

}  // namespace rag_store
