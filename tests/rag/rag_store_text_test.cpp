// The parts of the retrieval database that need no database: query terms, the vector BLOB codec, the
// cosine score and the ranking, the identity texts, the hit JSON and the job record texts.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "rag/rag_store.hpp"
#include "rag_store_fixture.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace rag_store;

TEST(FtsTerms, MatchExpressions) {
  struct Case {
    std::string text;
    std::string expression;
  } cases[] = {
      {"parse config_file, a", R"("parse" OR "config_file")"},
      {"a bb", R"("bb")"},
      {"foo_bar-baz", R"("foo_bar-baz")"},
      {"foo.bar", R"("foo" OR "bar")"},
      {"", ""},
      {"a", ""},
      {"!! ?? ...", ""},
      {"x \xC3\xA9 y", "\"\xC3\xA9\""},                    // a single non-ASCII letter has two bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC \xE3\x83\x86", "\"\xE6\x97\xA5\xE6\x9C\xAC\" OR \"\xE3\x83\x86\""},
      {"\xC2\xBD", "\"\xC2\xBD\""},                        // No: vulgar fraction one half
      {"\xE2\x85\xAB", "\"\xE2\x85\xAB\""},                // Nl: roman numeral twelve
      {"\xD9\xA3", "\"\xD9\xA3\""},                        // Nd: arabic-indic digit three
      {"say \"hi\" there", R"("say" OR "hi" OR "there")"},  // a quote separates terms
      {"ab\xFF" "cd", R"("ab" OR "cd")"},                   // bytes that are not UTF-8 separate terms
      {"NOT AND OR NEAR", R"("NOT" OR "AND" OR "OR" OR "NEAR")"},
      {"CamelCase DUP dup DUP", R"("CamelCase" OR "DUP" OR "dup" OR "DUP")"},
      {"t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13 t14 t15",
       R"("t1" OR "t2" OR "t3" OR "t4" OR "t5" OR "t6" OR "t7" OR "t8" OR "t9" OR "t10" OR "t11" OR "t12")"},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_match_expression(c.text), c.expression) << c.text;
}

TEST(FtsTerms, TokensAreLazyAndGoOnPastTwelve) {
  auto tokens = fts_query_tokens("aa b cc");
  EXPECT_EQ(tokens.next(), "\"aa\"");
  EXPECT_EQ(tokens.next(), "\"cc\"");
  EXPECT_EQ(tokens.next(), std::nullopt);
  EXPECT_EQ(tokens.next(), std::nullopt);

  std::string many;
  for (int i = 0; i < 20; ++i) many += "w" + std::to_string(i) + " ";
  auto all = fts_query_tokens(many);
  int n = 0;
  while (all.next()) ++n;
  EXPECT_EQ(n, 20);
}

TEST(EmbeddingBlob, LittleEndianFloatsAndWholeLengthsOnly) {
  const std::vector<float> v = {1.0f, -2.5f, 0.1f};
  const std::string blob = encode_embedding(v);
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f
  EXPECT_EQ(blob.substr(4, 4), std::string("\x00\x00\x20\xc0", 4));  // -2.5f
  EXPECT_EQ(decode_embedding(blob), v);
  // Read from an odd address: a BLOB carries no alignment.
  const std::string shifted = "x" + blob;
  EXPECT_EQ(decode_embedding(std::string_view(shifted).substr(1)), v);
  EXPECT_EQ(decode_embedding(blob.substr(0, 10)), std::nullopt);
  EXPECT_EQ(decode_embedding(""), std::vector<float>{});
  EXPECT_EQ(encode_embedding(std::vector<float>(768, 0.5f)).size(), 3072u);
}

TEST(CosineScore, ThirtyTwoBitArithmeticAndDegenerateCases) {
  const std::vector<float> query = {2, 1, 0, 0};
  const float norm = vector_norm(query);
  // The value of 32-bit arithmetic, widened: 64-bit arithmetic would give 0.8944271909999159.
  EXPECT_EQ(static_cast<double>(cosine_score(query, norm, std::vector<float>{1, 0, 0, 0})), 0.8944271802902222);
  EXPECT_EQ(cosine_score(query, norm, std::vector<float>{2, 1, 0, 0}), 1.0f);

  const std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(cosine_score(zero, vector_norm(zero), std::vector<float>{1, 0, 0, 0}), 0.0f);   // degenerate query
  EXPECT_EQ(cosine_score({}, 0.0f, std::vector<float>{}), 0.0f);                           // empty query
  EXPECT_EQ(cosine_score(query, norm, std::vector<float>{1, 0}), 0.0f);                    // other length
  EXPECT_EQ(cosine_score(query, norm, zero), 0.0f);                                        // zero row
  const std::vector<float> tiny = {1e-7f, 0, 0, 0};  // norm 1e-7 > 1e-12, but the denominator below it
  EXPECT_EQ(cosine_score(tiny, vector_norm(tiny), std::vector<float>{1e-7f, 0, 0, 0}), 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(cosine_score(query, norm, std::vector<float>{nan, 0, 0, 0})));
}

