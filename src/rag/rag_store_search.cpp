#include "rag/rag_store_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/sqlite_extras.hpp"
#include "common/text.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_terms.hpp"
#include "rag/rag_store_vector.hpp"

namespace rag_store {

namespace {

template <class T>
Done take(sqlite::Result<T> read, T& out) {
  if (!read) return fail(read.error());
  out = std::move(read).value();
  return corvanti::ok_unit;
}

// A text column of a candidate row: where its bytes are in the search's text buffer, or none (NULL).
struct TextRef {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool present = false;
};

// A candidate row as read for scoring: its hit without content and score (the content is read only for
// the kept candidates), its texts kept in one buffer for all rows until the ranking says which are kept.
struct CandidateRow {
  std::int64_t id = 0;
  TextRef path, root_id, relative_path, language;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// The largest query dimension for which the candidates' vectors are reserved at once.
constexpr std::size_t kReservedDimension = 8192;

// Reads the strict column readers of sqlite::Statement give, without copying the texts: the fast paths
// take what those readers accept, and anything else goes to them for their error (or value).
Done read_int64(sqlite::Statement& stmt, int column, std::int64_t& out) {
  if (sqlite3_column_type(stmt.handle(), column) == SQLITE_INTEGER) {
    out = sqlite3_column_int64(stmt.handle(), column);
    return corvanti::ok_unit;
  }
  return take(stmt.int64(column), out);
}

bool ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

Done read_text(sqlite::Statement& stmt, int column, bool optional, std::string& buffer, TextRef& out) {
  sqlite3_stmt* h = stmt.handle();
  const int type = sqlite3_column_type(h, column);
  if (optional && type == SQLITE_NULL) {
    out = TextRef{};
    return corvanti::ok_unit;
  }
  std::string_view text;
  std::string copied;
  if (type == SQLITE_TEXT) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, column));
    text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, column)));
  }
  if (type != SQLITE_TEXT || !(ascii(text) || text::is_valid_utf8(text))) {
    auto strict = stmt.text(column);
    if (!strict) return fail(strict.error());
    copied = std::move(strict).value();
    text = copied;
  }
  if (buffer.size() + text.size() > UINT32_MAX) return fail("candidate texts too large");
  out = TextRef{static_cast<std::uint32_t>(buffer.size()), static_cast<std::uint32_t>(text.size()), true};
  buffer.append(text);
  return corvanti::ok_unit;
}

std::string text_of(const std::string& buffer, const TextRef& ref) { return buffer.substr(ref.offset, ref.size); }
std::optional<std::string> optional_text_of(const std::string& buffer, const TextRef& ref) {
  if (!ref.present) return std::nullopt;
  return text_of(buffer, ref);
}

// Where the candidates' vectors of the query's length wait to be scored, in blocks of kLanes rows: in a
// block, the values at one position of all its rows lie side by side, so that the rows are summed
// together in vector registers, each lane still value by value in its own order. Vectors longer than
// kReservedDimension are kept one after the other instead, and the buffer grows by the rows that match.
class CandidateVectors {
 public:
  static constexpr std::size_t kLanes = 16;

  CandidateVectors(std::size_t dimension, std::size_t expected_rows)
      : dimension_(dimension), blocked_(dimension > 0 && dimension <= kReservedDimension) {
    if (blocked_) grow(blocks_for(expected_rows));
  }

  // Appends a vector of `dimension` floats (the BLOB, little-endian).
  void append(std::string_view blob) {
    if (!blocked_) {
      long_rows_.resize(long_rows_.size() + dimension_);
      decode_embedding_to(blob, long_rows_.data() + long_rows_.size() - dimension_);
      ++rows_;
      return;
    }
    if (rows_ == blocks_ * kLanes) grow(std::max<std::size_t>(1, blocks_ * 2));
    float* block = data_.get() + (rows_ / kLanes) * kLanes * dimension_;
    const std::size_t lane = rows_ % kLanes;
    const char* p = blob.data();
    for (std::size_t i = 0; i < dimension_; ++i, p += 4) {
      std::uint32_t bits;
      std::memcpy(&bits, p, 4);
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
      block[i * kLanes + lane] = std::bit_cast<float>(bits);
    }
    ++rows_;
  }

  // cosine_score of every row, in the order appended, into `scores`.
  void score(std::span<const float> query, float query_norm, float* scores);

