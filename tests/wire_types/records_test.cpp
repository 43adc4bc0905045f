// The record catalogue: for each request, engine-reply and stored-document record, its accepted
// object and array forms and the refusals that differ from record to record (required keys, array
// lengths, alternative keys, nulls in defaulted fields). The general decoding rules are tested with
// the JSON engine (json/reader_writer_test.cpp); positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/wire_cases.hpp"
#include "wire_types/chat.hpp"
#include "http/json_body.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/git.hpp"
#include "wire_types/graph.hpp"
#include "wire_types/history.hpp"
#include "wire_types/memory.hpp"
#include "wire_types/ollama.hpp"
#include "wire_types/policy.hpp"
#include "wire_types/rag.hpp"
#include "wire_types/runtime.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using wire_test::check_table;
using wire_types::JsonValue;

// Boundary values for the 64-bit fields; the tests write them out and read them back to show no
// narrowing or rounding happens.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The record a body decodes to (the test fails when it does not decode).
template <class T>
T decoded(std::string_view body) {
  // decode_json reads the body as a record; decoded is the shared way to get a record when a test
  // only cares about the resulting value.
  auto r = wire_types::decode_json<T>(body);
  // The streamed message is only built when the check fails, so r.error() is only called on a
  // failed decode.
  EXPECT_TRUE(r) << body << " -> " << r.error().to_string();
  // On failure a default record is returned so the test can go on; the comparison that follows
  // then usually fails as well and shows what differed.
  return r ? std::move(r).value() : T{};
}

