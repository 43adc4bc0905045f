#include "rag/rag_store_vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <immintrin.h>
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
    const __m128 qs[4] = {_mm_shuffle_ps(qv, qv, 0x00), _mm_shuffle_ps(qv, qv, 0x55), _mm_shuffle_ps(qv, qv, 0xAA),
                          _mm_shuffle_ps(qv, qv, 0xFF)};
    for (int g = 0; g < 4; ++g) {
      __m128 p[4];
      for (int k = 0; k < 4; ++k) p[k] = _mm_loadu_ps(rows[4 * g + k] + i);
      _MM_TRANSPOSE4_PS(p[0], p[1], p[2], p[3]);  // p[j]: position i + j of the four rows
      for (int j = 0; j < 4; ++j) {
        d[g] = _mm_add_ps(d[g], _mm_mul_ps(qs[j], p[j]));
        s[g] = _mm_add_ps(s[g], _mm_mul_ps(p[j], p[j]));
      }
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANTI_RAG_AVX2 1

// sums_of_sixteen with eight rows to a register: rows k and k + 4 of a group of eight share one (the
// four positions of row k in its low half, those of row k + 4 in its high half), and the two halves are
// transposed at once. The same products and sums, in the same order per row.
__attribute__((target("avx2"))) void sums_of_sixteen_avx2(const float* q, std::size_t n, const float* const* rows,
                                                          float* dot, float* sum) {
  __m256 d[2], s[2];
  for (int g = 0; g < 2; ++g) d[g] = s[g] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int g = 0; g < 2; ++g) {
      const float* const* r = rows + 8 * g;
      __m256 rk[4];  // row k in the low half, row k + 4 in the high half
      for (int k = 0; k < 4; ++k) rk[k] = _mm256_loadu2_m128(r[k + 4] + i, r[k] + i);
      const __m256 ab_low = _mm256_unpacklo_ps(rk[0], rk[1]);
      const __m256 ab_high = _mm256_unpackhi_ps(rk[0], rk[1]);
      const __m256 ce_low = _mm256_unpacklo_ps(rk[2], rk[3]);
      const __m256 ce_high = _mm256_unpackhi_ps(rk[2], rk[3]);
      const __m256 p[4] = {_mm256_shuffle_ps(ab_low, ce_low, 0x44), _mm256_shuffle_ps(ab_low, ce_low, 0xEE),
                           _mm256_shuffle_ps(ab_high, ce_high, 0x44), _mm256_shuffle_ps(ab_high, ce_high, 0xEE)};
      for (int j = 0; j < 4; ++j) {  // p[j]: position i + j of the eight rows
        const __m256 qj = _mm256_broadcast_ss(q + i + j);
        d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(qj, p[j]));
        s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(p[j], p[j]));
      }
    }
  }
  for (; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (int g = 0; g < 2; ++g) {
      const float* const* r = rows + 8 * g;
      const __m256 a = _mm256_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i], r[6][i], r[7][i]);
      d[g] = _mm256_add_ps(d[g], _mm256_mul_ps(qi, a));
      s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(a, a));
    }
  }
  for (int g = 0; g < 2; ++g) {
    _mm256_storeu_ps(dot + 8 * g, d[g]);
    _mm256_storeu_ps(sum + 8 * g, s[g]);
  }
}
#endif

}  // namespace

#endif

void cosine_scores(std::span<const float> query, float query_norm, const float* rows, std::size_t count,
                   float* scores) {
  cosine_scores(query, query_norm, rows, count, scores, SideBySide::widest);
}

void cosine_scores(std::span<const float> query, float query_norm, const float* rows, std::size_t count,
                   float* scores, SideBySide side_by_side) {
  const std::size_t n = query.size();
  if (n == 0 || query_norm <= kDegenerateNorm) {
    std::fill(scores, scores + count, 0.0f);
    return;
  }
#if defined(__SSE2__)
  auto sums = &sums_of_sixteen;
#if defined(CORVANTI_RAG_AVX2)
  if (side_by_side == SideBySide::widest && __builtin_cpu_supports("avx2")) sums = &sums_of_sixteen_avx2;
#endif
  for (std::size_t r = 0; r < count; r += kSideBySide) {
    // A last group of fewer rows sums its last row again in the lanes left over.
    const std::size_t in_group = std::min(kSideBySide, count - r);
    const float* group[kSideBySide];
    for (std::size_t k = 0; k < kSideBySide; ++k) group[k] = rows + (r + std::min(k, in_group - 1)) * n;
    float dot[kSideBySide];
    float sum[kSideBySide];
    sums(query.data(), n, group, dot, sum);
    for (std::size_t k = 0; k < in_group; ++k) scores[r + k] = finish(dot[k], sum[k], query_norm);
  }
#else
  (void)side_by_side;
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