 private:
  static std::size_t blocks_for(std::size_t rows) { return (rows + kLanes - 1) / kLanes; }
  void grow(std::size_t blocks) {
    std::unique_ptr<float[]> bigger(new float[blocks * kLanes * dimension_]);  // left uninitialised
    if (rows_ > 0) std::memcpy(bigger.get(), data_.get(), blocks_for(rows_) * kLanes * dimension_ * sizeof(float));
    data_ = std::move(bigger);
    blocks_ = blocks;
  }

  std::size_t dimension_;
  bool blocked_;
  std::size_t rows_ = 0;
  std::size_t blocks_ = 0;
  std::unique_ptr<float[]> data_;
  std::vector<float> long_rows_;
};

inline float finish_score(float dot, float sum, float query_norm) {
  const float denominator = std::sqrt(sum) * query_norm;
  if (denominator <= kDegenerateNorm) return 0.0f;
  return dot / denominator;
}

void CandidateVectors::score(std::span<const float> query, float query_norm, float* scores) {
  if (!blocked_) {
    cosine_scores(query, query_norm, long_rows_.data(), rows_, scores);
    return;
  }
  if (query.empty() || query_norm <= kDegenerateNorm) {
    std::fill(scores, scores + rows_, 0.0f);
    return;
  }
  const std::size_t n = dimension_;
  // The lanes of the last block that hold no row are summed too: zeros, so that they cost what any
  // value costs.
  if (const std::size_t used = rows_ % kLanes; used != 0) {
    float* last = data_.get() + (rows_ / kLanes) * kLanes * n;
    for (std::size_t i = 0; i < n; ++i) std::fill(last + i * kLanes + used, last + (i + 1) * kLanes, 0.0f);
  }
  const float* q = query.data();
  for (std::size_t b = 0; b * kLanes < rows_; ++b) {
    const float* block = data_.get() + b * kLanes * n;
    alignas(16) float dot[kLanes];
    alignas(16) float sum[kLanes];
#if defined(__SSE2__)
    static_assert(kLanes == 16);
    __m128 d0 = _mm_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
    __m128 s0 = d0, s1 = d0, s2 = d0, s3 = d0;
    for (std::size_t i = 0; i < n; ++i) {
      const __m128 qi = _mm_set1_ps(q[i]);
      const float* v = block + i * kLanes;
      const __m128 a = _mm_loadu_ps(v), b4 = _mm_loadu_ps(v + 4), c = _mm_loadu_ps(v + 8), e = _mm_loadu_ps(v + 12);
      d0 = _mm_add_ps(d0, _mm_mul_ps(qi, a));
      s0 = _mm_add_ps(s0, _mm_mul_ps(a, a));
      d1 = _mm_add_ps(d1, _mm_mul_ps(qi, b4));
      s1 = _mm_add_ps(s1, _mm_mul_ps(b4, b4));
      d2 = _mm_add_ps(d2, _mm_mul_ps(qi, c));
      s2 = _mm_add_ps(s2, _mm_mul_ps(c, c));
      d3 = _mm_add_ps(d3, _mm_mul_ps(qi, e));
      s3 = _mm_add_ps(s3, _mm_mul_ps(e, e));
    }
    _mm_store_ps(dot, d0), _mm_store_ps(dot + 4, d1), _mm_store_ps(dot + 8, d2), _mm_store_ps(dot + 12, d3);
    _mm_store_ps(sum, s0), _mm_store_ps(sum + 4, s1), _mm_store_ps(sum + 8, s2), _mm_store_ps(sum + 12, s3);
#else
    std::fill(dot, dot + kLanes, 0.0f);
    std::fill(sum, sum + kLanes, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const float* v = block + i * kLanes;
      for (std::size_t l = 0; l < kLanes; ++l) {
        dot[l] += q[i] * v[l];
        sum[l] += v[l] * v[l];
      }
    }
#endif
    const std::size_t in_block = std::min(kLanes, rows_ - b * kLanes);
    for (std::size_t l = 0; l < in_block; ++l) scores[b * kLanes + l] = finish_score(dot[l], sum[l], query_norm);
  }
}

// " AND <column> IN (?first,...)" for the root filter, or nothing without one.
std::string root_filter(std::string_view column, int first, const std::optional<std::vector<std::string>>& roots) {
  if (!roots) return {};
  return " AND " + std::string(column) + " IN (" + placeholders(first, roots->size()) + ")";
}

void bind_roots(sqlite::Statement& stmt, int first, const std::optional<std::vector<std::string>>& roots) {
  if (!roots) return;
  for (std::size_t i = 0; i < roots->size(); ++i) stmt.bind(first + static_cast<int>(i), (*roots)[i]);
}