TEST(CosineScore, RowsScoredTogetherGiveTheSameBits) {
  // Each way of summing side by side gives every row the bits of cosine_score.
  auto expect_same_bits = [](const std::vector<float>& query, const std::vector<float>& rows) {
    const std::size_t dimension = query.size();
    const std::size_t count = rows.size() / dimension;
    const float norm = vector_norm(query);
    for (SideBySide side_by_side : {SideBySide::widest, SideBySide::portable}) {
      std::vector<float> together(count);
      cosine_scores(query, norm, rows.data(), count, together.data(), side_by_side);
      for (std::size_t r = 0; r < count; ++r) {
        const float alone = cosine_score(query, norm, std::span<const float>(rows.data() + r * dimension, dimension));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(together[r]), std::bit_cast<std::uint32_t>(alone))
            << dimension << " " << count << " " << r << " " << static_cast<int>(side_by_side);
      }
    }
  };
  std::mt19937 random(5);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  // Counts around the groups of four and sixteen rows, dimensions around the four positions taken at once.
  for (std::size_t dimension : {1u, 3u, 4u, 5u, 768u, 770u}) {
    std::vector<float> query(dimension);
    for (float& x : query) x = d(random);
    for (std::size_t count : {0u, 1u, 4u, 7u, 13u, 16u, 17u, 35u}) {
      std::vector<float> rows(dimension * count);
      for (float& x : rows) x = d(random);
      if (count > 5) rows[5 * dimension] = std::numeric_limits<float>::quiet_NaN();
      if (count > 6) std::fill(rows.begin() + 6 * dimension, rows.begin() + 7 * dimension, 0.0f);
      expect_same_bits(query, rows);
    }
  }
  // Subnormal values and products (groups of sixteen and a partial one, 9 values): rows of 1e-12 where
  // the query is 0 and subnormal values elsewhere have a normal sum of squares and a dot product that is
  // subnormal throughout, so their scores are numbers other than 0 only where neither the values nor the
  // products are taken as zero (as a processor's flush-to-zero or denormals-are-zero modes take them).
  const std::vector<float> tiny_query = {0.0f, 1.0f, -2.0f, 1.0f, 0.5f, 1.0f, 3.0f, -1.0f, 2.0f};
  std::vector<float> tiny_rows;
  for (std::size_t r = 0; r < 19; ++r) {
    tiny_rows.push_back(1e-12f * static_cast<float>(r + 1));
    for (std::size_t i = 1; i < tiny_query.size(); ++i) {
      const auto multiple = static_cast<float>((r * 131 + i * 17) % 9000 + 1);
      tiny_rows.push_back(std::numeric_limits<float>::denorm_min() * multiple);
    }
  }
  expect_same_bits(tiny_query, tiny_rows);
  EXPECT_NE(cosine_score(tiny_query, vector_norm(tiny_query), std::span<const float>(tiny_rows).first(tiny_query.size())),
            0.0f);
  std::vector<float> zero(4, 0.0f), rows(8, 1.0f), out(2, 5.0f);
  cosine_scores(zero, vector_norm(zero), rows.data(), 2, out.data());
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
  out = {5.0f, 5.0f};
  cosine_scores(zero, vector_norm(zero), rows.data(), 2, out.data(), SideBySide::portable);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
}

TEST(CosineScore, TheSearchsBlocksOfRowsGiveTheSameBits) {
  // The search scores its candidates sixteen at a time as they are read (vectors longer than 8192 values
  // in a group that grows by the rows that come): partial groups, NaN and zero rows included, every
  // score is cosine_score's.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  for (std::size_t dimension : {1u, 3u, 768u, 8193u}) {
    std::vector<float> query(dimension);
    for (float& x : query) x = d(random);
    const float norm = vector_norm(query);
    for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 40u}) {
      if (dimension > 1000 && count > 17) continue;
      std::vector<std::vector<float>> rows(count, std::vector<float>(dimension));
      for (auto& row : rows) {
        for (float& x : row) x = d(random);
      }
      if (count > 5) rows[5][0] = std::numeric_limits<float>::quiet_NaN();
      if (count > 6) std::fill(rows[6].begin(), rows[6].end(), 0.0f);
      std::vector<std::string> blobs;
      for (const auto& row : rows) blobs.push_back(encode_embedding(row));
      const std::vector<float> scores = score_vectors(query, blobs);
      ASSERT_EQ(scores.size(), count);
      for (std::size_t r = 0; r < count; ++r) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[r]), std::bit_cast<std::uint32_t>(cosine_score(query, norm, rows[r])))
            << dimension << " " << count << " " << r;
      }
    }
  }
  const std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(score_vectors(zero, {encode_embedding(std::vector<float>{1, 2, 3, 4})}), std::vector<float>{0.0f});
}

