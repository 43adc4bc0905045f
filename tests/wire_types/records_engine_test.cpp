// Record catalogue, engine family: the fields nested in the engine's replies, the engine endpoint,
// model and embedding request bodies, and the embedding replies. The general decoding rules are
// tested with the JSON engine (json/reader_*_test.cpp); positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_records.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/ollama.hpp"
#include "wire_types/rag.hpp"

namespace {

using namespace wire_test;
using wire_types::JsonValue;

// ---- fields nested in the engine's replies -----------------------------------------------------------

TEST(WireRecords, EngineReplyFields) {
  // The `format` key is accepted, yet the result equals a record built from only three values, so
  // the key leaves nothing behind in that comparison.
  auto d = wire_types::decode_json<wire_types::ModelDetails>(
      R"({"parameter_size":"7B","quantization_level":"Q4_0","family":"llama","format":"gguf"})");
  // Stops the test here on failure, so the dereference below never runs on an empty result.
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (wire_types::ModelDetails{"7B", "Q4_0", "llama"}));
  // With every field defaulted, an empty object equals a default-built record.
  EXPECT_EQ(wire_types::decode_json<wire_types::ModelDetails>("{}").value(), wire_types::ModelDetails{});
  // A short array fills the remaining fields with defaults: ["7B"] becomes {"7B","",""}.
  EXPECT_EQ(wire_types::decode_json<wire_types::ModelDetails>(R"(["7B"])").value(),
            (wire_types::ModelDetails{"7B", "", ""}));
  // A field may be left out but not set to null; errors carry the key name or the array index, as
  // in `[1]`. A fourth array element is a syntax error rather than a length error, and a repeated
  // key fails even with a different value.
  check_table<wire_types::ModelDetails>(
      {
          {"[]", "ok"},
          {R"(["p","q","f"])", "ok"},
          {R"({"family":null})", "data: family: invalid type: null, expected a string"},
          {R"(["p",null])", "data: [1]: invalid type: null, expected a string"},
          {R"(["p","q","f","x"])", "syntax: trailing characters"},
          {R"({"family":"a","family":"b"})", "data: duplicate field `family`"},
          {"null", "data: invalid type: null, expected struct ModelDetails"},
      },
      false);

  using M = wire_types::ChatStreamMessage;
  // The `role` key is ignored, and a missing `thinking` leaves it as nullopt.
  EXPECT_EQ(wire_types::decode_json<M>(R"({"role":"r","content":"c"})").value(), (M{"c", std::nullopt}));
  EXPECT_EQ(wire_types::decode_json<M>(R"({"content":"","thinking":"step"})").value(), (M{"", "step"}));
  // Null for `thinking` gives the same result as leaving it out, unlike `content`, which rejects
  // null in the table below.
  EXPECT_EQ(wire_types::decode_json<M>(R"({"thinking":null})").value(), M{});
  // Array positions: content first, thinking second.
  EXPECT_EQ(wire_types::decode_json<M>(R"(["c","t"])").value(), (M{"c", "t"}));
  // A one-element array leaves `thinking` unset.
  EXPECT_EQ(wire_types::decode_json<M>(R"(["c"])").value(), (M{"c", std::nullopt}));
  // A repeated `thinking` fails even when the first value was null, so duplicates are caught by
  // key, not by value.
  check_table<M>(
      {
          {"[]", "ok"},
          {R"({"content":null})", "data: content: invalid type: null, expected a string"},
          {R"({"content":"a","content":"b"})", "data: duplicate field `content`"},
          {R"({"thinking":null,"thinking":"x"})", "data: duplicate field `thinking`"},
          {R"({"thinking":1})", "data: thinking: invalid type: integer `1`, expected a string"},
          {R"(["c",null,1])", "syntax: trailing characters"},
          {R"("c")", "data: invalid type: string \"c\", expected struct ChatStreamMessage"},
      },
      false);
}

// ---- engine endpoint, model and embedding bodies -----------------------------------------------------------

