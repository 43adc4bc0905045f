// The hybrid search on fixed vectors: order and 32-bit scores, the two candidate sources and their
// limits, the root filter, the dimension check, and stored vectors of odd shapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>

#include "rag_store_fixture.hpp"

namespace {

using namespace rag_store;
using rag_test::chunk;
using rag_test::identity;
using rag_test::RagStoreTest;

const std::vector<float> e1 = {1, 0, 0, 0};
const std::vector<float> e2 = {0, 1, 0, 0};

class Search : public RagStoreTest {
 protected:
  Outcome<std::vector<RagSearchHit>> search(std::vector<float> query, std::string_view text, std::size_t top_k = 8,
                                            std::optional<std::vector<std::string>> roots = std::nullopt,
                                            std::string_view ws = "ws") {
    return hybrid_search(db(), ws, query, text, top_k, roots);
  }
  static std::vector<std::string> contents(const std::vector<RagSearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.content);
    return out;
  }
  // A chunk row written directly (no identity), with any BLOB.
  void insert_raw(std::string_view ws, std::string_view path, std::string_view content, std::string_view blob_hex,
                  std::string_view root = "NULL") {
    exec("INSERT INTO rag_chunks (workspace_id, path, root_id, start_line, end_line, content, embed_dim, embedding) "
         "VALUES ('" + std::string(ws) + "', '" + std::string(path) + "', " + std::string(root) + ", 1, 1, '" +
         std::string(content) + "', 0, x'" + std::string(blob_hex) + "')");
  }
};

TEST_F(Search, RanksByCosineAloneWithThirtyTwoBitScores) {
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "alpha", e1)});
  put("ws", "b.rs", {chunk("b.rs", 1, 2, "alpha beta", {1, 1, 0, 0})});
  put("ws", "c.rs", {chunk("c.rs", 1, 2, "gamma", e2)});
  put("other", "d.rs", {chunk("d.rs", 1, 2, "alpha", {2, 1, 0, 0})});

  auto hits = search({2, 1, 0, 0}, "alpha").value();
  ASSERT_EQ(contents(hits), (std::vector<std::string>{"alpha beta", "alpha", "gamma"}));
  EXPECT_EQ(static_cast<double>(hits[1].score), 0.8944271802902222);
  const float norm = std::sqrt(5.0f);
  EXPECT_EQ(hits[0].score, 3.0f / (std::sqrt(2.0f) * norm));
  EXPECT_EQ(hits[2].score, 1.0f / norm);
  EXPECT_EQ(hits[1].path, "a.rs");
  EXPECT_EQ(hits[1].root_id, "root1");
  EXPECT_EQ(hits[1].relative_path, "a.rs");
  EXPECT_EQ(hits[1].language, "rust");
  EXPECT_EQ(hits[1].start_line, 1);
  EXPECT_EQ(hits[1].end_line, 2);

  // The full-text rank breaks no tie: equal scores keep the order of the row read.
  auto ties = search({0, 0, 1, 0}, "gamma").value();
  EXPECT_EQ(ties.size(), 3u);
  for (const auto& h : ties) EXPECT_EQ(h.score, 0.0f);

  EXPECT_EQ(search(e1, "x", 8, std::nullopt, " \t").error(), "workspace_id required");
}

TEST_F(Search, ManyCandidatesKeepTheSequentialScoresAndTheReadOrderOfTies) {
  // 45 candidates (groups of sixteen and a partial one) of 7 values (not a whole number of fours), each
  // one of six vectors so that many scores tie across the groups, a zero vector among them: the hits are
  // the candidates in read (insertion) order, stably sorted by cosine_score, with its bits.
  const std::vector<float> query = {0.5f, -1.25f, 3.0f, 0.1f, -0.7f, 2.5f, 1.0f};
  std::mt19937 random(17);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<std::vector<float>> pool(6, std::vector<float>(7));
  for (auto& v : pool) {
    for (float& x : v) x = d(random);
  }
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 45; ++i) {
    std::vector<float> v = i == 20 ? std::vector<float>(7, 0.0f) : pool[random() % pool.size()];
    vectors.push_back(v);
    const std::string p = "m" + std::to_string(i) + ".rs";
    put("ws", p, {chunk(p, 1, 2, "c" + std::to_string(i), v)}, identity(7));
  }
  std::vector<std::pair<float, std::string>> expected;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    expected.push_back({cosine_score(query, vector_norm(query), vectors[i]), "c" + std::to_string(i)});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return ranks_before(a.first, b.first); });
  expected.resize(32);
  for (std::string_view text : {"", "c3 c40"}) {  // the newest chunks alone; two full-text ones first
    auto hits = search(query, text, 32).value();
    ASSERT_EQ(hits.size(), expected.size()) << text;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].content, expected[i].second) << text << " " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[i].score), std::bit_cast<std::uint32_t>(expected[i].first))
          << text << " " << i;
    }
  }
}

