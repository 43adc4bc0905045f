#include "rag/rag_store_search.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/sqlite_extras.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_terms.hpp"
#include "rag/rag_store_vector.hpp"

namespace rag_store {

namespace {

// A candidate row as read for scoring: its hit without content and score (the content is read only for
// the kept candidates).
struct CandidateRow {
  std::int64_t id = 0;
  RagSearchHit hit;
};

// The largest query dimension for which the candidates' vectors are reserved at once.
constexpr std::size_t kReservedDimension = 8192;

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

template <class T>
Done take(sqlite::Result<T> read, T& out) {
  if (!read) return fail(read.error());
  out = std::move(read).value();
  return corvanti::ok_unit;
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
  rows.reserve(ids.size());
  scored.reserve(ids.size());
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
    std::vector<float> same_length;
    std::vector<std::size_t> same_rows;
    // Room for every candidate at any real model's dimension. A longer query vector grows the buffer
    // only by the rows that match it, instead of reserving hundreds of times its own size up front.
    if (dimension <= kReservedDimension) same_length.reserve(ids.size() * dimension);
    same_rows.reserve(ids.size());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      CandidateRow row;
      std::string_view blob;
      Done read = take(stmt->int64(0), row.id);
      if (read) read = take(stmt->text(1), row.hit.path);
      if (read) read = take(stmt->optional_text(2), row.hit.root_id);
      if (read) read = take(stmt->optional_text(3), row.hit.relative_path);
      if (read) read = take(stmt->optional_text(4), row.hit.language);
      if (read) read = take(stmt->int64(5), row.hit.start_line);
      if (read) read = take(stmt->int64(6), row.hit.end_line);
      if (read) read = take(sqlite::blob_view(*stmt, 7), blob);
      if (!read) return corvanti::err(std::move(read).error());
      if (blob.size() % 4 != 0) continue;  // not a whole number of floats: left out
      if (dimension > 0 && blob.size() / 4 == dimension) {
        same_rows.push_back(rows.size());
        same_length.resize(same_length.size() + dimension);
        decode_embedding_to(blob, same_length.data() + same_length.size() - dimension);
      }
      scored.push_back({rows.size(), 0.0f});
      rows.push_back(std::move(row));
    }
    std::vector<float> scores(same_rows.size());
    cosine_scores(query_vector, vector_norm(query_vector), same_length.data(), same_rows.size(), scores.data());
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
    CandidateRow& row = rows[s.row];
    auto content = contents.find(row.id);
    if (content == contents.end()) continue;  // deleted since it was ranked
    row.hit.content = std::move(content->second);
    row.hit.score = s.score;
    hits.push_back(std::move(row.hit));
  }
  return hits;
}

}  // namespace rag_store