TEST(Ranking, StableByScoreWithNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ScoredCandidate> c = {{0, 0.5f}, {1, nan}, {2, 0.9f}, {3, 0.5f}, {4, nan}, {5, -1.0f}, {6, 0.5f}};
  rank_candidates(c);
  std::vector<std::size_t> order;
  for (const auto& s : c) order.push_back(s.row);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 3, 6, 5, 1, 4}));

  // Many NaNs among equal scores: still a valid ordering (a comparator that is not one fails here
  // under the library's debug checks or returns garbage).
  std::vector<ScoredCandidate> many;
  for (std::size_t i = 0; i < 400; ++i) many.push_back({i, i % 3 == 0 ? nan : static_cast<float>(i % 5)});
  rank_candidates(many);
  for (std::size_t i = 1; i < many.size(); ++i) {
    EXPECT_FALSE(ranks_before(many[i].score, many[i - 1].score));
    if (!ranks_before(many[i - 1].score, many[i].score)) {
      EXPECT_LT(many[i - 1].row, many[i].row);
    }
  }
}

TEST(Ranking, TheBestKAreTheFirstKOfTheStableOrder) {
  // Scores with many ties, NaNs and both zeros; every k from none to more than there are.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.5f, nan, 0.25f, 0.0f, -0.0f, -1.0f, 1.0f, 0.5f};
  std::mt19937 random(3);
  struct Case {
    std::size_t count;
    std::size_t distinct;  // how many of `values` the scores are drawn from
  } cases[] = {{0, 8}, {1, 8}, {7, 2}, {40, 3}, {40, 8}, {419, 8}, {419, 1}};
  for (const Case& c : cases) {
    std::vector<ScoredCandidate> all;
    for (std::size_t i = 0; i < c.count; ++i) all.push_back({i, values[random() % c.distinct]});
    std::vector<ScoredCandidate> sorted = all;
    rank_candidates(sorted);
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{32}, c.count, c.count + 1}) {
      std::vector<ScoredCandidate> best = all;
      keep_best_candidates(best, k);
      ASSERT_EQ(best.size(), std::min(k, c.count)) << c.count << " " << k;
      for (std::size_t i = 0; i < best.size(); ++i) {
        EXPECT_EQ(best[i].row, sorted[i].row) << c.count << " " << c.distinct << " " << k << " " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(best[i].score), std::bit_cast<std::uint32_t>(sorted[i].score));
      }
    }
  }
}

TEST(Placeholders, NumberedFromTheFirst) {
  EXPECT_EQ(placeholders(2, 3), "?2,?3,?4");
  EXPECT_EQ(placeholders(1, 1), "?1");
  EXPECT_EQ(placeholders(5, 0), "");
}

TEST(IdentityText, ExactBytesInDeclarationOrder) {
  const auto id = rag_test::identity();
  EXPECT_EQ(embed_identity_to_json(id).value(),
            R"({"provider":"ollama","family":"unknown","model":"embedder","tag":"latest","digestOrRevision":null,)"
            R"("quantization":null,"dimension":4,"normalization":null,"instruction":null,"queryPrefix":null,)"
            R"("documentPrefix":null,"pooling":null,"chunkingStrategy":"backend-line-v1","chunkSize":8192,)"
            R"("overlap":256,"schemaVersion":"1","pipelineVersion":"backend-rag-index-v1","identityKey":"key-1"})");
  EXPECT_EQ(embed_identity_to_text(id).value(), embed_identity_to_json(id).value());

  auto full = id;
  full.digest_or_revision = "sha256:ab";
  full.quantization = "Q4";
  full.normalization = "l2";
  full.instruction = "";
  full.query_prefix = "q: ";
  full.document_prefix = "d: ";
  full.pooling = "mean";
  full.dimension = -3;
  full.identity_key = std::string(" k\"\\\x01\x1f\b\t\n\f\r/\xC3\xA9 ");
  EXPECT_EQ(embed_identity_to_json(full).value(),
            R"({"provider":"ollama","family":"unknown","model":"embedder","tag":"latest","digestOrRevision":"sha256:ab",)"
            R"("quantization":"Q4","dimension":-3,"normalization":"l2","instruction":"","queryPrefix":"q: ",)"
            R"("documentPrefix":"d: ","pooling":"mean","chunkingStrategy":"backend-line-v1","chunkSize":8192,)"
            R"("overlap":256,"schemaVersion":"1","pipelineVersion":"backend-rag-index-v1",)"
            "\"identityKey\":\" k\\\"\\\\\\u0001\\u001f\\b\\t\\n\\f\\r/\xC3\xA9 \"}");
  // The stored text reads back as the same record.
  EXPECT_EQ(wire_types::read_embed_identity(embed_identity_to_json(full).value()).value(), full);
}