TEST_F(Search, TopKIsClampedAndACandidateIsScoredOnce) {
  for (int i = 0; i < 40; ++i) {
    const std::string p = "f" + std::to_string(i) + ".rs";
    put("ws", p, {chunk(p, 1, 2, "word" + std::to_string(i), e1)});
  }
  EXPECT_EQ(search(e1, "", 0).value().size(), 1u);
  EXPECT_EQ(search(e1, "", 100).value().size(), 32u);
  // word3 matches once and is among the newest too: it comes back once.
  auto hits = search(e1, "word3", 32).value();
  EXPECT_EQ(hits.size(), 32u);
  std::set<std::string> distinct;
  for (const auto& h : hits) distinct.insert(h.path);
  EXPECT_EQ(distinct.size(), hits.size());
}

TEST_F(Search, TheNewestFourHundredWhenTheFullTextFindsFewerThanTwenty) {
  // The 50 oldest chunks would score best, but are not among the 400 newest.
  std::vector<RagChunkIn> old_ones, new_ones;
  for (int i = 0; i < 50; ++i) old_ones.push_back(chunk("old.rs", i, i, "old", e1));
  for (int i = 0; i < 400; ++i) new_ones.push_back(chunk("new.rs", i, i, "new", e2));
  put("ws", "old.rs", old_ones);
  put("ws", "new.rs", new_ones);
  for (std::string_view text : {"", "a", "!!", "unmatched words"}) {
    auto hits = search(e1, text, 32).value();
    ASSERT_EQ(hits.size(), 32u) << text;
    for (const auto& h : hits) EXPECT_EQ(h.path, "new.rs") << text;
  }
  // A match among the old ones: found by the full-text step, it ranks first.
  auto hits = search(e1, "old", 1).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "old.rs");
}

TEST_F(Search, TwentyFullTextCandidatesAddNoNewestChunks) {
  std::vector<RagChunkIn> needles;
  for (int i = 0; i < 20; ++i) needles.push_back(chunk("n.rs", i, i, "needle " + std::to_string(i), e2));
  put("ws", "n.rs", needles);
  put("ws", "best.rs", {chunk("best.rs", 1, 1, "hay", e1)});  // the newest, and the best score
  auto hits = search(e1, "needle", 32).value();
  EXPECT_EQ(hits.size(), 20u);
  for (const auto& h : hits) EXPECT_EQ(h.path, "n.rs");

  // Nineteen matches: the newest chunks join, and the best one leads.
  ASSERT_TRUE(delete_paths(db(), "ws", {"n.rs"}).ok());
  needles.pop_back();
  put("ws", "n.rs", needles);
  hits = search(e1, "needle", 32).value();
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits[0].path, "best.rs");
}

TEST_F(Search, TheRootFilterAppliesToEveryCandidateSource) {
  auto in_root = [&](const std::string& path, std::optional<std::string> root, int n, const std::vector<float>& v) {
    std::vector<RagChunkIn> chunks;
    for (int i = 0; i < n; ++i) chunks.push_back(chunk(path, i, i, "common text " + path, v, root));
    put("ws", path, chunks);
  };
  in_root("r1.rs", "r1", 15, e2);
  in_root("r2.rs", "r2", 15, e2);
  in_root("r3.rs", "r3", 15, e1);
  in_root("none.rs", std::nullopt, 15, e1);
  const std::vector<std::string> roots = {"r1", "r2"};
  for (std::string_view text : {"common", "", "r3"}) {  // full text with 30 matches; newest only; no match
    auto hits = search(e1, text, 32, roots).value();
    EXPECT_FALSE(hits.empty()) << text;
    for (const auto& h : hits) EXPECT_TRUE(h.root_id == "r1" || h.root_id == "r2") << text << " " << h.path;
  }
  // A filter with one root, and one naming no stored root.
  const auto r3 = search(e1, "common", 32, std::vector<std::string>{"r3"}).value();
  EXPECT_EQ(r3.size(), 15u);
  for (const auto& h : r3) EXPECT_EQ(h.root_id, "r3");
  EXPECT_TRUE(search(e1, "common", 32, std::vector<std::string>{"nothing"}).value().empty());
}