// "ok", or the error's whole text (a stored text's error has no path).
template <class T>
std::string document_outcome(const corvanti::Result<T, wire_types::DecodeError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// The rejection of a request body: "<status> <text>", or "ok".
template <class T>
std::string rejection(std::string_view body) {
  // decode_body_bytes is the request-body decoder; its error holds a status and a text, joined
  // here so one string shows both, for example "422 Failed to deserialize ...".
  auto r = http::decode_body_bytes<T>(body);
  return r ? std::string("ok") : std::to_string(r.error().status) + " " + r.error().text;
}

// ---- fields nested in the engine's replies -----------------------------------------------------------

TEST(WireRecords, EngineReplyFields) {
  // The unknown key format is skipped, so the record holds only the three known fields in order:
  // parameter size, quantization level and family.
  auto d = wire_types::decode_json<wire_types::ModelDetails>(
      R"({"parameter_size":"7B","quantization_level":"Q4_0","family":"llama","format":"gguf"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (wire_types::ModelDetails{"7B", "Q4_0", "llama"}));
  // Every ModelDetails field is defaulted, so an empty object gives the default record.
  EXPECT_EQ(wire_types::decode_json<wire_types::ModelDetails>("{}").value(), wire_types::ModelDetails{});
  // The array form may stop early: the fields after the last element take their defaults, here
  // empty strings.
  EXPECT_EQ(wire_types::decode_json<wire_types::ModelDetails>(R"(["7B"])").value(),
            (wire_types::ModelDetails{"7B", "", ""}));
  // A defaulted field may be left out but not given as null. In the array form the refusal names
  // the element by its index, "[1]", since there is no key.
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
  // role is not a field of ChatStreamMessage and is skipped; thinking stays nullopt when it is
  // absent.
  EXPECT_EQ(wire_types::decode_json<M>(R"({"role":"r","content":"c"})").value(), (M{"c", std::nullopt}));
  EXPECT_EQ(wire_types::decode_json<M>(R"({"content":"","thinking":"step"})").value(), (M{"", "step"}));
  // thinking is optional, so null there equals absence, while content, which is defaulted and not
  // optional, refuses null, as the table shows.
  EXPECT_EQ(wire_types::decode_json<M>(R"({"thinking":null})").value(), M{});
  EXPECT_EQ(wire_types::decode_json<M>(R"(["c","t"])").value(), (M{"c", "t"}));
  EXPECT_EQ(wire_types::decode_json<M>(R"(["c"])").value(), (M{"c", std::nullopt}));
  // A repeated thinking is refused even when the first copy was null. thinking takes only a
  // string, so the integer 1 is refused by type.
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

// ---- chat, warm-up, completion and diagnostics bodies ---------------------------------------------------

TEST(WireRecords, ChatAndCompletionBodies) {
  // Object and array forms give the same record.
  EXPECT_EQ(decoded<wire_types::ChatRequest>(
                R"(["m","p",[["user","hi"]],true,"5m",false,8192,{"a":1},"json",-1,["img"],"GPU_ONLY",4096,true,"plan",2048,"chat"])"),
            decoded<wire_types::ChatRequest>(
                R"({"role":"chat","resource_plan_requested_num_ctx":2048,"plan_id":"plan","hardware_aware":true,)"
                R"("maximum_proven_context_tokens":4096,"execution_preference":"GPU_ONLY","images":["img"],"seed":-1,)"
                R"("format":"json","options":{"a":1},"num_ctx":8192,"think":false,"keep_alive":"5m","stream":true,)"
                R"("messages":[{"role":"user","content":"hi"}],"prompt":"p","model":"m"})"));
  // An explicit null for stream leaves the optional field empty, the same as leaving the key out.
  EXPECT_EQ(decoded<wire_types::ChatRequest>(R"({"model":"m","prompt":"hi","stream":null})").stream, std::nullopt);
  // A present but empty messages list is an engaged, empty vector and not nullopt; the dereference
  // here relies on the key having been given.
  EXPECT_TRUE(decoded<wire_types::ChatRequest>(R"({"model":"m","messages":[]})").messages->empty());
  // The ChatRequest array must reach all 17 elements: nine are refused with "length 9", 17 nulls
  // after the model pass, and an 18th is a trailing-character syntax error. think takes only a
  // boolean, so "high" is refused. seed is signed, so -1 passes.
  check_table<wire_types::ChatRequest>(
      {
          {R"(["m",null,null,null,null,null,null,null,null])",
           "data: invalid length 9, expected struct ChatRequest with 17 elements"},
          {R"(["m",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "ok"},
          {R"(["m",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
           "syntax: trailing characters"},
          {R"({"model":"m","think":"high"})", "data: think: invalid type: string \"high\", expected a boolean"},
          {R"({"model":"m","seed":-1})", "ok"},
      },
      false);

  // keep_alive is kept as a raw JSON value, so -1 stays the number -1 and is not read as a
  // duration or turned into a string.
  auto warmup = decoded<wire_types::WarmupRequest>(R"({"model":"m","keep_alive":-1,"role":"embed"})");
  EXPECT_EQ(warmup.keep_alive, JsonValue(-1));
  EXPECT_EQ(warmup.role, "embed");
  // In the array, keep_alive is second and num_ctx third, and role is the ninth of ten; the object
  // with the same three values gives the same record.
  EXPECT_EQ(decoded<wire_types::WarmupRequest>(R"(["m",-1,4096,null,null,null,null,null,"embed"])"),
            decoded<wire_types::WarmupRequest>(R"({"model":"m","num_ctx":4096,"keep_alive":-1,"role":"embed"})"));
  // The array form needs the second element, keep_alive, even as null, so ["m"] reports length 1,
  // while the two-element form shows everything after it may be left off. An eleventh element is
  // trailing. resource_plan_requested_num_ctx is u32, so -1 is refused by value, and a repeated
  // role is refused even after a null.
  check_table<wire_types::WarmupRequest>(
      {
          {R"(["m"])", "data: invalid length 1, expected struct WarmupRequest with 10 elements"},
          {R"(["m",null])", "ok"},
          {R"(["m",null,null,null,null,null,null,null,null,null])", "ok"},
          {R"(["m",null,null,null,null,null,null,null,null,null,null])", "syntax: trailing characters"},
          {"{}", "data: missing field `model`"},
          {R"({"model":"m","hardware_aware":"yes"})",
           "data: hardware_aware: invalid type: string \"yes\", expected a boolean"},
          {R"({"model":"m","resource_plan_requested_num_ctx":-1})",
           "data: resource_plan_requested_num_ctx: invalid value: integer `-1`, expected u32"},
          {R"({"model":"m","role":null,"role":"x"})", "data: duplicate field `role`"},
      },
      false);

  // The seven array elements line up with model, prefix, suffix, language, two nulls and
  // max_tokens 64; the object with its keys in another order gives the same record.
  EXPECT_EQ(decoded<wire_types::CompleteRequest>(R"(["m","a","b","rust",null,null,64])"),
            decoded<wire_types::CompleteRequest>(R"({"suffix":"b","prefix":"a","model":"m","language":"rust","max_tokens":64})"));
  // Keys of the chat body (role, stream, images) are unknown here and are skipped whatever their
  // type. Six elements report length 6, because max_tokens at index 6 is the first element the
  // array form needs; 4294967296 is one past the u32 limit.
  check_table<wire_types::CompleteRequest>(
      {
          {R"({"model":"m","prefix":"a"})", "data: missing field `suffix`"},
          {R"({"prefix":"a","suffix":"b"})", "data: missing field `model`"},
          {R"({"model":"m","prefix":"","suffix":""})", "ok"},
          // Keys of the chat body mean nothing here.
          {R"({"model":"m","prefix":"","suffix":"","role":1,"stream":"x","images":5})", "ok"},
          {R"(["m","a","b",null,null,null])", "data: invalid length 6, expected struct CompleteRequest with 13 elements"},
          {R"(["m","a"])", "data: invalid length 2, expected struct CompleteRequest with 13 elements"},
          {R"({"model":"m","prefix":"","suffix":"","max_tokens":4294967296})",
           "data: max_tokens: invalid value: integer `4294967296`, expected u32"},
      },
      false);

  // The four required fields alone equal the array with six trailing nulls, so the six later
  // fields all take their defaults when absent.
  EXPECT_EQ(decoded<wire_types::DiagnosticsFixRequest>(R"({"model":"m","diagnostic":"d","file":"f","code":"c"})"),
            decoded<wire_types::DiagnosticsFixRequest>(R"(["m","d","f","c",null,null,null,null,null,null])"));
  // Nine elements fall short: the DiagnosticsFixRequest array form needs all ten. A nested
  // ChatMessage given as a one-element array is refused with the path messages[0].
  check_table<wire_types::DiagnosticsFixRequest>(
      {
          {R"({"model":"m"})", "data: missing field `diagnostic`"},
          {R"({"model":"m","diagnostic":"d","file":"f"})", "data: missing field `code`"},
          {R"(["m","d","f","c",null,null,null,null,null])",
           "data: invalid length 9, expected struct DiagnosticsFixRequest with 10 elements"},
          {R"({"model":"m","diagnostic":"d","file":"f","code":"c","messages":[["user"]]})",
           "data: messages[0]: invalid length 1, expected struct ChatMessage with 2 elements"},
      },
      false);
  // ChatMessage requires role in the object form, and its array form holds exactly two elements,
  // so a third is trailing.
  check_table<wire_types::ChatMessage>({{"{}", "data: missing field `role`"}, {R"(["r","c",1])", "syntax: trailing characters"}},
                                       false);
}

// ---- engine endpoint, model and embedding bodies -----------------------------------------------------------

TEST(WireRecords, EngineModelAndEmbeddingBodies) {
  // allow_private defaults to false when the key is absent; in the array form it is the second
  // element.
  EXPECT_EQ(decoded<wire_types::SetOllamaUrlRequest>(R"({"url":"x"})"), (wire_types::SetOllamaUrlRequest{"x", false}));
  EXPECT_EQ(decoded<wire_types::SetOllamaUrlRequest>(R"(["x",true])"), (wire_types::SetOllamaUrlRequest{"x", true}));
  // A defaulted boolean refuses null and the string "true"; an empty url is accepted, since
  // decoding checks only the type.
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
  // The embedding URL request has the same two fields: a one-element array leaves allow_private
  // false.
  EXPECT_EQ(decoded<wire_types::SetEmbedOllamaUrlRequest>(R"(["x"])"), (wire_types::SetEmbedOllamaUrlRequest{"x", false}));
  // The array may stop after the url, but an explicit null second element is refused as not being
  // a boolean.
  check_table<wire_types::SetEmbedOllamaUrlRequest>(
      {
          {"[]", "data: invalid length 0, expected struct SetEmbedOllamaUrlRequest with 2 elements"},
          {R"(["x",null])", "data: [1]: invalid type: null, expected a boolean"},
          {R"({"url":""})", "ok"},
          {R"({"url":null})", "data: url: invalid type: null, expected a string"},
      },
      false);

  // PullRequest holds one field, the model name, so its array form is a one-element list.
  EXPECT_EQ(decoded<wire_types::PullRequest>(R"(["m"])"), wire_types::PullRequest{"m"});
  // The key is model only: name is an unknown key, so model is reported missing. A second element
  // is trailing.
  check_table<wire_types::PullRequest>(
      {
          {R"({"name":"m"})", "data: missing field `model`"},
          {R"({"model":"m","model":"n"})", "data: duplicate field `model`"},
          {"[]", "data: invalid length 0, expected struct PullRequest with 1 element"},
          {R"(["m","n"])", "syntax: trailing characters"},
      },
      false);
  // The model-deletion request takes the same single model field in either form, and a bare number
  // is refused by type.
  EXPECT_EQ(decoded<routes::ollama::DeleteRequest>(R"({"model":"m"})"), routes::ollama::DeleteRequest{"m"});
  check_table<routes::ollama::DeleteRequest>(
      {
          {"[]", "data: invalid length 0, expected struct DeleteRequest with 1 element"},
          {R"(["m"])", "ok"},
          {"5", "data: invalid type: integer `5`, expected struct DeleteRequest"},
      },
      false);
  // Both fields are required in either form, and a one-element array stops before text.
  EXPECT_EQ(decoded<wire_types::TokenizeRequest>(R"(["m","t"])"), (wire_types::TokenizeRequest{"m", "t"}));
  check_table<wire_types::TokenizeRequest>(
      {
          {R"({"model":"m"})", "data: missing field `text`"},
          {R"({"text":"t"})", "data: missing field `model`"},
          {R"(["m"])", "data: invalid length 1, expected struct TokenizeRequest with 2 elements"},
      },
      false);

  // Only text is required: model, keep_alive and purpose take their defaults when the one-element
  // array ends.
  EXPECT_EQ(decoded<wire_types::EmbedRequest>(R"(["a"])"), (wire_types::EmbedRequest{"a", {}, {}, {}}));
  // purpose is kept as given, spaces and case included, so " INDEX " is not trimmed; keep_alive 0
  // is held as a JSON value.
  EXPECT_EQ(decoded<wire_types::EmbedRequest>(R"({"text":"a","purpose":" INDEX ","keep_alive":0,"model":"e"})"),
            (wire_types::EmbedRequest{"a", "e", JsonValue(0), " INDEX "}));
  // texts is not an alternative for text, purpose must be a string, and the array holds at most
  // four elements.
  check_table<wire_types::EmbedRequest>(
      {
          {R"({"text":""})", "ok"},
          {R"({"texts":["a"]})", "data: missing field `text`"},
          {R"({"text":"a","purpose":5})", "data: purpose: invalid type: integer `5`, expected a string"},
          {"[]", "data: invalid length 0, expected struct EmbedRequest with 4 elements"},
          {R"(["a",null,null,null,null])", "syntax: trailing characters"},
      },
      false);
  // The batch array order is texts, model, keep_alive, purpose; the null third element leaves
  // keep_alive at its default.
  EXPECT_EQ(decoded<wire_types::EmbedBatchRequest>(R"([["a","b"],"e",null,"index"])"),
            (wire_types::EmbedBatchRequest{{"a", "b"}, "e", {}, "index"}));
  // An empty texts list passes; the list itself and each element refuse null, the element refusal
  // naming its index, texts[1].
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

// ---- runtime bodies -----------------------------------------------------------------------------------

TEST(WireRecords, RuntimeBodies) {
  // Only model is required: the seven other fields default whether the keys are absent or the
  // array stops after the model.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"({"model":"m"})"), (wire_types::AdmitRequest{"m", {}, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"(["m"])"), (wire_types::AdmitRequest{"m", {}, {}, {}, {}, {}, {}, {}}));
  // The array order is model, role, execution preference, num_ctx, maximum proven context,
  // options, hardware_aware and plan_id; the object gives the keys reversed to show key order does
  // not matter.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"(["m","chat","CPU_ONLY",4096,8192,{"a":1},false,"p"])"),
            decoded<wire_types::AdmitRequest>(
                R"({"plan_id":"p","hardware_aware":false,"options":{"a":1},"maximum_proven_context_tokens":8192,)"
                R"("num_ctx":4096,"execution_preference":"CPU_ONLY","role":"chat","model":"m"})"));
  // An options object that repeats a key keeps the last value.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"({"model":"m","options":{"k":1,"k":2}})").options,
            JsonValue::object({{"k", 2}}));
  // options takes any JSON value, a string included, and a null num_ctx is read as absent, so the
  // body decodes.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"({"model":"m","options":"x","num_ctx":null})").options, JsonValue("x"));
  // num_ctx is u32: -1 and 4294967296 are refused by value, and 4096.0 by type even though it is
  // whole. Keys are case-sensitive, so "Model" is an unknown key and is skipped. A ninth array
  // element is trailing.
  check_table<wire_types::AdmitRequest>(
      {
          {"{}", "data: missing field `model`"},
          {"[]", "data: invalid length 0, expected struct AdmitRequest with 8 elements"},
          {R"(["m",null,null,null,null,null,null,null,null])", "syntax: trailing characters"},
          {R"({"model":"m","num_ctx":-1})", "data: num_ctx: invalid value: integer `-1`, expected u32"},
          {R"({"model":"m","num_ctx":4294967296})", "data: num_ctx: invalid value: integer `4294967296`, expected u32"},
          {R"({"model":"m","num_ctx":4096.0})", "data: num_ctx: invalid type: floating point `4096.0`, expected u32"},
          {R"({"model":"m","role":null,"role":"chat"})", "data: duplicate field `role`"},
          {R"({"model":"m","Model":5})", "ok"},
          {R"({"model":"m","hardware_aware":"true"})",
           "data: hardware_aware: invalid type: string \"true\", expected a boolean"},
      },
      false);

  // Every PlanRequest field is defaulted, so an empty object and an empty array both give the
  // default record.
  EXPECT_EQ(decoded<wire_types::PlanRequest>("{}"), wire_types::PlanRequest{});
  EXPECT_EQ(decoded<wire_types::PlanRequest>("[]"), wire_types::PlanRequest{});
  // The six array positions are taken in order; the null third element leaves that field at its
  // default.
  EXPECT_EQ(decoded<wire_types::PlanRequest>(R"(["m","ghost",null,2048,false,true])"),
            (wire_types::PlanRequest{"m", "ghost", {}, 2048, false, true}));
  // A seventh element is trailing, so the array holds six fields at most; strict takes only a
  // boolean.
  check_table<wire_types::PlanRequest>(
      {
          {R"([null,null,null,null,null,null,null])", "syntax: trailing characters"},
          {R"({"strict":"false"})", "data: strict: invalid type: string \"false\", expected a boolean"},
          {"null", "data: invalid type: null, expected struct PlanRequest"},
      },
      false);

  // Entries in one desired list may mix object and array forms; ["b",0] sets the entry's second
  // field, a JSON value, to 0.
  auto residents = decoded<wire_types::ResidentsRequest>(R"({"desired":[{"model":"a"},["b",0]],"unload_others":true})");
  ASSERT_EQ(residents.desired.size(), 2u);
  EXPECT_EQ(residents.desired[0], (wire_types::ResidentDesired{"a", {}, {}, {}, {}}));
  EXPECT_EQ(residents.desired[1], (wire_types::ResidentDesired{"b", JsonValue(0), {}, {}, {}}));
  EXPECT_EQ(residents.unload_others, true);
  // desired defaults to an empty list when absent.
  EXPECT_TRUE(decoded<wire_types::ResidentsRequest>("{}").desired.empty());
  // Array forms nest: the request array holds the desired list, the execution preference and
  // unload_others, and each entry array holds its five fields in order.
  EXPECT_EQ(decoded<wire_types::ResidentsRequest>(R"([[["a","30s",4096,"chat","p"]],"GPU_ONLY",false])"),
            (wire_types::ResidentsRequest{{{"a", JsonValue("30s"), 4096, "chat", "p"}}, "GPU_ONLY", false}));
  // An empty array passes because every request field is defaulted. Refusals inside an entry carry
  // the entry index in the path; an over-long entry is a syntax error with the path desired[0],
  // and num_ctx 1.5 is refused by type.
  check_table<wire_types::ResidentsRequest>(
      {
          {"[]", "ok"},
          {R"({"desired":null})", "data: desired: invalid type: null, expected a sequence"},
          {R"({"desired":[{"model":"a"},{}]})", "data: desired[1]: missing field `model`"},
          {R"({"desired":[[]]})", "data: desired[0]: invalid length 0, expected struct ResidentDesired with 5 elements"},
          {R"({"desired":[["a",null,null,null,null,null]]})", "syntax: desired[0]: trailing characters"},
          {R"({"desired":[{"model":"a","num_ctx":1.5}]})",
           "data: desired[0].num_ctx: invalid type: floating point `1.5`, expected u32"},
      },
      false);

  // The payload is the decoded string: escapes are resolved before the signature is checked over it.
  EXPECT_EQ(decoded<wire_types::RemoteHandshakeRequest>(R"({"payload":"{\"a\":\"\u00e9\"}","signature":"ab"})").payload,
            "{\"a\":\"\xC3\xA9\"}");
  // An empty signature passes decoding; payload must be a string, and an object there is refused
  // as a map.
  EXPECT_EQ(decoded<wire_types::RemoteHandshakeRequest>(R"(["{}",""])"), (wire_types::RemoteHandshakeRequest{"{}", ""}));
  check_table<wire_types::RemoteHandshakeRequest>(
      {
          {"{}", "data: missing field `payload`"},
          {R"({"payload":"{}"})", "data: missing field `signature`"},
          {R"({"payload":{},"signature":""})", "data: payload: invalid type: map, expected a string"},
          {R"(["p"])", "data: invalid length 1, expected struct RemoteHandshakeRequest with 2 elements"},
      },
      false);
}

// ---- policy qualification ----------------------------------------------------------------------------------

// A valid qualification; a part given (not empty) replaces the hardware, runtime, artifacts or result.
std::string qualification(std::string hw = {}, std::string rt = {}, std::string arts = {}, std::string res = {}) {
  // Each empty part is replaced by a valid default, so a caller passes only the part under test;
  // through this helper a part can never be an empty string.
  if (hw.empty()) hw = R"({"device_kind":"gpu","memory_kind":"dedicated","os":"windows"})";
  if (rt.empty()) rt = R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":4096})";
  if (arts.empty()) arts = R"([{"model_ref":"qwen2.5-coder:1.5b"}])";
  if (res.empty()) res = R"({"gate":"stable_qualified","hard_reloads":0,"evictions":0,"restores_ok":1,"restores_total":1})";
  // The parts are spliced in as raw JSON text, so a caller can put null, an array form or a
  // malformed value in any of the four places.
  return R"({"schema_version":1,"policy_id":"experimental-4gb-fixed-ctx-exclusive-agent","policy_version":"2e.1",)"
         R"("qualified_at":"2024-06-01T00:00:00Z","hardware":)" +
         hw + R"(,"runtime":)" + rt + R"(,"artifacts":)" + arts + R"(,"result":)" + res + "}";
}

// QualifyBody holds run and persist, both optional; persist is a whole stored qualification, so
// its refusals carry the persist path.
TEST(WireRecords, QualifyBody) {
  // Absent, null and a two-null array all give the default body.
  EXPECT_EQ(decoded<wire_types::QualifyBody>("{}"), wire_types::QualifyBody{});
  EXPECT_EQ(decoded<wire_types::QualifyBody>(R"({"persist":null})"), wire_types::QualifyBody{});
  EXPECT_EQ(decoded<wire_types::QualifyBody>("[null,null]"), wire_types::QualifyBody{});
  // persist comes from the helper's default parts, whose memory kind is "dedicated", so it decodes
  // to GpuMemoryKind::Dedicated.
  auto body = decoded<wire_types::QualifyBody>(R"({"run":false,"persist":)" + qualification() + "}");
  ASSERT_TRUE(body.persist.has_value());
  EXPECT_EQ(body.run, false);
  EXPECT_EQ(body.persist->hardware.memory_kind, wire_types::GpuMemoryKind::Dedicated);
  // The array form gives run, then persist.
  EXPECT_EQ(decoded<wire_types::QualifyBody>("[true," + qualification() + "]"), (wire_types::QualifyBody{true, body.persist}));
  // A one-element array is refused since both elements are needed in the array form. An empty
  // persist object is refused at its first required key, schema_version. run takes only a boolean.
  check_table<wire_types::QualifyBody>(
      {
          {"[true]", "data: invalid length 1, expected struct QualifyBody with 2 elements"},
          {"[true,null,1]", "syntax: trailing characters"},
          {R"({"persist":{}})", "data: persist: missing field `schema_version`"},
          {R"({"run":"yes"})", "data: run: invalid type: string \"yes\", expected a boolean"},
          // The variant text read is the last path segment.
          {R"({"persist":)" + qualification(R"({"device_kind":"gpu","memory_kind":"Shared","os":"w"})") + "}",
           "data: persist.hardware.memory_kind.Shared: unknown variant `Shared`, expected one of `dedicated`, `shared`, `unknown`"},
      },
      false);
  // A memory kind that is neither a string nor an object is a syntax error (400 in a request).
  EXPECT_EQ(rejection<wire_types::QualifyBody>(
                R"({"persist":{"schema_version":1,"hardware":{"memory_kind":1}}})"),
            "400 Failed to parse the request body as JSON: persist.hardware.memory_kind: expected value at line 1 column 58");
  // A data error gives 422 with the field path. The column, 31, is the 1 of -1: { is 1, "persist"
  // runs to 10, : is 11, { is 12, "schema_version" runs to 28, : is 29 and - is 30. The syntax
  // case above maps to 400 and points at column 58, its 1.
  EXPECT_EQ(rejection<wire_types::QualifyBody>(R"({"persist":{"schema_version":-1}})"),
            "422 Failed to deserialize the JSON body into the target type: persist.schema_version: invalid value: "
            "integer `-1`, expected u32 at line 1 column 31");
}

// Worked lengths for the hardware array: ["gpu"] stops at index 1; ["gpu",null] reports 3 because
// the defaulted vram count at index 2 is passed over and memory_kind at index 3 is needed; five
// elements report 6 because ram_mb at index 5 is passed over and os at index 6 is needed.
TEST(WireRecords, PolicyQualification) {
  using Q = wire_types::StoredPolicyQualification;
  // Arrays in the qualification may be empty but not null, and each nested part refuses null under
  // its own type name. The all-array row shows each nested record also reads its array form.
  // Variants match exactly, so a trailing space is refused, and the object form with a null value
  // is accepted. An unknown key with a nested value is skipped before a repeated os is found. The
  // result refuses a repeated gate even with the same value.
  check_table<Q>(
      {
          {qualification(), "ok"},
          {qualification({}, {}, "[]"), "ok"},
          {qualification({}, {}, "null"), "data: artifacts: invalid type: null, expected a sequence"},
          {qualification("null"), "data: hardware: invalid type: null, expected struct QualifiedHardwareSignature"},
          {qualification({}, "null"), "data: runtime: invalid type: null, expected struct QualifiedRuntimeSignature"},
          {qualification({}, {}, {}, "null"), "data: result: invalid type: null, expected struct StoredQualificationResult"},
          {R"({"schema_version":2,"policy_id":"x","policy_version":"y","qualified_at":"z","hardware":["g",null,null,"unknown",null,null,"o"],)"
           R"("runtime":[null,null,null,"v","p",false,0],"artifacts":[],"result":["rejected",null,null,null,0,0,0,0]})",
           "ok"},
          // Hardware: the defaulted megabyte counts move the reported position past them.
          {qualification(R"(["gpu"])"), "data: hardware: invalid length 1, expected struct QualifiedHardwareSignature with 7 elements"},
          {qualification(R"(["gpu",null])"), "data: hardware: invalid length 3, expected struct QualifiedHardwareSignature with 7 elements"},
          {qualification(R"(["gpu",null,1,"shared",null])"),
           "data: hardware: invalid length 6, expected struct QualifiedHardwareSignature with 7 elements"},
          {qualification(R"(["gpu",null,1,"shared",null,2,"linux",3])"), "syntax: hardware: trailing characters"},
          {qualification(R"({"device_kind":"gpu","memory_kind":{"shared":null},"os":"w"})"), "ok"},
          {qualification(R"({"device_kind":"gpu","memory_kind":"dedicated ","os":"w"})"),
           "data: hardware.memory_kind.dedicated : unknown variant `dedicated `, expected one of `dedicated`, `shared`, `unknown`"},
          {qualification(R"({"device_kind":"gpu","memory_kind":null,"os":"w"})"), "syntax: hardware.memory_kind: expected value"},
          {qualification(R"({"device_kind":"gpu","os":"w"})"), "data: hardware: missing field `memory_kind`"},
          {qualification(R"({"memory_kind":"shared","gpu_name":"g"})"), "data: hardware: missing field `device_kind`"},
          {qualification(R"({"device_kind":"gpu","memory_kind":"shared"})"), "data: hardware: missing field `os`"},
          {qualification(R"({"device_kind":"gpu","memory_kind":"shared","os":"w","x":{"y":[1]},"os":"v"})"),
           "data: hardware: duplicate field `os`"},
          // Runtime.
          {qualification({}, R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":null,"num_ctx":4096})"),
           "data: runtime.local_backend: invalid type: null, expected a boolean"},
          {qualification({}, R"({"ollama_major":null,"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":1})"),
           "ok"},
          {qualification({}, R"({"ollama_major":-1,"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":1})"),
           "data: runtime.ollama_major: invalid value: integer `-1`, expected u32"},
          {qualification({}, R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":4096.0})"),
           "data: runtime.num_ctx: invalid type: floating point `4096.0`, expected u32"},
          {qualification({}, R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":"4096"})"),
           "data: runtime.num_ctx: invalid type: string \"4096\", expected u32"},
          {qualification({}, R"([null,null,null,"v","p",true])"),
           "data: runtime: invalid length 6, expected struct QualifiedRuntimeSignature with 7 elements"},
          // Artifacts.
          {qualification({}, {}, R"([["m"]])"),
           "data: artifacts[0]: invalid length 1, expected struct QualifiedArtifactSignature with 5 elements"},
          {qualification({}, {}, R"([["m",null,null,18446744073709551615,null]])"), "ok"},
          {qualification({}, {}, R"([{"model_ref":"m"},{"model_ref":"n","size_bytes":-1}])"),
           "data: artifacts[1].size_bytes: invalid value: integer `-1`, expected u64"},
          {qualification({}, {}, R"([{"digest":"d"}])"), "data: artifacts[0]: missing field `model_ref`"},
          // Result.
          {qualification({}, {}, {}, R"({"gate":"stable_qualified","hard_reloads":1.5,"evictions":0,"restores_ok":1,"restores_total":1})"),
           "data: result.hard_reloads: invalid type: floating point `1.5`, expected u32"},
          {qualification({}, {}, {}, R"({"gate":"a","gate":"a","hard_reloads":0,"evictions":0,"restores_ok":1,"restores_total":1})"),
           "data: result: duplicate field `gate`"},
          {qualification({}, {}, {}, R"({"gate":"g","fim_ttfc_p95_ms":"512","hard_reloads":0,"evictions":0,"restores_ok":0,"restores_total":0})"),
           "data: result.fim_ttfc_p95_ms: invalid type: string \"512\", expected f64"},
          {qualification({}, {}, {}, R"(["g",null,null,null,0,0,0])"),
           "data: result: invalid length 7, expected struct StoredQualificationResult with 8 elements"},
          {qualification({}, {}, {}, R"({"gate":"g","hard_reloads":0,"evictions":0,"restores_ok":0})"),
           "data: result: missing field `restores_total`"},
      },
      false);
  // An integer is accepted for a float field, so 512 reads as 512.0. The helper's default parts
  // give schema_version 1, and the object leaves out source_run_id and checksum, so both stay
  // empty.
  auto q = decoded<Q>(qualification({}, {}, {},
                                    R"({"gate":"g","fim_ttfc_p95_ms":512,"hard_reloads":0,"evictions":0,"restores_ok":0,"restores_total":0})"));
  EXPECT_EQ(q.result.fim_ttfc_p95_ms, 512.0);
  EXPECT_EQ(q.schema_version, 1u);
  EXPECT_FALSE(q.source_run_id.has_value());
  EXPECT_FALSE(q.checksum.has_value());

  // The array form: nine elements leave out the checksum; eight fail at the required position 8.
  const std::string nine = R"([1,"p","v","t",["g",null,null,"shared",null,null,"o"],[null,null,null,"c","v",true,1],[],)"
                           R"(["rejected",null,null,null,0,0,0,0],"run")";
  // The nine-element array ends at source_run_id; the checksum may be left off the end.
  auto from_array = decoded<Q>(nine + "]");
  EXPECT_EQ(from_array.source_run_id, "run");
  EXPECT_FALSE(from_array.checksum.has_value());
  // A tenth element fills the checksum.
  EXPECT_EQ(decoded<Q>(nine + R"(,"0123456789abcdef"])").checksum, "0123456789abcdef");
  // nine.substr(0, nine.rfind(',')) drops the last element, "run", leaving eight elements. An
  // eleventh element is trailing, and an empty object is refused at schema_version.
  check_table<Q>(
      {
          {nine.substr(0, nine.rfind(',')) + "]", "data: invalid length 8, expected struct StoredPolicyQualification with 10 elements"},
          {nine + R"(,null,1])", "syntax: trailing characters"},
          {"{}", "data: missing field `schema_version`"},
      },
      false);
}

// The two megabyte counts are read leniently: any JSON value is accepted and either becomes a
// count or leaves the field empty.
TEST(WireRecords, LenientMegabyteCounts) {
  struct MbCase {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // Numbers are truncated toward zero (4096.9 gives 4096, 4.5e3 gives 4500), negatives clamp to 0
  // and values beyond u64 clamp to its maximum. Strings must be plain decimal digits with an
  // optional leading '+', leading zeros allowed; a '-', spaces, a comma, a unit, a point or an
  // exponent leave the count empty, as does a digit string beyond u64, unlike a number. An escaped
  // digit is resolved first, giving 4. Any other JSON type gives no count.
  const std::vector<MbCase> cases = {
      {"4096", 4096}, {"\"4096\"", 4096}, {"\"+4096\"", 4096}, {"\"00006144\"", 6144}, {"4096.9", 4096},
      {"6144.9", 6144}, {"-5", 0}, {"-1", 0}, {"-5.5", 0}, {"-0", 0}, {"-1e30", 0}, {"4.5e3", 4500},
      {"1e30", kU64Max}, {"18446744073709551615", kU64Max}, {"18446744073709551616", kU64Max},
      {"-9223372036854775809", 0}, {"\"18446744073709551615\"", kU64Max},
      {"\"4,096\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\" 4096\"", std::nullopt}, {"\"4096 \"", std::nullopt},
      {"\"4096MB\"", std::nullopt}, {"\"6 GB\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt},
      {"\"4096.0\"", std::nullopt}, {"\"4e3\"", std::nullopt}, {"\"18446744073709551616\"", std::nullopt},
      {"\"\\u0034\"", 4}, {"null", std::nullopt}, {"true", std::nullopt}, {"false", std::nullopt},
      {"[1]", std::nullopt}, {"{\"a\":1}", std::nullopt},
  };
  // Each case fills both fields, so one decoding checks vram_total_mb and ram_mb together.
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case text, since all cases run in one loop.
    SCOPED_TRACE(c.value);
    auto hw = decoded<wire_types::QualifiedHardwareSignature>(
        R"({"device_kind":"gpu","memory_kind":"shared","os":"linux","vram_total_mb":)" + c.value + R"(,"ram_mb":)" +
        c.value + "}");
    EXPECT_EQ(hw.vram_total_mb, c.expected);
    EXPECT_EQ(hw.ram_mb, c.expected);
  }
  // Without the keys the count stays empty, the same as for a value that cannot be read as a
  // count.
  EXPECT_FALSE(decoded<wire_types::QualifiedHardwareSignature>(R"({"device_kind":"g","memory_kind":"shared","os":"l"})")
                   .vram_total_mb.has_value());
  // Only malformed JSON fails.
  check_table<wire_types::QualifiedHardwareSignature>(
      {
          {R"({"device_kind":"g","vram_total_mb":tru})", "syntax: vram_total_mb: expected ident"},
          {R"({"device_kind":"g","ram_mb":[1,})", "syntax: ram_mb[1]: expected value"},
          {R"({"device_kind":"g","ram_mb":1,"ram_mb":2})", "data: duplicate field `ram_mb`"},
          // The number grammar's own limit: beyond the 64-bit float range the text does not read.
          {R"({"device_kind":"g","ram_mb":1e400})", "syntax: ram_mb: number out of range"},
      },
      false);
  // The value is read whole as any JSON value, so its containers count against the depth budget: with
  // the record itself, 127 nested containers are read, one more is refused.
  auto nested = [](std::size_t depth) {
    // The nested arrays form the count's value: depth opening brackets, then as many closing ones.
    return R"({"device_kind":"g","memory_kind":"shared","os":"l","vram_total_mb":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // 126 arrays plus the record's own object make 127 containers, which are still read; an array is
  // not a count, so the field stays empty.
  EXPECT_FALSE(decoded<wire_types::QualifiedHardwareSignature>(nested(126)).vram_total_mb.has_value());
  // The refusal path follows the arrays down by index, one [0] for each of the 126 arrays that
  // enclose the 127th.
  std::string inner_path = "vram_total_mb";
  for (int i = 0; i < 126; ++i) inner_path += "[0]";
  // 127 arrays plus the record make 128 containers, one past the budget, refused as a syntax error
  // at the innermost array.
  EXPECT_EQ(wire_test::outcome<wire_types::QualifiedHardwareSignature>(nested(127), false),
            "syntax: " + inner_path + ": recursion limit exceeded");
  // Written back as a plain integer.
  auto hw = decoded<wire_types::QualifiedHardwareSignature>(
      R"({"device_kind":"gpu","memory_kind":"shared","os":"linux","vram_total_mb":"6144"})");
  // The string "6144" was read as a number and is written back as a plain integer; the absent
  // optional fields come out as null, in declaration order.
  EXPECT_EQ(wire_types::to_compact(hw).value(),
            R"({"device_kind":"gpu","gpu_name":null,"vram_total_mb":6144,"memory_kind":"shared","backend":null,"ram_mb":null,"os":"linux"})");
}

// A full stored qualification is written with to_pretty and to_compact and read back with
// read_policy_qualification, which reads a whole stored text.
TEST(WireRecords, StoredQualificationText) {
  wire_types::StoredPolicyQualification q;
  q.schema_version = 1;
  q.policy_id = "experimental-4gb-fixed-ctx-exclusive-agent";
  q.policy_version = "2e.1";
  q.qualified_at = "2024-06-01T00:00:00Z";
  // The GPU name holds quotes to exercise escaping, and ram_mb holds the u64 maximum.
  q.hardware = {"gpu", "RTX \"3050\"", 4096, wire_types::GpuMemoryKind::Dedicated, std::nullopt, kU64Max, "windows"};
  // num_ctx is set to 4294967295, the u32 maximum, to check the top of the range is written
  // unchanged.
  q.runtime = {"0.5.7", 0, 5, "0.1.0", "2e.1", true, 4294967295u};
  // restores_total likewise carries the u32 maximum, and restore_p95_ms is left empty so it is
  // written as null.
  q.result = {"stable_qualified", 120.0, 0.1, std::nullopt, 0, 1, 2, 4294967295u};
  q.source_run_id = std::nullopt;
  q.checksum = "0123456789abcdef";
  // The file's form: pretty, declaration order, nulls kept, the empty list on its key's line, no
  // line feed at the end.
  const std::string pretty = R"({
  "schema_version": 1,
  "policy_id": "experimental-4gb-fixed-ctx-exclusive-agent",
  "policy_version": "2e.1",
  "qualified_at": "2024-06-01T00:00:00Z",
  "hardware": {
    "device_kind": "gpu",
    "gpu_name": "RTX \"3050\"",
    "vram_total_mb": 4096,
    "memory_kind": "dedicated",
    "backend": null,
    "ram_mb": 18446744073709551615,
    "os": "windows"
  },
  "runtime": {
    "ollama_version": "0.5.7",
    "ollama_major": 0,
    "ollama_minor": 5,
    "corvanti_version": "0.1.0",
    "policy_version": "2e.1",
    "local_backend": true,
    "num_ctx": 4294967295
  },
  "artifacts": [],
  "result": {
    "gate": "stable_qualified",
    "fim_ttfc_p95_ms": 120.0,
    "fim_post_agent_p95_ms": 0.1,
    "restore_p95_ms": null,
    "hard_reloads": 0,
    "evictions": 1,
    "restores_ok": 2,
    "restores_total": 4294967295
  },
  "source_run_id": null,
  "checksum": "0123456789abcdef"
})";
  // The pretty text must match byte for byte: two-space indent, and 120.0 keeps its decimal point
  // even though it is whole.
  EXPECT_EQ(wire_types::to_pretty(q).value(), pretty);
  // Reading the pretty text back must give the same record.
  EXPECT_EQ(wire_types::read_policy_qualification(pretty).value(), q);

  // The first artifact carries non-ASCII bytes and the u64 maximum; the second leaves its optional
  // fields empty and its size 0.
  q.artifacts = {{"qwen2.5-coder:1.5b", "sha256:\xC3\xA9", "Q4_K_M", kU64Max, "qwen2"}, {"m", {}, {}, 0, {}}};
  q.hardware.memory_kind = wire_types::GpuMemoryKind::Unknown;
  // The largest finite double must be written and read back exactly.
  q.result.restore_p95_ms = 1.7976931348623157e308;
  // Both the pretty and the compact text must read back, each followed by trailing space, CR, LF
  // and tab, which are accepted as whitespace.
  for (auto text : {wire_types::to_pretty(q).value(), wire_types::to_compact(q).value()}) {
    EXPECT_EQ(wire_types::read_policy_qualification(text + " \r\n\t").value(), q) << text;
  }
  // A float that is not finite is written null and reads back as absent.
  q.result.fim_ttfc_p95_ms = std::numeric_limits<double>::infinity();
  // to_pretty still succeeds with an infinite value in the record.
  auto back = wire_types::read_policy_qualification(wire_types::to_pretty(q).value());
  ASSERT_TRUE(back);
  // So the round trip above holds only for finite floats.
  EXPECT_FALSE(back->result.fim_ttfc_p95_ms.has_value());

  // The lambda turns a read into "ok" or the whole error text with its position.
  auto text = [](const std::string& doc) { return document_outcome(wire_types::read_policy_qualification(doc)); };
  // Trailing line feeds and spaces are whitespace, so the text still reads.
  EXPECT_EQ(text(qualification() + "\n\n "), "ok");
  // A second value follows one space; the column, size+2, is the 1-based position of its opening
  // brace.
  EXPECT_EQ(text(qualification() + " {}"), "trailing characters at line 1 column " + std::to_string(qualification().size() + 2));
  // null is refused by type; the column, 4, is the last character of "null".
  EXPECT_EQ(text("null"), "invalid type: null, expected struct StoredPolicyQualification at line 1 column 4");
  // An empty text ends before any value, and the position reported is column 0.
  EXPECT_EQ(text(""), "EOF while parsing a value at line 1 column 0");
  // No path in a stored text's error.
  auto bad = wire_types::read_policy_qualification(qualification(R"({"device_kind":"gpu","memory_kind":"x","os":"w"})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().path.empty());
  // The same value decoded through the table helper gets a path ending in the variant text; the
  // stored-text reader keeps only the message.
  EXPECT_EQ(bad.error().message, "unknown variant `x`, expected one of `dedicated`, `shared`, `unknown`");
}

// ---- retrieval bodies -------------------------------------------------------------------------------

// The same case for several record types.
template <class... T>
void check_each(const wire_test::Case& c) {
  (check_table<T>({c}, false), ...);
}

// The eleven required identity keys only, in the camelCase spelling the identity uses; tests reuse
// it wherever a valid identity must appear.
const char* const kIdentityObject =
    R"({"provider":"ollama","family":"nomic-bert","model":"nomic-embed-text","tag":"latest","dimension":768,)"
    R"("chunkingStrategy":"lines","chunkSize":160,"overlap":8,"schemaVersion":"1","pipelineVersion":"2e.1","identityKey":"ik"})";

// IndexStartRequest has 17 fields, most with a camelCase alternative key that fills the same field
// as its snake_case primary.
TEST(WireRecords, RetrievalBodies) {
  using S = wire_types::IndexStartRequest;
  // Only workspace_id is set, and every other field keeps its default; the camelCase key, the
  // snake_case key and a four-element array each give this record.
  S minimal_start;
  minimal_start.workspace_id = "w";
  EXPECT_EQ(decoded<S>(R"({"workspaceId":"w"})"), minimal_start);
  EXPECT_EQ(decoded<S>(R"({"workspace_id":"w"})"), minimal_start);
  // Four elements suffice, while the shorter arrays refused below report lengths 2 and 3.
  EXPECT_EQ(decoded<S>(R"(["w",null,null,null])"), minimal_start);
  // full sets all 17 fields in declaration order; maxFileSize gets the u64 maximum to check it is
  // not narrowed.
  S full{"w", std::vector<std::string>{"/r"}, std::vector<std::string>{}, "1", std::vector<std::string>{"id"}, "e", "full",
         std::vector<std::string>{"a.rs"}, 160, 8, decoded<wire_types::EmbedIdentityIn>(kIdentityObject), kU64Max, 1,
         2, 3, 4, 5};
  // Every camelCase key fills the same field as its snake_case form, so this object equals full.
  EXPECT_EQ(decoded<S>(std::string(R"({"workspaceId":"w","roots":["/r"],"excludes":[],"policyVersion":"1","rootIds":["id"],)"
                                   R"("embedModel":"e","mode":"full","changedPaths":["a.rs"],"chunkLines":160,"chunkOverlap":8,)"
                                   R"("embeddingIdentity":)") +
                       kIdentityObject +
                       R"(,"maxFileSize":18446744073709551615,"maxChunkBytes":1,"maxChunkChars":2,"overlapChars":3,)"
                       R"("maxChunksPerFile":4,"maxConcurrency":5})"),
            full);
  // The array form in the same order gives the same record; the nested identity stays in object
  // form inside the array.
  EXPECT_EQ(decoded<S>(std::string(R"(["w",["/r"],[],"1",["id"],"e","full",["a.rs"],160,8,)") + kIdentityObject +
                       R"(,18446744073709551615,1,2,3,4,5])"),
            full);
  // A null identity under its alternative key leaves the optional field empty.
  EXPECT_FALSE(decoded<S>(R"({"workspace_id":"w","embeddingIdentity":null})").identity.has_value());
  // A field given under both keys is refused, the message naming the snake_case primary whichever
  // came first. ["w"] reports 2 and ["w",null] 2, ["w",null,null] 3, while 18 elements are
  // trailing. 18446744073709551616, one past u64, is read as the float 1.8446744073709552e+19 and
  // so refused by type. Type refusals name the key as written, chunkLines or chunk_lines.
  check_table<S>(
      {
          {R"({"workspaceId":"a","workspace_id":"a"})", "data: duplicate field `workspace_id`"},
          {R"({"workspace_id":"w","maxConcurrency":1,"max_concurrency":1})", "data: duplicate field `max_concurrency`"},
          {R"({"workspace_id":"w","identity":null,"embeddingIdentity":null})", "data: duplicate field `identity`"},
          {R"({"workspace_id":"w","policy_version":null,"policyVersion":"1"})", "data: duplicate field `policy_version`"},
          {R"(["w"])", "data: invalid length 2, expected struct IndexStartRequest with 17 elements"},
          {R"(["w",null])", "data: invalid length 2, expected struct IndexStartRequest with 17 elements"},
          {R"(["w",null,null])", "data: invalid length 3, expected struct IndexStartRequest with 17 elements"},
          {R"(["w",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
           "syntax: trailing characters"},
          {"{}", "data: missing field `workspace_id`"},
          {R"({"workspace_id":"w","chunk_lines":-1})", "data: chunk_lines: invalid value: integer `-1`, expected usize"},
          {R"({"workspace_id":"w","chunkLines":1.5})", "data: chunkLines: invalid type: floating point `1.5`, expected usize"},
          {R"({"workspace_id":"w","max_file_size":-1})", "data: max_file_size: invalid value: integer `-1`, expected u64"},
          {R"({"workspace_id":"w","maxConcurrency":18446744073709551616})",
           "data: maxConcurrency: invalid type: floating point `1.8446744073709552e+19`, expected usize"},
          {R"({"workspace_id":"w","identity":{}})", "data: identity: missing field `provider`"},
          {R"({"workspace_id":"w","embeddingIdentity":{}})", "data: embeddingIdentity: missing field `provider`"},
          {R"({"workspace_id":"w","identity":{"dimension":"768"}})",
           "data: identity.dimension: invalid type: string \"768\", expected i64"},
          {R"({"workspace_id":"w","embeddingIdentity":[]})",
           "data: embeddingIdentity: invalid length 0, expected struct EmbedIdentityIn with 18 elements"},
          {R"({"workspace_id":"w","excludes":null,"roots":[1]})", "data: roots[0]: invalid type: integer `1`, expected a string"},
          {R"({"workspace_id":"w","mode":5})", "data: mode: invalid type: integer `5`, expected a string"},
      },
      false);
  // Each of the other alternative keys fills the field of its primary key, which messages name; the
  // field's kind shows in the refusal of a boolean.
  struct OtherKey {
    // The primary snake_case key of a field.
    const char* key;
    // The alternative camelCase key that fills the same field.
    const char* other;
    // The expected-type text the decoder prints for the field, which shows its kind.
    const char* kind;
  };
  // Thirteen pairs; workspaceId is covered by the table above.
  const OtherKey other_keys[] = {
      {"policy_version", "policyVersion", "a string"},     {"root_ids", "rootIds", "a sequence"},
      {"embed_model", "embedModel", "a string"},           {"changed_paths", "changedPaths", "a sequence"},
      {"chunk_lines", "chunkLines", "usize"},              {"chunk_overlap", "chunkOverlap", "usize"},
      {"identity", "embeddingIdentity", "struct EmbedIdentityIn"},
      {"max_file_size", "maxFileSize", "u64"},             {"max_chunk_bytes", "maxChunkBytes", "usize"},
      {"max_chunk_chars", "maxChunkChars", "usize"},       {"overlap_chars", "overlapChars", "usize"},
      {"max_chunks_per_file", "maxChunksPerFile", "usize"}, {"max_concurrency", "maxConcurrency", "usize"}};
  // Four rows per pair: the two keys in both orders, each refused as a duplicate of the primary,
  // then a boolean under each key, whose refusal path is the key as written and whose expected
  // text gives the field's kind.
  for (const auto& [key, other, kind] : other_keys) {
    // head opens an object with workspace_id and ends on an open quote, so the key text is
    // appended directly after it.
    const std::string k(key), o(other), head = R"({"workspace_id":"w",")";
    check_table<S>({{head + o + R"(":null,")" + k + R"(":null})", "data: duplicate field `" + k + "`"},
                    {head + k + R"(":null,")" + o + R"(":null})", "data: duplicate field `" + k + "`"},
                    {head + k + R"(":true})", "data: " + k + ": invalid type: boolean `true`, expected " + kind},
                    {head + o + R"(":true})", "data: " + o + ": invalid type: boolean `true`, expected " + kind}},
                   false);
  }

  using C = wire_types::IndexCancelRequest;
  // runId and workspaceId are alternatives for run_id and workspace_id, so both spellings give one
  // record.
  EXPECT_EQ(decoded<C>(R"({"runId":"r","workspaceId":"w"})"), decoded<C>(R"({"run_id":"r","workspace_id":"w"})"));
  // run_id is optional, so a one-element array leaves it empty.
  EXPECT_EQ(decoded<C>(R"(["w"])"), (C{"w", {}}));
  EXPECT_EQ(decoded<C>(R"(["w","r"])"), (C{"w", "r"}));
  // An empty array reports length 0, since workspace_id comes first; run_id given under both
  // spellings is refused under its primary name.
  check_table<C>(
      {
          {"[]", "data: invalid length 0, expected struct IndexCancelRequest with 2 elements"},
          {R"({"workspace_id":"w","runId":"a","run_id":"b"})", "data: duplicate field `run_id`"},
          {R"({"run_id":"r"})", "data: missing field `workspace_id`"},
      },
      false);

  using Q = wire_types::SearchRequest;
  // The array order is workspace_id, query, limit, root_ids, embed_model; the last three default
  // when left off.
  EXPECT_EQ(decoded<Q>(R"(["w","q"])"), (Q{"w", "q", {}, {}, {}}));
  EXPECT_EQ(decoded<Q>(R"(["w","q",10,["r"],"e"])"),
            decoded<Q>(R"({"embed_model":"e","root_ids":["r"],"limit":10,"query":"q","workspace_id":"w"})"));
  // workspaceId and rootIds are not alternative keys here, so the first body lacks workspace_id
  // and a wrong-typed rootIds is skipped. limit is u32, and 0 is accepted. Unknown keys holding
  // nested objects and arrays are skipped whole.
  check_table<Q>(
      {
          {R"({"workspaceId":"w","query":"q"})", "data: missing field `workspace_id`"},
          {R"(["w"])", "data: invalid length 1, expected struct SearchRequest with 5 elements"},
          {R"({"workspace_id":"w","query":"q","limit":-1})", "data: limit: invalid value: integer `-1`, expected u32"},
          {R"({"workspace_id":"w","query":"q","limit":4294967296})",
           "data: limit: invalid value: integer `4294967296`, expected u32"},
          {R"({"workspace_id":"w","query":"q","limit":10.0})", "data: limit: invalid type: floating point `10.0`, expected u32"},
          {R"({"workspace_id":"w","query":"q","limit":0})", "ok"},
          {R"({"workspace_id":"w","x":{"a":[1,{"b":null}],"c":"d"},"query":"q","y":[[[]]]})", "ok"},
          {R"({"workspace_id":"w","query":"q","rootIds":5})", "ok"},
      },
      false);

  using K = wire_types::ChunksRequest;
  // limit is optional and stays empty when the two-element array ends before it.
  EXPECT_EQ(decoded<K>(R"(["w","p"])"), (K{"w", "p", {}}));
  EXPECT_EQ(decoded<K>(R"({"workspace_id":"w","path":"p","limit":3})"), (K{"w", "p", 3}));
  // Bodies that are a string or a number are refused by type; path is required after workspace_id.
  check_table<K>(
      {
          {R"("x")", "data: invalid type: string \"x\", expected struct ChunksRequest"},
          {"5", "data: invalid type: integer `5`, expected struct ChunksRequest"},
          {R"(["w"])", "data: invalid length 1, expected struct ChunksRequest with 3 elements"},
          {R"({"workspace_id":"w"})", "data: missing field `path`"},
      },
      false);

  using R = wire_types::RenameRequest;
  // The last two fields, the relative path and the root, are optional and stay empty when a
  // three-element array ends.
  EXPECT_EQ(decoded<R>(R"(["w","a","b"])"), (R{"w", "a", "b", {}, {}}));
  EXPECT_EQ(decoded<R>(R"(["w","a","b","rel","root"])"), (R{"w", "a", "b", "rel", "root"}));
  // oldPath is unknown here, so its integer value is skipped.
  check_table<R>(
      {
          {R"({"workspace_id":"w"})", "data: missing field `old_path`"},
          {R"({"workspace_id":"w","old_path":"a","relative_path":"r"})", "data: missing field `new_path`"},
          {R"(["w","a"])", "data: invalid length 2, expected struct RenameRequest with 5 elements"},
          {R"({"workspace_id":"w","old_path":"a","new_path":"b","oldPath":1})", "ok"},
      },
      false);

  using D = routes::rag::DeleteRequest;
  // paths may be an empty list; in the array form it is the second element.
  EXPECT_EQ(decoded<D>(R"({"workspace_id":"w","paths":[]})"), (D{"w", {}}));
  EXPECT_EQ(decoded<D>(R"(["w",["a","b"]])"), (D{"w", {"a", "b"}}));
  // paths may not be null, and workspace_id is required even when paths is given.
  check_table<D>(
      {
          {R"({"workspace_id":"w","paths":null})", "data: paths: invalid type: null, expected a sequence"},
          {R"(["w"])", "data: invalid length 1, expected struct DeleteRequest with 2 elements"},
          {R"({"paths":[]})", "data: missing field `workspace_id`"},
      },
      false);

  // All six retrieval requests need workspace_id, so an empty object gives one refusal for every
  // type.
  check_each<S, C, Q, K, R, D>({"{}", "data: missing field `workspace_id`"});
}

// ---- embedding identity --------------------------------------------------------------------------------

TEST(WireRecords, EmbeddingIdentity) {
  using I = wire_types::EmbedIdentityIn;
  // A full identity whose only unset optional fields are quantization and instruction, both
  // nullopt.
  const I nomic{"ollama", "nomic-bert", "nomic-embed-text", "latest", "sha256:abc", std::nullopt, 768, "l2",
                std::nullopt, "search_query: ", "search_document: ", "mean", "lines", 160, 8, "1", "2e.1", "ik"};
  // The stored text: compact, the 18 keys in declaration order, null for what is not given.
  const std::string nomic_text =
      R"({"provider":"ollama","family":"nomic-bert","model":"nomic-embed-text","tag":"latest","digestOrRevision":"sha256:abc",)"
      R"("quantization":null,"dimension":768,"normalization":"l2","instruction":null,"queryPrefix":"search_query: ",)"
      R"("documentPrefix":"search_document: ","pooling":"mean","chunkingStrategy":"lines","chunkSize":160,"overlap":8,)"
      R"("schemaVersion":"1","pipelineVersion":"2e.1","identityKey":"ik"})";
  // Written compactly, the record must equal the stored text byte for byte.
  EXPECT_EQ(wire_types::to_compact(nomic).value(), nomic_text);
  EXPECT_EQ(wire_types::read_embed_identity(nomic_text).value(), nomic);

  // The record stresses escaping and limits: quotes and backslashes, control bytes, DEL,
  // multi-byte UTF-8, an empty instruction that must stay distinct from null, spaces around the
  // key, and the i64 extremes.
  const I extreme{"a\"b\\c", "", "m\x01", "t\x1f\t\n\r\b\f/\x7f", "\xC3\xA9\xF0\x9D\x84\x9E", std::nullopt, kI64Min,
                  std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, "lines", kI64Max, -1, "1", "2", "  key  "};
  const std::string extreme_text =
      R"({"provider":"a\"b\\c","family":"","model":"m\u0001","tag":"t\u001f\t\n\r\b\f/)"
      "\x7f"
      R"(","digestOrRevision":")"
      "\xC3\xA9\xF0\x9D\x84\x9E"
      R"(","quantization":null,"dimension":-9223372036854775808,"normalization":null,"instruction":"",)"
      R"("queryPrefix":null,"documentPrefix":null,"pooling":null,"chunkingStrategy":"lines",)"
      R"("chunkSize":9223372036854775807,"overlap":-1,"schemaVersion":"1","pipelineVersion":"2","identityKey":"  key  "})";
  EXPECT_EQ(wire_types::to_compact(extreme).value(), extreme_text);
  // Reading the compact text back must give the same record.
  EXPECT_EQ(wire_types::read_embed_identity(extreme_text).value(), extreme);
  // The pretty text must read back to the same record too.
  EXPECT_EQ(wire_types::read_embed_identity(wire_types::to_pretty(extreme).value()).value(), extreme);

  // The required keys alone, the same with explicit nulls, and the array form all give one record.
  const I minimal{"ollama", "nomic-bert", "nomic-embed-text", "latest", {}, {}, 768, {}, {}, {}, {}, {}, "lines", 160, 8,
                  "1", "2e.1", "ik"};
  // From the eleven required keys alone, every optional field stays nullopt.
  EXPECT_EQ(decoded<I>(kIdentityObject), minimal);
  EXPECT_EQ(decoded<I>(R"({"provider":"ollama","family":"nomic-bert","model":"nomic-embed-text","tag":"latest",)"
                       R"("digestOrRevision":null,"quantization":null,"dimension":768,"normalization":null,"instruction":null,)"
                       R"("queryPrefix":null,"documentPrefix":null,"pooling":null,"chunkingStrategy":"lines","chunkSize":160,)"
                       R"("overlap":8,"schemaVersion":"1","pipelineVersion":"2e.1","identityKey":"ik"})"),
            minimal);
  // The array form carries all eighteen fields in declaration order.
  EXPECT_EQ(decoded<I>(R"(["ollama","nomic-bert","nomic-embed-text","latest","sha256:abc",null,768,"l2",null,)"
                       R"("search_query: ","search_document: ","mean","lines",160,8,"1","2e.1","ik"])"),
            nomic);

  // A full 18-element array left without its closing bracket, so rows can close it, append to it
  // or cut its last element.
  const std::string eighteen = R"(["p","f","m","t",null,null,1,null,null,null,null,null,"s",1,0,"1","2","k")";
  // Keys are camelCase and case-sensitive: chunk_size does not fill chunkSize and "Provider" is
  // skipped. 9223372036854775808 is refused by value, while 18446744073709551616 already reads as
  // a float. Stopping after index 4 reports length 6, passing over quantization at 5; stopping
  // after index 6 reports 12, passing over the defaulted fields at 7 through 11.
  check_table<I>(
      {
          {"{}", "data: missing field `provider`"},
          {R"({"provider":"p","family":"f","model":"m","tag":"t","dimension":1,"chunkingStrategy":"s","chunk_size":1,)"
           R"("overlap":0,"schemaVersion":"1","pipelineVersion":"2","identityKey":"k"})",
           "data: missing field `chunkSize`"},
          {R"({"provider":"p","Provider":"q","family":"f"})", "data: missing field `model`"},
          {R"({"model":"m","model":"m"})", "data: duplicate field `model`"},
          {R"({"digestOrRevision":null,"digestOrRevision":"d"})", "data: duplicate field `digestOrRevision`"},
          {R"({"provider":null})", "data: provider: invalid type: null, expected a string"},
          {R"({"dimension":"768"})", "data: dimension: invalid type: string \"768\", expected i64"},
          {R"({"dimension":768.0})", "data: dimension: invalid type: floating point `768.0`, expected i64"},
          {R"({"dimension":9223372036854775808})",
           "data: dimension: invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"chunkSize":18446744073709551616})",
           "data: chunkSize: invalid type: floating point `1.8446744073709552e+19`, expected i64"},
          {R"({"queryPrefix":null,"x":{"a":[1,2]},"provider":"p"})", "data: missing field `family`"},
          {eighteen + "]", "ok"},
          {R"(["p","f","m","t",null,null,0,null,null,null,null,null,"s",-1,-1,"","",""])", "ok"},
          {eighteen.substr(0, eighteen.rfind(',')) + "]", "data: invalid length 17, expected struct EmbedIdentityIn with 18 elements"},
          {R"(["p","f","m","t",null])", "data: invalid length 6, expected struct EmbedIdentityIn with 18 elements"},
          {R"(["p","f","m","t",null,null,1])", "data: invalid length 12, expected struct EmbedIdentityIn with 18 elements"},
          {R"(["p","f","m"])", "data: invalid length 3, expected struct EmbedIdentityIn with 18 elements"},
          {"[]", "data: invalid length 0, expected struct EmbedIdentityIn with 18 elements"},
          {eighteen + R"(,"x"])", "syntax: trailing characters"},
          {"true", "data: invalid type: boolean `true`, expected struct EmbedIdentityIn"},
      },
      false);

  // The lambda gives "ok" or the whole error text with its position.
  auto text = [](std::string_view doc) { return document_outcome(wire_types::read_embed_identity(doc)); };
  // A trailing space and line feed are JSON whitespace and are accepted.
  EXPECT_EQ(text(nomic_text + " \n"), "ok");
  // The x sits right after the text, at column size+1.
  EXPECT_EQ(text(nomic_text + "x"), "trailing characters at line 1 column " + std::to_string(nomic_text.size() + 1));
  // Form feed, vertical tab and a two-byte non-ASCII character are not JSON whitespace: each is
  // refused at column size+2, just past the space before it.
  for (const char* other : {"\f", "\v", "\xC2\xA0"}) {
    EXPECT_EQ(text(nomic_text + " " + other), "trailing characters at line 1 column " + std::to_string(nomic_text.size() + 2));
  }
  // A trailing NUL byte is refused as well, at column size+1.
  EXPECT_EQ(text(nomic_text + std::string(1, '\0')),
            "trailing characters at line 1 column " + std::to_string(nomic_text.size() + 1));
  // null is refused by type at column 4, the last character of "null".
  EXPECT_EQ(text("null"), "invalid type: null, expected struct EmbedIdentityIn at line 1 column 4");
  EXPECT_EQ(text(""), "EOF while parsing a value at line 1 column 0");
  // The column, 16, is the closing quote of "1": { is 1, "dimension" runs from 2 to 12, : is 13
  // and "1" runs from 14 to 16.
  EXPECT_EQ(text(R"({"dimension":"1"})"), "invalid type: string \"1\", expected i64 at line 1 column 16");
  // An empty object lacks provider, and the column is 2, its closing brace.
  EXPECT_EQ(text("{}"), "missing field `provider` at line 1 column 2");
}

