#include "rag/rag_store_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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

// The largest query dimension for which a group of candidates' vectors gets its room at once.
constexpr std::size_t kReservedDimension = 8192;

// Reads the strict column readers of sqlite::Statement give, without copying the texts: the fast paths
// take what those readers accept, and anything else goes to them for their error (or value). A column
// is looked up once (sqlite3_column_value) for its type and its value; the connection is used by this
// thread alone.
Done read_int64(sqlite::Statement& stmt, int column, std::int64_t& out) {
  sqlite3_value* value = sqlite3_column_value(stmt.handle(), column);
  if (sqlite3_value_type(value) == SQLITE_INTEGER) {
    out = sqlite3_value_int64(value);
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
  sqlite3_value* value = sqlite3_column_value(stmt.handle(), column);
  const int type = sqlite3_value_type(value);
  if (optional && type == SQLITE_NULL) {
    out = TextRef{};
    return corvanti::ok_unit;
  }
  std::string_view text;
  std::string copied;
  if (type == SQLITE_TEXT) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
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

// The scores of the candidates' vectors of the query's length, taken as the rows are read: a vector
// waits in a buffer of one group of rows (its floats one after the other) until the group is full, and the
// group is then scored side by side (cosine_scores). The buffer of a group of the usual dimensions is
// made at once; one of vectors longer than kReservedDimension grows by the rows that come.
class CandidateScores {
 public:
  static constexpr std::size_t kGroup = 16;

  CandidateScores(std::span<const float> query, std::size_t expected_rows)
      : query_(query), norm_(vector_norm(query)), dimension_(query.size()) {
    scores_.reserve(expected_rows);
  }

  // Appends a vector of the query's length (its BLOB, little-endian).
  void append(std::string_view blob) {
    if (waiting_ == capacity_) grow();
    decode_embedding_to(blob, buffer_.get() + waiting_ * dimension_);
    if (++waiting_ == kGroup) score_waiting();
  }

  // cosine_score of every vector appended, in the order appended.
  const std::vector<float>& finish() {
    score_waiting();
    return scores_;
  }

 private:
  void score_waiting() {
    if (waiting_ == 0) return;
    const std::size_t at = scores_.size();
    scores_.resize(at + waiting_);
    cosine_scores(query_, norm_, buffer_.get(), waiting_, scores_.data() + at);
    waiting_ = 0;
  }
  void grow() {
    const std::size_t rows =
        dimension_ <= kReservedDimension ? kGroup : std::min(kGroup, std::max<std::size_t>(1, capacity_ * 2));
    auto bigger = std::make_unique_for_overwrite<float[]>(rows * dimension_);
    if (waiting_ > 0) std::memcpy(bigger.get(), buffer_.get(), waiting_ * dimension_ * sizeof(float));
    buffer_ = std::move(bigger);
    capacity_ = rows;
  }

  std::span<const float> query_;
  float norm_;
  std::size_t dimension_;
  std::unique_ptr<float[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t waiting_ = 0;
  std::vector<float> scores_;
};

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
    std::int64_t id = 0;
    if (Done read = read_int64(stmt, 0, id); !read) return read;
    if (seen.insert(id).second) ids.push_back(id);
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
  CandidateScores scores(query, blobs.size());
  for (const std::string& blob : blobs) scores.append(blob);
  return scores.finish();
}

void rank_candidates(std::vector<ScoredCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return ranks_before(a.score, b.score); });
}

void keep_best_candidates(std::vector<ScoredCandidate>& candidates, std::size_t k) {
  // Equal scores ordered by read order make the order total, so the best k in it are those of the
  // stable sort, in the same order.
  auto before = [](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (ranks_before(a.score, b.score)) return true;
    if (ranks_before(b.score, a.score)) return false;
    return a.row < b.row;
  };
  const std::size_t kept = std::min(k, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(), before);
  candidates.resize(kept);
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
  const std::string_view ws = text::trim_lenient(workspace_id);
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
    auto stmt = root_ids ? c.prepare_recent(sql) : c.prepare_cached(sql);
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
    auto stmt = root_ids ? c.prepare_recent(sql) : c.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, ws);
    bind_roots(*stmt, 2, root_ids);
    if (auto collected = collect_ids(*stmt, ids, seen); !collected) return corvanti::err(std::move(collected).error());
  }
  if (ids.empty()) return std::vector<RagSearchHit>();

  // The candidates' rows, scored in the order read. This statement and the contents' one differ by
  // their number of placeholders, of which few occur: they are kept in the connection's small cache of
  // recent statements (so are the root-filtered ones above).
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
    auto stmt = c.prepare_recent(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, ws);
    for (int i = 0; i < n; ++i) stmt->bind(i + 2, ids[static_cast<std::size_t>(i)]);
    bind_roots(*stmt, n + 2, root_ids);
    if (stmt->bind_error()) return fail(*stmt->bind_error());

    // Vectors of the query's length are scored together; any other length scores 0.
    const std::size_t dimension = query_vector.size();
    CandidateScores same_length(query_vector, ids.size());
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
    const std::vector<float>& scores = same_length.finish();
    for (std::size_t i = 0; i < same_rows.size(); ++i) scored[same_rows[i]].score = scores[i];
  }

  keep_best_candidates(scored, k);
  if (scored.empty()) return std::vector<RagSearchHit>();

  // The contents of the kept candidates.
  std::unordered_map<std::int64_t, std::string> contents;
  contents.reserve(scored.size());
  {
    const std::string sql =
        "SELECT id, content FROM rag_chunks WHERE workspace_id = ?1 AND id IN (" + placeholders(2, scored.size()) + ")";
    auto stmt = c.prepare_recent(sql);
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