TEST_F(Search, TheStoredIdentityFixesTheQueryDimension) {
  put("ws", "a.rs", {chunk("a.rs", 1, 2, "x", std::vector<float>(768, 1.0f))}, identity(768));
  EXPECT_EQ(search(std::vector<float>(384, 1.0f), "x").error(),
            "REINDEX_REQUIRED: query embedding dimension 384 != stored identity dimension 768");
  EXPECT_EQ(search({}, "x").error(), "REINDEX_REQUIRED: query embedding dimension 0 != stored identity dimension 768");
  // An empty root list answers before anything is read.
  EXPECT_TRUE(search(std::vector<float>(384, 1.0f), "x", 8, std::vector<std::string>{}).value().empty());
  EXPECT_EQ(search(std::vector<float>(768, 1.0f), "x").value().size(), 1u);
}

TEST_F(Search, StoredVectorsOfOddShapesWithoutAnIdentity) {
  insert_raw("ws", "ten.rs", "ten bytes", "00000000000000000000");            // not whole floats: left out
  insert_raw("ws", "two.rs", "two floats", "0000803f0000803f");               // other length: score 0
  insert_raw("ws", "four.rs", "four floats", "0000803f000000000000000000000000");  // e1
  auto hits = search(e1, "").value();  // no identity: any query length
  EXPECT_EQ(contents(hits), (std::vector<std::string>{"four floats", "two floats"}));
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].score, 0.0f);
  EXPECT_EQ(search({1, 0, 0, 0, 0, 0, 0, 0, 0}, "").value().size(), 2u);

  // An all-zero query scores everything 0; the hits then keep the read order.
  auto zero = search({0, 0, 0, 0}, "").value();
  ASSERT_EQ(zero.size(), 2u);
  for (const auto& h : zero) EXPECT_EQ(h.score, 0.0f);

  // A stored vector with a NaN does not unsettle the ranking of the others.
  insert_raw("ws", "nan.rs", "nan", "0000c07f000000000000000000000000");
  hits = search(e1, "").value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].content, "four floats");
  EXPECT_TRUE(std::isnan(hits[2].score));

  // A stored value of the wrong kind is an error, not a silent conversion.
  exec("UPDATE rag_chunks SET embedding = 'text' WHERE path = 'two.rs'");
  EXPECT_FALSE(search(e1, "").ok());
}

TEST_F(Search, EachColumnOfACandidateIsReadAsStrictlyAsTheStatementsReaders) {
  // A stored value of the wrong kind or text that is not UTF-8 fails the search with the error of
  // sqlite::Statement's strict reader, which names the column, whichever source found the row; what the
  // column's affinity stored as the right kind is read as it is.
  struct Case {
    const char* set;
    const char* outcome;  // the error, or the hit's path|start_line|end_line|language|relative_path
  } cases[] = {
      {"path = x'61'", "Invalid column type Blob at index: 1, name: path"},
      {"path = CAST(x'ff' AS TEXT)", "Invalid UTF-8 text at index: 1, name: path"},
      {"root_id = x'00'", "Invalid column type Blob at index: 2, name: root_id"},
      {"relative_path = CAST(x'c328' AS TEXT)", "Invalid UTF-8 text at index: 3, name: relative_path"},
      {"language = x'61'", "Invalid column type Blob at index: 4, name: language"},
      {"start_line = 'abc'", "Invalid column type Text at index: 5, name: start_line"},
      {"end_line = 2.5", "Invalid column type Real at index: 6, name: end_line"},
      {"embedding = 'text'", "Invalid column type Text at index: 7, name: embedding"},
      {"embedding = 5", "Invalid column type Integer at index: 7, name: embedding"},
      {"content = x'61'", "Invalid column type Blob at index: 1, name: content"},
      {"content = CAST(x'ff' AS TEXT)", "Invalid UTF-8 text at index: 1, name: content"},
      {"path = 12, start_line = '7', end_line = 9.0", "12|7|9|<null>|<null>"},
      {"language = 'rust', relative_path = 'caf' || CAST(x'c3a9' AS TEXT)", "a.rs|1|1|rust|caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM rag_chunks");
    insert_raw("ws", "a.rs", "alpha", "0000803f000000000000000000000000");
    exec(std::string("UPDATE rag_chunks SET ") + c.set);
    for (std::string_view text : {"", "alpha"}) {  // the newest chunks; the full-text match
      auto hits = search(e1, text);
      std::string outcome = hits ? "" : hits.error();
      if (hits && hits->size() == 1) {
        const RagSearchHit& h = hits->front();
        outcome = h.path + "|" + std::to_string(h.start_line) + "|" + std::to_string(h.end_line) + "|" +
                  h.language.value_or("<null>") + "|" + h.relative_path.value_or("<null>");
      }
      EXPECT_EQ(outcome, c.outcome) << c.set << " " << text;
    }
  }
}

TEST_F(Search, AWorkspaceWithoutChunks) {
  EXPECT_TRUE(search(e1, "anything").value().empty());
  EXPECT_TRUE(search(e1, "").value().empty());
}

}  // namespace