// ---- index progress snapshot ------------------------------------------------------------------------

TEST(WireRecords, IndexProgressSnapshot) {
  using P = wire_types::IndexProgressSnapshot;
  using wire_types::IndexJobState;
  using wire_types::IndexPhase;
  // The text a new job stores.
  const P fresh{"w", "r", IndexJobState::Queued, 0, IndexPhase::Queued, 0, 0, 0, 0, 0, {}, {}, {}};
  // The Queued state is written as "discovering", so the written state names differ from the
  // enumerator names; the three absent texts are written as null.
  const std::string fresh_text =
      R"({"workspace_id":"w","run_id":"r","state":"discovering","sequence":0,"phase":"queued","processed_files":0,)"
      R"("total_files":0,"changed_files":0,"skipped_files":0,"chunks":0,"current_path":null,"pause_reason":null,"error_code":null})";
  // The compact text of a new job must match exactly.
  EXPECT_EQ(wire_types::to_compact(fresh).value(), fresh_text);
  // Reading that text back must give the same record.
  EXPECT_EQ(wire_types::read_index_snapshot(fresh_text).value(), fresh);

  // This record uses u64 maxima, a quote and a line feed in the ids, and a non-ASCII path to test
  // escaping and range.
  const P ended{"ws \"1\"", "run\n1", IndexJobState::Failed, kU64Max, IndexPhase::Terminal, kU64Max, kU64Max, 1, 2, kU64Max,
                "src/\xC3\xA9.rs", std::nullopt, "backend_restarted"};
  const std::string ended_text =
      R"({"workspace_id":"ws \"1\"","run_id":"run\n1","state":"error","sequence":18446744073709551615,"phase":"terminal",)"
      R"("processed_files":18446744073709551615,"total_files":18446744073709551615,"changed_files":1,"skipped_files":2,)"
      R"("chunks":18446744073709551615,"current_path":"src/)"
      "\xC3\xA9"
      R"(.rs","pause_reason":null,"error_code":"backend_restarted"})";
  EXPECT_EQ(wire_types::to_compact(ended).value(), ended_text);
  EXPECT_EQ(wire_types::read_index_snapshot(ended_text).value(), ended);

  // Every state and phase goes out and comes back under its own name.
  const std::pair<IndexJobState, const char*> states[] = {
      {IndexJobState::Queued, "discovering"}, {IndexJobState::Running, "indexing"}, {IndexJobState::Embedding, "embedding"},
      {IndexJobState::Writing, "writing"},    {IndexJobState::Paused, "paused"},    {IndexJobState::Cancelling, "cancelling"},
      {IndexJobState::Cancelled, "cancelled"}, {IndexJobState::Completed, "ready"}, {IndexJobState::Failed, "error"}};
  // Each phase is written as its enumerator name in lower case, unlike the states.
  const std::pair<IndexPhase, const char*> phases[] = {
      {IndexPhase::Queued, "queued"},         {IndexPhase::Discovery, "discovery"},   {IndexPhase::Indexing, "indexing"},
      {IndexPhase::Embedding, "embedding"},   {IndexPhase::Persisting, "persisting"}, {IndexPhase::Finalizing, "finalizing"},
      {IndexPhase::Terminal, "terminal"}};
  // Each state is set on a copy of fresh along with a pause_reason, so an optional text is carried
  // as well; the text must contain the state's written name and read back equal.
  for (auto [state, name] : states) {
    P p = fresh;
    p.state = state;
    p.pause_reason = "interactive";
    auto text = wire_types::to_compact(p).value();
    EXPECT_NE(text.find(std::string("\"state\":\"") + name + "\""), std::string::npos) << text;
    EXPECT_EQ(wire_types::read_index_snapshot(text).value(), p);
  }
  // Each phase likewise must appear under its name and read back equal.
  for (auto [phase, name] : phases) {
    P p = fresh;
    p.phase = phase;
    auto text = wire_types::to_compact(p).value();
    EXPECT_NE(text.find(std::string("\"phase\":\"") + name + "\""), std::string::npos) << text;
    EXPECT_EQ(wire_types::read_index_snapshot(text).value(), p);
  }

  // A text rewritten at start-up: other key order, kept unknown keys.
  auto rewritten = wire_types::read_index_snapshot(
      R"({"error_code":"backend_restarted","pause_reason":null,"phase":"terminal","state":"error","sequence":8,"extra":{"a":1},)"
      R"("workspace_id":"w","run_id":"r","chunks":3,"skipped_files":0,"changed_files":1,"total_files":4,"processed_files":2,)"
      R"("current_path":"a.rs"})");
  // The reader takes the keys in any order and accepts the unknown "extra" object.
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  // The record compares equal field by field; pause_reason stays empty from its null.
  EXPECT_EQ(*rewritten, (P{"w", "r", IndexJobState::Failed, 8, IndexPhase::Terminal, 2, 4, 1, 0, 3, "a.rs", {}, "backend_restarted"}));

  // The list of state names printed in every state refusal, in declaration order.
  const std::string all_states = "one of `discovering`, `indexing`, `embedding`, `writing`, `paused`, `cancelling`, `cancelled`, `ready`, `error`";
  const std::string head = R"({"workspace_id":"w","run_id":"r",)";
  const std::string tail = R"(,"processed_files":0,"total_files":0,"changed_files":0,"skipped_files":0,"chunks":0})";
  // Builds a full snapshot text around raw JSON for state, sequence and phase, so one value can
  // change at a time while the rest stays valid.
  auto with = [&](const std::string& state, const std::string& sequence, const std::string& phase) {
    return head + R"("state":)" + state + R"(,"sequence":)" + sequence + R"(,"phase":)" + phase + tail;
  };
  // Only the message is returned, without position, since these rows test the reason for the
  // refusal.
  auto text = [](std::string_view doc) {
    auto r = wire_types::read_index_snapshot(doc);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(text(with(R"("indexing")", "1", R"("embedding")")), "ok");
  // A unit variant may also be given as an object whose value is null.
  EXPECT_EQ(text(with(R"({"ready":null})", "1", R"("terminal")")), "ok");
  // sequence takes the whole u64 range.
  EXPECT_EQ(text(with(R"("ready")", "18446744073709551615", R"({"queued":null})")), "ok");
  // Enumerator spellings and other cases are refused; only the written names are read, so
  // Completed must be "ready". "queued" is a phase name, not a state.
  for (const char* bad : {"failed", "completed", "running", "Ready", "queued", "READY"}) {
    EXPECT_EQ(text(with(std::string("\"") + bad + "\"", "1", R"("queued")")),
              std::string("unknown variant `") + bad + "`, expected " + all_states);
  }
  // "ready" is a state name and is refused as a phase.
  EXPECT_EQ(text(with(R"("ready")", "1", R"("ready")")),
            "unknown variant `ready`, expected one of `queued`, `discovery`, `indexing`, `embedding`, `persisting`, "
            "`finalizing`, `terminal`");
  // A state given as a number or as null is refused as "expected value", not as a type error.
  EXPECT_EQ(text(with("7", "1", R"("queued")")), "expected value");
  EXPECT_EQ(text(with("null", "1", R"("queued")")), "expected value");
  // In the object form the variant's value must be null (a unit), so 1 is refused.
  EXPECT_EQ(text(with(R"({"ready":1})", "1", R"("queued")")), "invalid type: integer `1`, expected unit");
  // sequence is u64: -1 is refused by value, and 1.0 and "1" by type.
  EXPECT_EQ(text(with(R"("ready")", "-1", R"("queued")")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(text(with(R"("ready")", "1.0", R"("queued")")), "invalid type: floating point `1.0`, expected u64");
  // 18446744073709551616 is one past u64, so it is read as a float and refused by type.
  EXPECT_EQ(text(with(R"("ready")", "18446744073709551616", R"("queued")")),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(text(with(R"("ready")", R"("1")", R"("queued")")), "invalid type: string \"1\", expected u64");
  EXPECT_EQ(text("{}"), "missing field `workspace_id`");
  // chunks is required even when every other count is present.
  EXPECT_EQ(text(R"({"workspace_id":"w","run_id":"r","state":"ready","sequence":1,"phase":"queued","processed_files":0,)"
                 R"("total_files":0,"changed_files":0,"skipped_files":0})"),
            "missing field `chunks`");
  EXPECT_EQ(text(R"({"workspace_id":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(text(R"({"workspace_id":"w","workspace_id":"w"})"), "duplicate field `workspace_id`");
  // Keys are snake_case only, so workspaceId is unknown and workspace_id is missing.
  EXPECT_EQ(text(R"({"workspaceId":"w","runId":"r"})"), "missing field `workspace_id`");
  EXPECT_EQ(text(R"({"current_path":1})"), "invalid type: integer `1`, expected a string");
  // Errors from inside the stored text carry no path (not even the variant text read).
  for (const std::string& doc : {with(R"("failed")", "1", R"("queued")"), with(R"("ready")", "-1", R"("queued")")}) {
    // Neither the unknown variant nor the sequence refusal carries a path, and to_string must
    // begin with the message.
    auto r = wire_types::read_index_snapshot(doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().path.empty());
    EXPECT_EQ(r.error().to_string().rfind(r.error().message, 0), 0u) << r.error().to_string();
  }

  // The array form needs all thirteen elements, the optional texts included.
  const std::string twelve = R"(["w","r","ready",1,"terminal",0,0,0,0,0,null,null)";
  // twelve stops before error_code, the thirteenth element; a null completes it.
  EXPECT_EQ(text(twelve + ",null]"), "ok");
  EXPECT_EQ(wire_types::read_index_snapshot(twelve + R"(,"done"])")->error_code, "done");
  // The twelve-element array is refused, so the array has no default at its end.
  EXPECT_EQ(text(twelve + "]"), "invalid length 12, expected struct IndexProgressSnapshot with 13 elements");
  EXPECT_EQ(text(R"(["w","r"])"), "invalid length 2, expected struct IndexProgressSnapshot with 13 elements");
  // A fourteenth element is trailing.
  EXPECT_EQ(text(twelve + ",null,null]"), "trailing characters");

  auto whole = [](std::string_view doc) { return document_outcome(wire_types::read_index_snapshot(doc)); };
  // CR LF after the text is whitespace, so it reads.
  EXPECT_EQ(whole(fresh_text + "\r\n"), "ok");
  // The second document starts at column size+2, just after the one space.
  EXPECT_EQ(whole(fresh_text + " " + fresh_text), "trailing characters at line 1 column " + std::to_string(fresh_text.size() + 2));
  EXPECT_EQ(whole(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(whole("null"), "invalid type: null, expected struct IndexProgressSnapshot at line 1 column 4");
}

// ---- history and conversation bodies ------------------------------------------------------------------

TEST(WireRecords, HistoryAndConversationBodies) {
  using H = wire_types::HistoryRequest;
  EXPECT_EQ(decoded<H>(R"({"project":"p","role":"user","content":"c"})"), (H{"p", "user", "c", {}}));
  EXPECT_EQ(decoded<H>(R"({"project":"p","role":"user","content":"c","conv_id":null})"), (H{"p", "user", "c", {}}));
  EXPECT_EQ(decoded<H>(R"(["p","user","c",null])"), (H{"p", "user", "c", {}}));
  EXPECT_EQ(decoded<H>(R"(["p","user","c","k"])"), (H{"p", "user", "c", "k"}));
  EXPECT_EQ(decoded<wire_types::CreateConvRequest>(R"({"project":"p"})"), (wire_types::CreateConvRequest{"p", {}}));
  EXPECT_EQ(decoded<wire_types::CreateConvRequest>(R"(["p","t"])"), (wire_types::CreateConvRequest{"p", "t"}));
  EXPECT_EQ(decoded<wire_types::ConvQuery>(R"(["p"])"), wire_types::ConvQuery{"p"});
  EXPECT_EQ(decoded<wire_types::DeleteConvRequest>(R"(["p","c"])"), (wire_types::DeleteConvRequest{"p", "c"}));
  EXPECT_EQ(decoded<wire_types::SetActiveConvRequest>(R"({"conv_id":"c","project":"p"})"),
            (wire_types::SetActiveConvRequest{"p", "c"}));
  EXPECT_EQ(decoded<wire_types::RenameConvRequest>(R"(["p","c",""])"), (wire_types::RenameConvRequest{"p", "c", ""}));
  EXPECT_EQ(decoded<wire_types::AutoArchiveRequest>(R"(["p",0])"), (wire_types::AutoArchiveRequest{"p", 0}));
  EXPECT_EQ(decoded<wire_types::AutoDeleteRequest>(R"({"project":"p","days":4294967295})"),
            (wire_types::AutoDeleteRequest{"p", 4294967295u}));

  check_table<H>(
      {
          {R"(["p","r","c"])", "data: invalid length 3, expected struct HistoryRequest with 4 elements"},
          {R"({"project":"p","content":"c"})", "data: missing field `role`"},
          {R"({"project":"p","role":"r","content":"c","conv_id":null,"conv_id":"k"})", "data: duplicate field `conv_id`"},
          {R"({"project":"","role":"","content":""})", "ok"},
          {R"(["p","r","c",null,null])", "syntax: trailing characters"},
      },
      false);
  check_table<wire_types::CreateConvRequest>(
      {{R"(["p"])", "data: invalid length 1, expected struct CreateConvRequest with 2 elements"}}, false);
  check_table<wire_types::ConvQuery>(
      {
          {"[]", "data: invalid length 0, expected struct ConvQuery with 1 element"},
          {R"("p")", "data: invalid type: string \"p\", expected struct ConvQuery"},
          {"7", "data: invalid type: integer `7`, expected struct ConvQuery"},
          {"false", "data: invalid type: boolean `false`, expected struct ConvQuery"},
          {"null", "data: invalid type: null, expected struct ConvQuery"},
      },
      false);
  check_table<wire_types::DeleteConvRequest>(
      {
          {R"({"project":"p","convId":"c"})", "data: missing field `conv_id`"},
          {R"(["p"])", "data: invalid length 1, expected struct DeleteConvRequest with 2 elements"},
      },
      false);
  check_table<wire_types::SetActiveConvRequest>(
      {{R"(["p"])", "data: invalid length 1, expected struct SetActiveConvRequest with 2 elements"}}, false);
  check_table<wire_types::RenameConvRequest>(
      {
          {R"({"project":"p","conv_id":"c"})", "data: missing field `title`"},
          {R"(["p","c"])", "data: invalid length 2, expected struct RenameConvRequest with 3 elements"},
          {R"({"project":"p","conv_id":"c","title":null})", "data: title: invalid type: null, expected a string"},
      },
      false);
  check_table<wire_types::AutoArchiveRequest>(
      {
          {R"({"project":"p","days":-1})", "data: days: invalid value: integer `-1`, expected u32"},
          {R"({"project":"p","days":4294967296})", "data: days: invalid value: integer `4294967296`, expected u32"},
          {R"({"project":"p","days":"30"})", "data: days: invalid type: string \"30\", expected u32"},
          {R"({"project":"p","days":30.5})", "data: days: invalid type: floating point `30.5`, expected u32"},
          {R"(["p"])", "data: invalid length 1, expected struct AutoArchiveRequest with 2 elements"},
      },
      false);
  check_table<wire_types::AutoDeleteRequest>(
      {
          {R"({"project":"p"})", "data: missing field `days`"},
          {R"(["p"])", "data: invalid length 1, expected struct AutoDeleteRequest with 2 elements"},
      },
      false);

  using namespace wire_types;
  check_each<HistoryRequest, ConvQuery, CreateConvRequest, DeleteConvRequest, SetActiveConvRequest, RenameConvRequest,
             AutoArchiveRequest, AutoDeleteRequest>({"{}", "data: missing field `project`"});
  check_each<HistoryRequest, ConvQuery, CreateConvRequest, DeleteConvRequest, SetActiveConvRequest, RenameConvRequest,
             AutoArchiveRequest, AutoDeleteRequest>({R"({"project":"p","project":"p"})", "data: duplicate field `project`"});
}

// ---- workspace, memory, code-graph and git bodies ---------------------------------------------------------

TEST(WireRecords, WorkspaceMemoryGraphAndGitBodies) {
  using namespace wire_types;
  EXPECT_EQ(decoded<BackupBody>("{}"), BackupBody{});
  EXPECT_EQ(decoded<BackupBody>("[]"), BackupBody{});
  EXPECT_EQ(decoded<BackupBody>(R"(["w"])"), BackupBody{"w"});
  EXPECT_EQ(decoded<ResetBody>("[]"), ResetBody{});
  EXPECT_EQ(decoded<ResetBody>(R"({"scope":"global"})"), (ResetBody{{}, "global"}));
  EXPECT_EQ(decoded<WorkspaceBody>(R"(["ws"])"), WorkspaceBody{"ws"});
  check_each<WorkspaceBody, InvalidateRequest>({"{}", "data: missing field `workspace_id`"});
  check_table<WorkspaceBody>(
      {
          {"[]", "data: invalid length 0, expected struct WorkspaceBody with 1 element"},
          {R"(["w","x"])", "syntax: trailing characters"},
          {R"({"workspaceId":"w"})", "data: missing field `workspace_id`"},
      },
      false);
  check_table<BackupBody>({{R"(["w",null])", "syntax: trailing characters"}}, false);
  check_table<ResetBody>({{R"({"workspace_id":5})", "data: workspace_id: invalid type: integer `5`, expected a string"}},
                         false);

  EXPECT_EQ(decoded<MemoryCandidate>(R"(["fact","k","v"])"), (MemoryCandidate{"fact", "k", "v", {}}));
  EXPECT_EQ(decoded<MemoryCandidate>(R"({"kind":"fact","key":"k","value":"v","conversationId":"c"})"),
            (MemoryCandidate{"fact", "k", "v", "c"}));
  check_table<MemoryCandidate>(
      {
          {R"(["fact","k"])", "data: invalid length 2, expected struct MemoryCandidate with 4 elements"},
          {R"({"kind":"fact","key":"k","value":"v","conversation_id":5})", "ok"},
          {R"({"kind":"fact","value":"v"})", "data: missing field `key`"},
      },
      false);
  const MemoryItem item{"i", "fact", "k", "v", -1, kI64Max, kI64Min, std::nullopt};
  EXPECT_EQ(decoded<MemoryItem>(R"(["i","fact","k","v",-1,9223372036854775807,-9223372036854775808])"), item);
  EXPECT_EQ(decoded<MemoryItem>(R"({"useCount":-9223372036854775808,"lastUsedAt":9223372036854775807,"createdAt":-1,)"
                                R"("value":"v","key":"k","kind":"fact","id":"i","conversationId":null})"),
            item);
  check_table<MemoryItem>(
      {
          {R"(["i","fact","k","v",1,2])", "data: invalid length 6, expected struct MemoryItem with 8 elements"},
          {R"({"id":"i","kind":"f","key":"k","value":"v","created_at":1,"lastUsedAt":2,"useCount":3})",
           "data: missing field `createdAt`"},
          {R"({"id":"i","kind":"f","key":"k","value":"v","createdAt":1,"lastUsedAt":2})", "data: missing field `useCount`"},
          {R"({"useCount":2.0})", "data: useCount: invalid type: floating point `2.0`, expected i64"},
          {R"({"createdAt":"1"})", "data: createdAt: invalid type: string \"1\", expected i64"},
      },
      false);
  // Stored and answered: declaration order written directly, byte order once converted; a missing
  // conversation is null.
  EXPECT_EQ(to_compact(item).value(),
            R"({"id":"i","kind":"fact","key":"k","value":"v","createdAt":-1,"lastUsedAt":9223372036854775807,)"
            R"("useCount":-9223372036854775808,"conversationId":null})");
  EXPECT_EQ(to_compact(to_json_value(item).value()).value(),
            R"({"conversationId":null,"createdAt":-1,"id":"i","key":"k","kind":"fact","lastUsedAt":9223372036854775807,)"
            R"("useCount":-9223372036854775808,"value":"v"})");
  MemoryItem with_conv = item;
  with_conv.conversation_id = "c\"1";
  with_conv.value = "line\nnext \xC3\xA9";
  EXPECT_EQ(decode_document<MemoryItem>(to_compact(with_conv).value()).value(), with_conv);

  EXPECT_EQ(decoded<UpsertBody>(R"({"items":[]})"), UpsertBody{});
  EXPECT_EQ(decoded<ImportBody>(R"({"items":[]})"), ImportBody{});
  EXPECT_EQ(decoded<UpsertBody>(R"([null,"s",[["fact","k","v",null]]])"), (UpsertBody{{}, "s", {{"fact", "k", "v", {}}}}));
  EXPECT_EQ(decoded<ImportBody>(R"({"workspace_id":"w","items":[["i","fact","k","v",-1,9223372036854775807,-9223372036854775808]]})"),
            (ImportBody{"w", {}, {item}}));
  check_each<UpsertBody, ImportBody>({R"({"items":null})", "data: items: invalid type: null, expected a sequence"});
  check_each<UpsertBody, ImportBody>({R"({"workspace_id":"w"})", "data: missing field `items`"});
  check_table<UpsertBody>({{"[]", "data: invalid length 2, expected struct UpsertBody with 3 elements"},
                           {R"({"items":[{"kind":"fact"}]})", "data: items[0]: missing field `key`"}},
                          false);
  check_table<ImportBody>({{"[]", "data: invalid length 2, expected struct ImportBody with 3 elements"},
                           {R"({"items":[{"useCount":2.0}]})", "data: items[0].useCount: invalid type: floating point `2.0`, expected i64"}},
                          false);

  EXPECT_EQ(decoded<CpgNodeDto>(R"({"id":"n","node_type":"fn","name":"f","file_path":"a","start_line":1,"end_line":2})"),
            (CpgNodeDto{"n", "fn", "f", "a", 1, 2, std::nullopt}));
  check_table<CpgNodeDto>(
      {
          {R"({"id":"n","node_type":"fn","name":"f","file_path":"a","start_line":1})", "data: missing field `end_line`"},
          {R"(["n","fn","f","a",1])", "data: invalid length 5, expected struct CpgNodeDto with 7 elements"},
          {R"(["n","fn","f","a",1,2])", "ok"},
      },
      false);
  check_table<CpgEdgeDto>({{R"(["a","b"])", "data: invalid length 2, expected struct CpgEdgeDto with 3 elements"}}, false);
  check_table<CpgGraphDto>({{R"([[],[],"p",0,0])", "data: invalid length 5, expected struct CpgGraphDto with 6 elements"},
                            {R"([[],[],"p",0,0,0])", "ok"}},
                           false);
  check_table<PersistBody>({{R"(["w"])", "data: invalid length 1, expected struct PersistBody with 2 elements"},
                            {R"({"workspace_id":"w","graph":null})", "data: graph: invalid type: null, expected struct CpgGraphDto"}},
                           false);
  EXPECT_EQ(to_compact(CpgNodeDto{"n", "fn", "f", "a", kI64Min, kI64Max, std::nullopt}).value(),
            R"({"id":"n","node_type":"fn","name":"f","file_path":"a","start_line":-9223372036854775808,)"
            R"("end_line":9223372036854775807,"language":null})");
  const CpgGraphDto graph{{{"n", "fn", "f", "a.rs", 1, 2, "rust"}}, {{"n", "m", "calls"}}, "p", -1, 0, 3};
  const std::string graph_text =
      R"({"nodes":[{"id":"n","node_type":"fn","name":"f","file_path":"a.rs","start_line":1,"end_line":2,"language":"rust"}],)"
      R"("edges":[{"from_node":"n","to_node":"m","edge_type":"calls"}],"project_path":"p","built_at":-1,"file_count":0,)"
      R"("symbol_count":3})";
  EXPECT_EQ(to_compact(graph).value(), graph_text);
  EXPECT_EQ(decode_document<CpgGraphDto>(graph_text).value(), graph);

  EXPECT_EQ(decoded<GitCommitRequest>(R"({"path":"p","message":"m","files":null})"), (GitCommitRequest{"p", "m", {}}));
  EXPECT_EQ(decoded<GitCommitRequest>(R"(["p","m",["a.txt"]])"),
            (GitCommitRequest{"p", "m", std::vector<std::string>{"a.txt"}}));
  check_table<GitCommitRequest>(
      {
          {R"({"path":"p","message":"m","files":"a.txt"})", "data: files: invalid type: string \"a.txt\", expected a sequence"},
          {R"(["p","m"])", "data: invalid length 2, expected struct GitCommitRequest with 3 elements"},
          {R"(["p","m",null])", "ok"},
          {R"({"path":"p"})", "data: missing field `message`"},
      },
      false);
}


// ---- the whole catalogue: names, field counts and the leading presence classes ----------------------

// One row per record type: what an empty object, an empty array and null give. The array text holds the
// name and the number of fields; the empty array also shows the first field that the array form needs.
template <class T>
void catalogue_entry(std::string_view name, std::string_view empty_object, std::string_view empty_array) {
  // SCOPED_TRACE tags failures with the record name, since several rows share a name, as the two
  // DeleteRequest types do.
  SCOPED_TRACE(name);
  EXPECT_EQ(wire_test::outcome<T>("{}", false), empty_object);
  EXPECT_EQ(wire_test::outcome<T>("[]", false), empty_array);
  // Every record refuses a bare null under its own name.
  EXPECT_EQ(wire_test::outcome<T>("null", false), "data: invalid type: null, expected struct " + std::string(name));
}

TEST(WireRecords, Catalogue) {
  using namespace wire_types;
  // Chat and completion.
  catalogue_entry<ChatMessage>("ChatMessage", "data: missing field `role`",
                               "data: invalid length 0, expected struct ChatMessage with 2 elements");
  // Each request here requires model first, so the empty object reports model.
  catalogue_entry<ChatRequest>("ChatRequest", "data: missing field `model`",
                               "data: invalid length 0, expected struct ChatRequest with 17 elements");
  catalogue_entry<WarmupRequest>("WarmupRequest", "data: missing field `model`",
                                 "data: invalid length 0, expected struct WarmupRequest with 10 elements");
  catalogue_entry<CompleteRequest>("CompleteRequest", "data: missing field `model`",
                                   "data: invalid length 0, expected struct CompleteRequest with 13 elements");
  catalogue_entry<DiagnosticsFixRequest>("DiagnosticsFixRequest", "data: missing field `model`",
                                         "data: invalid length 0, expected struct DiagnosticsFixRequest with 10 elements");
  // Engine endpoints, models and embeddings.
  catalogue_entry<SetOllamaUrlRequest>("SetOllamaUrlRequest", "data: missing field `url`",
                                       "data: invalid length 0, expected struct SetOllamaUrlRequest with 2 elements");
  catalogue_entry<SetEmbedOllamaUrlRequest>("SetEmbedOllamaUrlRequest", "data: missing field `url`",
                                            "data: invalid length 0, expected struct SetEmbedOllamaUrlRequest with 2 elements");
  catalogue_entry<PullRequest>("PullRequest", "data: missing field `model`",
                               "data: invalid length 0, expected struct PullRequest with 1 element");
  catalogue_entry<routes::ollama::DeleteRequest>("DeleteRequest", "data: missing field `model`",
                                                 "data: invalid length 0, expected struct DeleteRequest with 1 element");
  catalogue_entry<TokenizeRequest>("TokenizeRequest", "data: missing field `model`",
                                   "data: invalid length 0, expected struct TokenizeRequest with 2 elements");
  catalogue_entry<EmbedRequest>("EmbedRequest", "data: missing field `text`",
                                "data: invalid length 0, expected struct EmbedRequest with 4 elements");
  catalogue_entry<EmbedBatchRequest>("EmbedBatchRequest", "data: missing field `texts`",
                                     "data: invalid length 0, expected struct EmbedBatchRequest with 4 elements");
  // Engine replies: every field defaulted, no array-form text.
  catalogue_entry<ModelDetails>("ModelDetails", "ok", "ok");
  // Both engine replies accept an empty object and an empty array, since none of their fields is
  // required.
  catalogue_entry<ChatStreamMessage>("ChatStreamMessage", "ok", "ok");
  // Runtime.
  catalogue_entry<AdmitRequest>("AdmitRequest", "data: missing field `model`",
                                "data: invalid length 0, expected struct AdmitRequest with 8 elements");
  // Every PlanRequest and ResidentsRequest field is defaulted, so both empty forms pass.
  catalogue_entry<PlanRequest>("PlanRequest", "ok", "ok");
  catalogue_entry<ResidentsRequest>("ResidentsRequest", "ok", "ok");
  catalogue_entry<ResidentDesired>("ResidentDesired", "data: missing field `model`",
                                   "data: invalid length 0, expected struct ResidentDesired with 5 elements");
  catalogue_entry<RemoteHandshakeRequest>("RemoteHandshakeRequest", "data: missing field `payload`",
                                          "data: invalid length 0, expected struct RemoteHandshakeRequest with 2 elements");
  // Policy qualification.
  catalogue_entry<QualifyBody>("QualifyBody", "ok", "data: invalid length 0, expected struct QualifyBody with 2 elements");
  // The stored qualification and its four nested parts each name their first required key.
  catalogue_entry<StoredPolicyQualification>(
      "StoredPolicyQualification", "data: missing field `schema_version`",
      "data: invalid length 0, expected struct StoredPolicyQualification with 10 elements");
  catalogue_entry<QualifiedHardwareSignature>(
      "QualifiedHardwareSignature", "data: missing field `device_kind`",
      "data: invalid length 0, expected struct QualifiedHardwareSignature with 7 elements");
  catalogue_entry<QualifiedRuntimeSignature>(
      "QualifiedRuntimeSignature", "data: missing field `corvanti_version`",
      "data: invalid length 0, expected struct QualifiedRuntimeSignature with 7 elements");
  catalogue_entry<QualifiedArtifactSignature>(
      "QualifiedArtifactSignature", "data: missing field `model_ref`",
      "data: invalid length 0, expected struct QualifiedArtifactSignature with 5 elements");
  catalogue_entry<StoredQualificationResult>(
      "StoredQualificationResult", "data: missing field `gate`",
      "data: invalid length 0, expected struct StoredQualificationResult with 8 elements");
  // Retrieval, the identity and the snapshot.
  catalogue_entry<IndexStartRequest>("IndexStartRequest", "data: missing field `workspace_id`",
                                     "data: invalid length 0, expected struct IndexStartRequest with 17 elements");
  catalogue_entry<IndexCancelRequest>("IndexCancelRequest", "data: missing field `workspace_id`",
                                      "data: invalid length 0, expected struct IndexCancelRequest with 2 elements");
  catalogue_entry<SearchRequest>("SearchRequest", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct SearchRequest with 5 elements");
  catalogue_entry<ChunksRequest>("ChunksRequest", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct ChunksRequest with 3 elements");
  catalogue_entry<RenameRequest>("RenameRequest", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct RenameRequest with 5 elements");
  catalogue_entry<routes::rag::DeleteRequest>("DeleteRequest", "data: missing field `workspace_id`",
                                              "data: invalid length 0, expected struct DeleteRequest with 2 elements");
  catalogue_entry<EmbedIdentityIn>("EmbedIdentityIn", "data: missing field `provider`",
                                   "data: invalid length 0, expected struct EmbedIdentityIn with 18 elements");
  catalogue_entry<IndexProgressSnapshot>("IndexProgressSnapshot", "data: missing field `workspace_id`",
                                         "data: invalid length 0, expected struct IndexProgressSnapshot with 13 elements");
  // History and conversations.
  catalogue_entry<HistoryRequest>("HistoryRequest", "data: missing field `project`",
                                  "data: invalid length 0, expected struct HistoryRequest with 4 elements");
  catalogue_entry<ConvQuery>("ConvQuery", "data: missing field `project`",
                             "data: invalid length 0, expected struct ConvQuery with 1 element");
  catalogue_entry<CreateConvRequest>("CreateConvRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct CreateConvRequest with 2 elements");
  catalogue_entry<DeleteConvRequest>("DeleteConvRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct DeleteConvRequest with 2 elements");
  catalogue_entry<SetActiveConvRequest>("SetActiveConvRequest", "data: missing field `project`",
                                        "data: invalid length 0, expected struct SetActiveConvRequest with 2 elements");
  catalogue_entry<RenameConvRequest>("RenameConvRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct RenameConvRequest with 3 elements");
  catalogue_entry<AutoArchiveRequest>("AutoArchiveRequest", "data: missing field `project`",
                                      "data: invalid length 0, expected struct AutoArchiveRequest with 2 elements");
  catalogue_entry<AutoDeleteRequest>("AutoDeleteRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct AutoDeleteRequest with 2 elements");
  // Workspaces, memory, code graph and git.
  catalogue_entry<RegisterRequest>("RegisterRequest", "data: missing field `roots`",
                                   "data: invalid length 1, expected struct RegisterRequest with 2 elements");
  // InvalidateRequest and WorkspaceBody each hold one required workspace_id.
  catalogue_entry<InvalidateRequest>("InvalidateRequest", "data: missing field `workspace_id`",
                                     "data: invalid length 0, expected struct InvalidateRequest with 1 element");
  catalogue_entry<WorkspaceBody>("WorkspaceBody", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct WorkspaceBody with 1 element");
  // BackupBody and ResetBody have only defaulted fields, so both empty forms pass.
  catalogue_entry<BackupBody>("BackupBody", "ok", "ok");
  catalogue_entry<ResetBody>("ResetBody", "ok", "ok");
  // The empty array reports length 2, not 0: the first two fields are defaulted and items, the
  // third, is the first element the array needs.
  catalogue_entry<UpsertBody>("UpsertBody", "data: missing field `items`",
                              "data: invalid length 2, expected struct UpsertBody with 3 elements");
  catalogue_entry<ImportBody>("ImportBody", "data: missing field `items`",
                              "data: invalid length 2, expected struct ImportBody with 3 elements");
  catalogue_entry<MemoryCandidate>("MemoryCandidate", "data: missing field `kind`",
                                   "data: invalid length 0, expected struct MemoryCandidate with 4 elements");
  // MemoryItem names id as its first required key, and its array form has eight elements.
  catalogue_entry<MemoryItem>("MemoryItem", "data: missing field `id`",
                              "data: invalid length 0, expected struct MemoryItem with 8 elements");
  catalogue_entry<PersistBody>("PersistBody", "data: missing field `workspace_id`",
                               "data: invalid length 0, expected struct PersistBody with 2 elements");
  // The graph requires nodes first and takes six elements in the array form.
  catalogue_entry<CpgGraphDto>("CpgGraphDto", "data: missing field `nodes`",
                               "data: invalid length 0, expected struct CpgGraphDto with 6 elements");
  catalogue_entry<CpgNodeDto>("CpgNodeDto", "data: missing field `id`",
                              "data: invalid length 0, expected struct CpgNodeDto with 7 elements");
  catalogue_entry<CpgEdgeDto>("CpgEdgeDto", "data: missing field `from_node`",
                              "data: invalid length 0, expected struct CpgEdgeDto with 3 elements");
  catalogue_entry<GitCommitRequest>("GitCommitRequest", "data: missing field `path`",
                                    "data: invalid length 0, expected struct GitCommitRequest with 3 elements");
}

// ---- embedding replies -----------------------------------------------------------------------------

TEST(WireRecords, EmbeddingReplies) {
  // The unknown keys model and total_duration are skipped; embeddings is a list of float lists and
  // may hold an empty one.
  auto r = wire_types::decode_json<wire_types::OllamaEmbedResponse>(
      R"({"model":"m","embeddings":[[0.5,-1,3e-2],[]],"total_duration":1})");
  ASSERT_TRUE(r);
  // Integers and exponents convert to float: -1 gives -1.0f and 3e-2 gives 0.03f.
  EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{0.5f, -1.0f, 0.03f}, {}}));
  // Emb reads its array form: the outer array is the record, so [[[1]]] holds one embedding of one
  // value.
  EXPECT_EQ(wire_types::decode_json<wire_types::Emb>(R"([[[1]]])").value().embeddings,
            (std::vector<std::vector<float>>{{1.0f}}));
  // The singular key embedding is not read, and every element of an embedding must be a number;
  // the paths index both list levels, as embeddings[0][0].
  const std::vector<wire_test::Case> cases = {
      {R"({"embedding":[1]})", "data: missing field `embeddings`"},
      {R"({"embeddings":[1]})", "data: embeddings[0]: invalid type: integer `1`, expected a sequence"},
      {R"({"embeddings":[["1"]]})", "data: embeddings[0][0]: invalid type: string \"1\", expected f32"},
      {R"({"embeddings":null})", "data: embeddings: invalid type: null, expected a sequence"},
      {R"({"embeddings":[],"embeddings":[]})", "data: duplicate field `embeddings`"},
      {"[]", "data: invalid length 0, expected struct OllamaEmbedResponse with 1 element"},
  };
  // All refusal rows run through check_table in one call.
  check_table<wire_types::OllamaEmbedResponse>(cases, false);
  // Emb's empty array is refused, naming its single field.
  EXPECT_EQ(wire_test::outcome<wire_types::Emb>("[]", false), "data: invalid length 0, expected struct Emb with 1 element");
}

}  // namespace
