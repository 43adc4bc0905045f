// Record catalogue, generation family: the chat, warm-up, completion and diagnostics bodies and the
// runtime (admission, plan, residency, remote handshake) bodies. Positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_records.hpp"
#include "wire_types/chat.hpp"
#include "wire_types/runtime.hpp"

namespace {

using namespace wire_test;
using wire_types::JsonValue;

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
  // Null for `stream` gives nullopt, the same as leaving it out.
  EXPECT_EQ(decoded<wire_types::ChatRequest>(R"({"model":"m","prompt":"hi","stream":null})").stream, std::nullopt);
  // An explicit empty list gives an engaged optional holding an empty vector, which is why `->` is
  // safe to call here.
  EXPECT_TRUE(decoded<wire_types::ChatRequest>(R"({"model":"m","messages":[]})").messages->empty());
  // Nine elements fails on length, 17 nulls after the model is accepted, and 18 is a syntax error;
  // `seed` takes a negative value, and `think` takes only a boolean, not a level string.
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

  // keep_alive accepts a bare number and is held as a JSON value.
  auto warmup = decoded<wire_types::WarmupRequest>(R"({"model":"m","keep_alive":-1,"role":"embed"})");
  EXPECT_EQ(warmup.keep_alive, JsonValue(-1));
  EXPECT_EQ(warmup.role, "embed");
  // Matching the two forms shows the positions: model 0, keep_alive 1, num_ctx 2, role 8; the
  // other positions are null here.
  EXPECT_EQ(decoded<wire_types::WarmupRequest>(R"(["m",-1,4096,null,null,null,null,null,"embed"])"),
            decoded<wire_types::WarmupRequest>(R"({"model":"m","num_ctx":4096,"keep_alive":-1,"role":"embed"})"));
  // ["m"] fails on length 1 while ["m",null] passes, so the array form needs at least two elements
  // but not all ten; eleven is a syntax error. The u32 field rejects -1, and a repeated `role`
  // fails even when the first value was null.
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

  // Seven elements give positions model 0, prefix 1, suffix 2, language 3, max_tokens 6.
  EXPECT_EQ(decoded<wire_types::CompleteRequest>(R"(["m","a","b","rust",null,null,64])"),
            decoded<wire_types::CompleteRequest>(R"({"suffix":"b","prefix":"a","model":"m","language":"rust","max_tokens":64})"));
  // Chat-body keys are ignored whatever their types. Arrays of 6 and 2 elements fail on length
  // while the 7-element array above passes. max_tokens is u32, so 4294967296 (2^32) is out of
  // range.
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

  // The four required fields fill positions 0 to 3, and the remaining six positions are null.
  EXPECT_EQ(decoded<wire_types::DiagnosticsFixRequest>(R"({"model":"m","diagnostic":"d","file":"f","code":"c"})"),
            decoded<wire_types::DiagnosticsFixRequest>(R"(["m","d","f","c",null,null,null,null,null,null])"));
  // Nine elements is one short of the ten needed. An error inside a nested chat message carries
  // the path `messages[0]` and ChatMessage's own element count.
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
  // A ChatMessage allows two array elements; a third is a syntax error.
  check_table<wire_types::ChatMessage>({{"{}", "data: missing field `role`"}, {R"(["r","c",1])", "syntax: trailing characters"}},
                                       false);
}

// ---- runtime bodies -----------------------------------------------------------------------------------