// Steps `stmt` and appends the first column of every row to `ids` unless already seen.
Done collect_ids(sqlite::Statement& stmt, std::vector<std::int64_t>& ids, std::unordered_set<std::int64_t>& seen) {
  if (stmt.bind_error()) return fail(*stmt.bind_error());
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return corvanti::ok_unit;
    auto id = stmt.int64(0);
    if (!id) return fail(id.error());
    if (seen.insert(*id).second) ids.push_back(*id);
  }
}


}  // namespace

std::string placeholders(int first, std::size_t count) {
  std::string out;
  out.reserve(count * 5);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
    out.append(std::to_string(first + static_cast<int>(i)));
  }
  return out;
}

std::vector<float> score_vectors(std::span<const float> query, const std::vector<std::string>& blobs) {
  CandidateVectors vectors(query.size(), blobs.size());
  for (const std::string& blob : blobs) vectors.append(blob);
  std::vector<float> scores(blobs.size());
  vectors.score(query, vector_norm(query), scores.data());
  return scores;
}

void rank_candidates(std::vector<ScoredCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return ranks_before(a.score, b.score); });
}

wire_types::JsonValue search_hit_to_value(const RagSearchHit& hit) {
  auto optional_text = [](const std::optional<std::string>& s) {
    return s ? wire_types::JsonValue(*s) : wire_types::JsonValue(nullptr);
  };
  wire_types::JsonObject o;
  o.emplace("content", wire_types::JsonValue(hit.content));
  o.emplace("end_line", wire_types::JsonValue(hit.end_line));
  o.emplace("language", optional_text(hit.language));
  o.emplace("path", wire_types::JsonValue(hit.path));
  o.emplace("relative_path", optional_text(hit.relative_path));
  o.emplace("root_id", optional_text(hit.root_id));
  o.emplace("score", wire_types::JsonValue(hit.score));  // widened to double; null when not finite
  o.emplace("start_line", wire_types::JsonValue(hit.start_line));
  return wire_types::JsonValue(std::move(o));
}

wire_types::JsonValue search_hits_to_value(const std::vector<RagSearchHit>& hits) {
  wire_types::JsonArray a;
  a.reserve(hits.size());
  for (const RagSearchHit& hit : hits) a.push_back(search_hit_to_value(hit));
  return wire_types::JsonValue(std::move(a));
}