TEST(WireRecords, EngineModelAndEmbeddingBodies) {
  // Leaving out `allow_private` gives false.
  EXPECT_EQ(decoded<wire_types::SetOllamaUrlRequest>(R"({"url":"x"})"), (wire_types::SetOllamaUrlRequest{"x", false}));
  EXPECT_EQ(decoded<wire_types::SetOllamaUrlRequest>(R"(["x",true])"), (wire_types::SetOllamaUrlRequest{"x", true}));
  // The boolean takes neither null nor the string "true", and an empty url still decodes, so
  // nothing at this level checks the url's content.
  check_table<wire_types::SetOllamaUrlRequest>(
      {
          {R"({"url":"x","allow_private":null})", "data: allow_private: invalid type: null, expected a boolean"},
          {R"({"url":"x","allow_private":"true"})", "data: allow_private: invalid type: string \"true\", expected a boolean"},
          {"{}", "data: missing field `url`"},
          {"[]", "data: invalid length 0, expected struct SetOllamaUrlRequest with 2 elements"},
          {R"(["x",true,1])", "syntax: trailing characters"},
          {R"({"url":""})", "ok"},
      },
      false);
  // A one-element array fills `allow_private` with false, just as omitting the key does.
  EXPECT_EQ(decoded<wire_types::SetEmbedOllamaUrlRequest>(R"(["x"])"), (wire_types::SetEmbedOllamaUrlRequest{"x", false}));
  // Null at position 1 is reported with the path `[1]`, the same rejection as for the key.
  check_table<wire_types::SetEmbedOllamaUrlRequest>(
      {
          {"[]", "data: invalid length 0, expected struct SetEmbedOllamaUrlRequest with 2 elements"},
          {R"(["x",null])", "data: [1]: invalid type: null, expected a boolean"},
          {R"({"url":""})", "ok"},
          {R"({"url":null})", "data: url: invalid type: null, expected a string"},
      },
      false);

  // The one-position array form holds just the model.
  EXPECT_EQ(decoded<wire_types::PullRequest>(R"(["m"])"), wire_types::PullRequest{"m"});
  // `name` is not taken as another spelling of `model`, so the object reports `model` missing.
  check_table<wire_types::PullRequest>(
      {
          {R"({"name":"m"})", "data: missing field `model`"},
          {R"({"model":"m","model":"n"})", "data: duplicate field `model`"},
          {"[]", "data: invalid length 0, expected struct PullRequest with 1 element"},
          {R"(["m","n"])", "syntax: trailing characters"},
      },
      false);
  // Object form of the single-field delete body.
  EXPECT_EQ(decoded<routes::ollama::DeleteRequest>(R"({"model":"m"})"), routes::ollama::DeleteRequest{"m"});
  // A bare integer at the top level fails on type before any field is read.
  check_table<routes::ollama::DeleteRequest>(
      {
          {"[]", "data: invalid length 0, expected struct DeleteRequest with 1 element"},
          {R"(["m"])", "ok"},
          {"5", "data: invalid type: integer `5`, expected struct DeleteRequest"},
      },
      false);
  // Positions: model, then text.
  EXPECT_EQ(decoded<wire_types::TokenizeRequest>(R"(["m","t"])"), (wire_types::TokenizeRequest{"m", "t"}));
  // Each of the two fields is reported on its own when only the other is given; a one-element
  // array fails on length rather than on a field name.
  check_table<wire_types::TokenizeRequest>(
      {
          {R"({"model":"m"})", "data: missing field `text`"},
          {R"({"text":"t"})", "data: missing field `model`"},
          {R"(["m"])", "data: invalid length 1, expected struct TokenizeRequest with 2 elements"},
      },
      false);

  // Only `text` is needed in array form; model, keep_alive and purpose stay empty.
  EXPECT_EQ(decoded<wire_types::EmbedRequest>(R"(["a"])"), (wire_types::EmbedRequest{"a", {}, {}, {}}));
  // Key order does not matter; purpose is kept exactly as sent, spaces and case included, and
  // keep_alive stays a JSON value (here 0) rather than a typed number. The initializer shows the
  // field order text, model, keep_alive, purpose.
  EXPECT_EQ(decoded<wire_types::EmbedRequest>(R"({"text":"a","purpose":" INDEX ","keep_alive":0,"model":"e"})"),
            (wire_types::EmbedRequest{"a", "e", JsonValue(0), " INDEX "}));
  // An empty `text` is accepted, and five array elements is one too many, reported as a syntax
  // error.
  check_table<wire_types::EmbedRequest>(
      {
          {R"({"text":""})", "ok"},
          {R"({"texts":["a"]})", "data: missing field `text`"},
          {R"({"text":"a","purpose":5})", "data: purpose: invalid type: integer `5`, expected a string"},
          {"[]", "data: invalid length 0, expected struct EmbedRequest with 4 elements"},
          {R"(["a",null,null,null,null])", "syntax: trailing characters"},
      },
      false);
  // In array form, texts come first as a nested list, and null at position 2 leaves keep_alive
  // empty.
  EXPECT_EQ(decoded<wire_types::EmbedBatchRequest>(R"([["a","b"],"e",null,"index"])"),
            (wire_types::EmbedBatchRequest{{"a", "b"}, "e", {}, "index"}));
  // An empty list is valid; null, a bare string or a null element is rejected, with the element's
  // index in the path, as in `texts[1]`.
  check_table<wire_types::EmbedBatchRequest>(
      {
          {R"({"texts":[]})", "ok"},
          {R"({"texts":null})", "data: texts: invalid type: null, expected a sequence"},
          {R"({"texts":"a"})", "data: texts: invalid type: string \"a\", expected a sequence"},
          {R"({"texts":["a",null]})", "data: texts[1]: invalid type: null, expected a string"},
          {"[]", "data: invalid length 0, expected struct EmbedBatchRequest with 4 elements"},
          {R"({"text":"a"})", "data: missing field `texts`"},
      },
      false);
}