TEST(IdentityText, ValueFormHasSortedKeysAndFieldPositions) {
  auto value = embed_identity_to_value(rag_test::identity()).value();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.as_object().size(), 18u);
  EXPECT_TRUE(value.as_object().at("quantization").is_null());
  const std::string text = wire_types::to_compact(value).value();
  EXPECT_EQ(text.rfind(R"({"chunkSize":8192,"chunkingStrategy":"backend-line-v1","digestOrRevision":null,)", 0), 0u)
      << text;

  EXPECT_EQ(embed_identity_field("provider"), 0u);
  EXPECT_EQ(embed_identity_field("dimension"), 6u);
  EXPECT_EQ(embed_identity_field("identityKey"), 17u);
  EXPECT_EQ(embed_identity_field("identity_key"), std::nullopt);
  EXPECT_EQ(identity_serialize_failed("x"), "serialize identity failed: x");
}

TEST(SearchHitJson, SortedKeysNullsAndWidenedScore) {
  RagSearchHit hit{"a.rs", "r1", std::nullopt, std::nullopt, 1, 3, "fn x()", 0.1f};
  EXPECT_EQ(wire_types::to_compact(search_hit_to_value(hit)).value(),
            R"j({"content":"fn x()","end_line":3,"language":null,"path":"a.rs","relative_path":null,)j"
            R"("root_id":"r1","score":0.10000000149011612,"start_line":1})");
  hit.score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(search_hit_to_value(hit).as_object().at("score").is_null());
  hit.score = -std::numeric_limits<float>::infinity();
  EXPECT_TRUE(search_hit_to_value(hit).as_object().at("score").is_null());
  EXPECT_EQ(wire_types::to_compact(search_hits_to_value({})).value(), "[]");
}

TEST(JobTexts, StoredStateNames) {
  using S = wire_types::IndexJobState;
  const std::pair<S, std::string_view> names[] = {
      {S::Queued, "queued"},         {S::Running, "running"},     {S::Embedding, "embedding"},
      {S::Writing, "writing"},       {S::Paused, "paused"},       {S::Cancelling, "cancelling"},
      {S::Cancelled, "cancelled"},   {S::Completed, "completed"}, {S::Failed, "failed"}};
  for (const auto& [state, name] : names) {
    EXPECT_EQ(stored_state_name(state), name);
    EXPECT_EQ(state_from_stored_name(name), state);
    EXPECT_EQ(is_unfinished_state(state), state != S::Cancelled && state != S::Completed && state != S::Failed);
  }
  EXPECT_EQ(state_from_stored_name("ready"), std::nullopt);  // a wire name is not a stored name
  EXPECT_EQ(state_from_stored_name("Queued"), std::nullopt);
}

TEST(JobTexts, RecoveredSnapshots) {
  EXPECT_EQ(recovered_sequence(41), 42);
  EXPECT_EQ(recovered_sequence(0), 1);
  EXPECT_EQ(recovered_sequence(-7), 1);
  EXPECT_EQ(recovered_sequence(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());

  EXPECT_EQ(recovered_snapshot_text(R"({"sequence":41,"state":"paused","x":[1,{"b":2,"a":1}],"pause_reason":"interactive"})", 42),
            R"({"error_code":"backend_restarted","pause_reason":null,"phase":"terminal","sequence":42,"state":"error","x":[1,{"a":1,"b":2}]})");
  EXPECT_EQ(recovered_snapshot_text("[1, 2] ", 3), "[1,2]");
  EXPECT_EQ(recovered_snapshot_text("\"text\"", 3), "\"text\"");
  EXPECT_EQ(recovered_snapshot_text("{\"a\":", 3), std::nullopt);
  EXPECT_EQ(recovered_snapshot_text("", 3), std::nullopt);
  EXPECT_EQ(recovered_snapshot_text("{} x", 3), std::nullopt);

  // The minimal snapshot of an unreadable row reads as a failed terminal snapshot.
  auto snapshot = wire_types::read_index_snapshot(minimal_failed_snapshot("ws", "run", 9));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
  EXPECT_EQ(snapshot->workspace_id, "ws");
  EXPECT_EQ(snapshot->run_id, "run");
  EXPECT_EQ(snapshot->sequence, 9u);
  EXPECT_EQ(snapshot->state, wire_types::IndexJobState::Failed);
  EXPECT_EQ(snapshot->phase, wire_types::IndexPhase::Terminal);
  EXPECT_EQ(snapshot->error_code, "backend_restarted");
  EXPECT_EQ(snapshot->pause_reason, std::nullopt);
}

}  // namespace