Outcome<std::vector<RagSearchHit>> hybrid_search(RagPool& db, std::string_view workspace_id,
                                                 std::span<const float> query_vector, std::string_view query_text,
                                                 std::size_t top_k,
                                                 const std::optional<std::vector<std::string>>& root_ids) {
  const std::string_view ws = trim_text(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  if (root_ids && root_ids->empty()) return std::vector<RagSearchHit>();

  {
    auto identity = get_embedding_identity(db, ws);  // on a connection of its own, returned here
    if (!identity) return corvanti::err(std::move(identity).error());
    if (*identity && (*identity)->dimension != static_cast<std::int64_t>(query_vector.size())) {
      return fail("REINDEX_REQUIRED: query embedding dimension " + std::to_string(query_vector.size()) +
                  " != stored identity dimension " + std::to_string((*identity)->dimension));
    }
  }
  const std::size_t k = std::clamp<std::size_t>(top_k, 1, kMaxTopK);

  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  sqlite::Connection& c = conn->get();

  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  ids.reserve(kFtsCandidates + kNewestCandidates);
  seen.reserve(kFtsCandidates + kNewestCandidates);

  // Full-text candidates.
  const std::string expression = fts_match_expression(query_text);
  if (!expression.empty()) {
    const std::string sql =
        "SELECT rag_chunks_fts.rowid\nFROM rag_chunks_fts\nINNER JOIN rag_chunks AS c ON c.id = rag_chunks_fts.rowid\n"
        "WHERE rag_chunks_fts MATCH ?1\nAND c.workspace_id = ?2" +
        root_filter("c.root_id", 3, root_ids) + " ORDER BY rag_chunks_fts.rank LIMIT 80";
    auto stmt = root_ids ? c.prepare(sql) : c.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, expression).bind(2, ws);
    bind_roots(*stmt, 3, root_ids);
    if (auto collected = collect_ids(*stmt, ids, seen); !collected) return corvanti::err(std::move(collected).error());
  }

  // The newest chunks, when the full-text step found few.
  if (ids.size() < kNewestBelow) {
    const std::string sql =
        "SELECT id FROM rag_chunks WHERE workspace_id = ?1" + root_filter("root_id", 2, root_ids) +
        " ORDER BY id DESC LIMIT 400";
    auto stmt = root_ids ? c.prepare(sql) : c.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, ws);
    bind_roots(*stmt, 2, root_ids);
    if (auto collected = collect_ids(*stmt, ids, seen); !collected) return corvanti::err(std::move(collected).error());
  }
  if (ids.empty()) return std::vector<RagSearchHit>();

  // The candidates' rows, scored in the order read.
  const int n = static_cast<int>(ids.size());
  std::vector<CandidateRow> rows;
  std::vector<ScoredCandidate> scored;
  std::string texts;
  rows.reserve(ids.size());
  scored.reserve(ids.size());
  texts.reserve(ids.size() * 96);
  {
    const std::string sql =
        "SELECT id, path, root_id, relative_path, language, start_line, end_line, embedding\nFROM rag_chunks\n"
        "WHERE workspace_id = ?1 AND id IN (" +
        placeholders(2, ids.size()) + ")" + root_filter("root_id", n + 2, root_ids);
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, ws);
    for (int i = 0; i < n; ++i) stmt->bind(i + 2, ids[static_cast<std::size_t>(i)]);
    bind_roots(*stmt, n + 2, root_ids);
    if (stmt->bind_error()) return fail(*stmt->bind_error());

    // Vectors of the query's length are scored together; any other length scores 0.
    const std::size_t dimension = query_vector.size();
    CandidateVectors same_length(dimension, ids.size());
    std::vector<std::size_t> same_rows;
    same_rows.reserve(ids.size());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      CandidateRow row;
      std::string_view blob;
      Done read = read_int64(*stmt, 0, row.id);
      if (read) read = read_text(*stmt, 1, false, texts, row.path);
      if (read) read = read_text(*stmt, 2, true, texts, row.root_id);
      if (read) read = read_text(*stmt, 3, true, texts, row.relative_path);
      if (read) read = read_text(*stmt, 4, true, texts, row.language);
      if (read) read = read_int64(*stmt, 5, row.start_line);
      if (read) read = read_int64(*stmt, 6, row.end_line);
      if (read) read = take(sqlite::blob_view(*stmt, 7), blob);
      if (!read) return corvanti::err(std::move(read).error());
      if (blob.size() % 4 != 0) continue;  // not a whole number of floats: left out
      if (dimension > 0 && blob.size() / 4 == dimension) {
        same_rows.push_back(rows.size());
        same_length.append(blob);
      }
      scored.push_back({rows.size(), 0.0f});
      rows.push_back(row);
    }
    std::vector<float> scores(same_rows.size());
    same_length.score(query_vector, vector_norm(query_vector), scores.data());
    for (std::size_t i = 0; i < same_rows.size(); ++i) scored[same_rows[i]].score = scores[i];
  }

  rank_candidates(scored);
  if (scored.size() > k) scored.resize(k);
  if (scored.empty()) return std::vector<RagSearchHit>();

  // The contents of the kept candidates.
  std::unordered_map<std::int64_t, std::string> contents;
  contents.reserve(scored.size());
  {
    const std::string sql =
        "SELECT id, content FROM rag_chunks WHERE workspace_id = ?1 AND id IN (" + placeholders(2, scored.size()) + ")";
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, ws);
    for (std::size_t i = 0; i < scored.size(); ++i) stmt->bind(static_cast<int>(i) + 2, rows[scored[i].row].id);
    if (stmt->bind_error()) return fail(*stmt->bind_error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      std::int64_t id = 0;
      std::string content;
      Done read = take(stmt->int64(0), id);
      if (read) read = take(stmt->text(1), content);
      if (!read) return corvanti::err(std::move(read).error());
      contents.emplace(id, std::move(content));
    }
  }

  std::vector<RagSearchHit> hits;
  hits.reserve(scored.size());
  for (const ScoredCandidate& s : scored) {
    const CandidateRow& row = rows[s.row];
    auto content = contents.find(row.id);
    if (content == contents.end()) continue;  // deleted since it was ranked
    RagSearchHit hit;
    hit.path = text_of(texts, row.path);
    hit.root_id = optional_text_of(texts, row.root_id);
    hit.relative_path = optional_text_of(texts, row.relative_path);
    hit.language = optional_text_of(texts, row.language);
    hit.start_line = row.start_line;
    hit.end_line = row.end_line;
    hit.content = std::move(content->second);
    hit.score = s.score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace rag_store