// ---- embedding replies -----------------------------------------------------------------------------

TEST(WireRecords, EmbeddingReplies) {
  // The `model` and `total_duration` keys decode without error; only the embeddings are checked
  // below.
  auto r = wire_types::decode_json<wire_types::OllamaEmbedResponse>(
      R"({"model":"m","embeddings":[[0.5,-1,3e-2],[]],"total_duration":1})");
  // Stops the test here on failure, so the `->` below never runs on an empty result.
  ASSERT_TRUE(r);
  // Integers and exponent forms both become floats (-1 to -1.0f, 3e-2 to 0.03f), and an empty
  // inner vector is kept as an empty row.
  EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{0.5f, -1.0f, 0.03f}, {}}));
  // In array form the outer array is the record and its single element the embeddings list, so
  // [[[1]]] yields one row holding 1.0.
  EXPECT_EQ(wire_types::decode_json<wire_types::Emb>(R"([[[1]]])").value().embeddings,
            (std::vector<std::vector<float>>{{1.0f}}));
  // The singular key `embedding` is not accepted, and nested errors give both indices, as in
  // `embeddings[0][0]`; a string number is not converted to f32.
  const std::vector<wire_test::Case> cases = {
      {R"({"embedding":[1]})", "data: missing field `embeddings`"},
      {R"({"embeddings":[1]})", "data: embeddings[0]: invalid type: integer `1`, expected a sequence"},
      {R"({"embeddings":[["1"]]})", "data: embeddings[0][0]: invalid type: string \"1\", expected f32"},
      {R"({"embeddings":null})", "data: embeddings: invalid type: null, expected a sequence"},
      {R"({"embeddings":[],"embeddings":[]})", "data: duplicate field `embeddings`"},
      {"[]", "data: invalid length 0, expected struct OllamaEmbedResponse with 1 element"},
  };
  check_table<wire_types::OllamaEmbedResponse>(cases, false);
  // Emb reports its own struct name, so it is a type distinct from OllamaEmbedResponse, though
  // both have one position.
  EXPECT_EQ(wire_test::outcome<wire_types::Emb>("[]", false), "data: invalid length 0, expected struct Emb with 1 element");
}

}  // namespace