TEST(WireRecords, RuntimeBodies) {
  // Only `model` is required; the other seven fields stay empty.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"({"model":"m"})"), (wire_types::AdmitRequest{"m", {}, {}, {}, {}, {}, {}, {}}));
  // The one-element array form gives the same record as the object form.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"(["m"])"), (wire_types::AdmitRequest{"m", {}, {}, {}, {}, {}, {}, {}}));
  // Positions: model, role, execution_preference, num_ctx, maximum_proven_context_tokens, options,
  // hardware_aware, plan_id.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"(["m","chat","CPU_ONLY",4096,8192,{"a":1},false,"p"])"),
            decoded<wire_types::AdmitRequest>(
                R"({"plan_id":"p","hardware_aware":false,"options":{"a":1},"maximum_proven_context_tokens":8192,)"
                R"("num_ctx":4096,"execution_preference":"CPU_ONLY","role":"chat","model":"m"})"));
  // An options object that repeats a key keeps the last value.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"({"model":"m","options":{"k":1,"k":2}})").options,
            JsonValue::object({{"k", 2}}));
  // `options` accepts any JSON value, even a string, and a null `num_ctx` is accepted.
  EXPECT_EQ(decoded<wire_types::AdmitRequest>(R"({"model":"m","options":"x","num_ctx":null})").options, JsonValue("x"));
  // num_ctx is u32, so -1 and 4294967296 fail on value and 4096.0 fails on type. Key matching is
  // case-sensitive, so `Model` is ignored.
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

  // Every field has a default, so the empty object gives a default-built record.
  EXPECT_EQ(decoded<wire_types::PlanRequest>("{}"), wire_types::PlanRequest{});
  // The empty array gives the same default-built record.
  EXPECT_EQ(decoded<wire_types::PlanRequest>("[]"), wire_types::PlanRequest{});
  // Six positions; null at position 2 leaves that field empty.
  EXPECT_EQ(decoded<wire_types::PlanRequest>(R"(["m","ghost",null,2048,false,true])"),
            (wire_types::PlanRequest{"m", "ghost", {}, 2048, false, true}));
  // A seventh element is a syntax error; the boolean does not take a string, and null is rejected
  // even though both empty forms pass.
  check_table<wire_types::PlanRequest>(
      {
          {R"([null,null,null,null,null,null,null])", "syntax: trailing characters"},
          {R"({"strict":"false"})", "data: strict: invalid type: string \"false\", expected a boolean"},
          {"null", "data: invalid type: null, expected struct PlanRequest"},
      },
      false);

  // Entries in one list may mix object and array forms; ["b",0] puts 0 in the second position.
  auto residents = decoded<wire_types::ResidentsRequest>(R"({"desired":[{"model":"a"},["b",0]],"unload_others":true})");
  // Checks the size before indexing, so a short list fails here instead of reading past its end.
  ASSERT_EQ(residents.desired.size(), 2u);
  EXPECT_EQ(residents.desired[0], (wire_types::ResidentDesired{"a", {}, {}, {}, {}}));
  // The bare 0 in position 1 is kept as a JSON value for keep_alive.
  EXPECT_EQ(residents.desired[1], (wire_types::ResidentDesired{"b", JsonValue(0), {}, {}, {}}));
  EXPECT_EQ(residents.unload_others, true);
  // Leaving out `desired` gives an empty list.
  EXPECT_TRUE(decoded<wire_types::ResidentsRequest>("{}").desired.empty());
  // Array forms nest: the first position holds the list of five-position entries, followed by the
  // two top-level fields.
  EXPECT_EQ(decoded<wire_types::ResidentsRequest>(R"([[["a","30s",4096,"chat","p"]],"GPU_ONLY",false])"),
            (wire_types::ResidentsRequest{{{"a", JsonValue("30s"), 4096, "chat", "p"}}, "GPU_ONLY", false}));
  // Errors inside entries carry the index path, as in `desired[1]`, and an overlong entry is
  // reported as a syntax error with the path `desired[0]`. num_ctx rejects a fraction.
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
  // An empty signature still decodes; nothing at this level checks its content.
  EXPECT_EQ(decoded<wire_types::RemoteHandshakeRequest>(R"(["{}",""])"), (wire_types::RemoteHandshakeRequest{"{}", ""}));
  // Both fields are required, the payload must be a JSON string (an object fails as a map), and a
  // one-element array fails on length.
  check_table<wire_types::RemoteHandshakeRequest>(
      {
          {"{}", "data: missing field `payload`"},
          {R"({"payload":"{}"})", "data: missing field `signature`"},
          {R"({"payload":{},"signature":""})", "data: payload: invalid type: map, expected a string"},
          {R"(["p"])", "data: invalid length 1, expected struct RemoteHandshakeRequest with 2 elements"},
      },
      false);
}

}  // namespace
