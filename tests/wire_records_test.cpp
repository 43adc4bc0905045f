// The record catalogue: for each request, engine-reply and stored-document record, its accepted
// object and array forms and the refusals that differ from record to record (required keys, array
// lengths, alternative keys, nulls in defaulted fields). The general decoding rules are tested with
// the JSON engine (wire_types_test.cpp); positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/wire_cases.hpp"
#include "wire_types/engine_replies.hpp"

namespace {

using wire_test::check_table;

// ---- fields nested in the engine's replies -----------------------------------------------------------

TEST(WireRecords, EngineReplyFields) {
  // The unknown key "format" is skipped, and the result equals the three-field record built in the
  // order parameter_size, quantization_level, family.
  auto d = wire_types::decode_json<wire_types::ModelDetails>(
      R"({"parameter_size":"7B","quantization_level":"Q4_0","family":"llama","format":"gguf"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (wire_types::ModelDetails{"7B", "Q4_0", "llama"}));
  // An empty object gives the default record, and a short array fills only its leading fields,
  // leaving the rest as empty strings.
  EXPECT_EQ(wire_types::decode_json<wire_types::ModelDetails>("{}").value(), wire_types::ModelDetails{});
  EXPECT_EQ(wire_types::decode_json<wire_types::ModelDetails>(R"(["7B"])").value(),
            (wire_types::ModelDetails{"7B", "", ""}));
  // The array form takes at most three elements, so a fourth is reported as trailing characters. A
  // null in a string field is refused in both object and array form.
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
  // "role" is not a field and is ignored, and an absent "thinking" decodes as nullopt.
  EXPECT_EQ(wire_types::decode_json<M>(R"({"role":"r","content":"c"})").value(), (M{"c", std::nullopt}));
  EXPECT_EQ(wire_types::decode_json<M>(R"({"content":"","thinking":"step"})").value(), (M{"", "step"}));
  // Because "thinking" is optional, null is taken as absent, while a null "content" is refused in
  // the table below.
  EXPECT_EQ(wire_types::decode_json<M>(R"({"thinking":null})").value(), M{});
  // The array form is positional: content first, then thinking.
  EXPECT_EQ(wire_types::decode_json<M>(R"(["c","t"])").value(), (M{"c", "t"}));
  EXPECT_EQ(wire_types::decode_json<M>(R"(["c"])").value(), (M{"c", std::nullopt}));
  // In ["c",null,1] the null is accepted as the absent second field, and only the third element
  // fails. A duplicate key is refused even when its first value was null.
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

// ---- embedding replies -----------------------------------------------------------------------------

TEST(WireRecords, EmbeddingReplies) {
  // Integer and exponent tokens such as -1 and 3e-2 are read as floats, and the empty inner row is
  // kept as an empty row.
  auto r = wire_types::decode_json<wire_types::OllamaEmbedResponse>(
      R"({"model":"m","embeddings":[[0.5,-1,3e-2],[]],"total_duration":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{0.5f, -1.0f, 0.03f}, {}}));
  // The outermost array is the record's array form, whose single element is the embeddings list,
  // so [[[1]]] gives one row holding 1.
  EXPECT_EQ(wire_types::decode_json<wire_types::Emb>(R"([[[1]]])").value().embeddings,
            (std::vector<std::vector<float>>{{1.0f}}));
  // The singular key "embedding" is not taken in place of "embeddings", which is required. Element
  // errors carry their index path, such as embeddings[0][0].
  const std::vector<wire_test::Case> cases = {
      {R"({"embedding":[1]})", "data: missing field `embeddings`"},
      {R"({"embeddings":[1]})", "data: embeddings[0]: invalid type: integer `1`, expected a sequence"},
      {R"({"embeddings":[["1"]]})", "data: embeddings[0][0]: invalid type: string \"1\", expected f32"},
      {R"({"embeddings":null})", "data: embeddings: invalid type: null, expected a sequence"},
      {R"({"embeddings":[],"embeddings":[]})", "data: duplicate field `embeddings`"},
      {"[]", "data: invalid length 0, expected struct OllamaEmbedResponse with 1 element"},
  };
  check_table<wire_types::OllamaEmbedResponse>(cases, false);
  // The refusal of the empty array names Emb rather than OllamaEmbedResponse.
  EXPECT_EQ(wire_test::outcome<wire_types::Emb>("[]", false), "data: invalid length 0, expected struct Emb with 1 element");
}

}  // namespace
