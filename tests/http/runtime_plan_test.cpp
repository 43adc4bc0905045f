// POST /runtime/plan end to end: the whole reply byte for byte (sorted keys, nulls, evidence lists,
// the inventory, the counters), the refusals before any planning, the role texts, the snapshot reused
// within its lifetime and rebuilt on force_refresh, 50 concurrent plans on a cold cache making one
// listing, strict false giving another identity, and a refused plan still answered 200.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "resource_planning/resource_plan_shadow.hpp"
#include "routes/runtime.hpp"
#include "support/rejections.hpp"
#include "support/runtime_fixture.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpResponse;
using test_support::Reply;
using wire_types::JsonValue;

// The model digest of the fixture engine's only model; both the expected snapshot and the
// recomputed plan identity use it.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The authority inventory, which the reply carries verbatim: for each planning decision, the side
// that owns it and the text naming its owner.
constexpr std::string_view kInventory =
    R"([{"decision":"model_selection","owner":"resource_plan::choose_model","side":"backend"},)"
    R"({"decision":"target","owner":"resource_plan::build_execution_plan","side":"backend"},)"
    R"({"decision":"num_ctx","owner":"admission::admit_for_model_with_plan","side":"backend"},)"
    R"({"decision":"context_ceiling","owner":"admission::hardware_fit_context_tokens","side":"backend"},)"
    R"({"decision":"num_gpu","owner":"admission::pin_options","side":"backend"},)"
    R"({"decision":"residency","owner":"admission::classify_resident","side":"backend"},)"
    R"({"decision":"keep_alive","owner":"resource_plan::keep_alive_for_role + route enforcement","side":"backend"},)"
    R"({"decision":"gpu_capacity","owner":"resource_plan::admission_decision + admission::admit","side":"backend"},)"
    R"({"decision":"queue_slots","owner":"resource_plan::recommended_engine_slots","side":"backend"},)"
    R"({"decision":"engine_slots","owner":"traffic_controller::ENGINE_SEMAPHORE","side":"backend"},)"
    R"({"decision":"plan_expiry","owner":"resource_plan::ExecutionPlan.expires_at_ms","side":"backend"},)"
    R"({"decision":"evidence","owner":"resource_plan::Evidence","side":"backend"},)"
    R"({"decision":"remote_opaque","owner":"resource_plan::EndpointKind::RemoteOpaque","side":"backend"},)"
    R"({"decision":"remote_handshake","owner":"remote_handshake::verify_and_store","side":"backend"},)"
    R"({"decision":"user_preference","owner":"frontend execution.preference","side":"frontend"},)"
    R"({"decision":"workload_intent","owner":"frontend admit-role / chat wire","side":"frontend"},)"
    R"({"decision":"ux_plan_cache","owner":"frontend capability-plan-store","side":"frontend"}])";

// Unwraps with value(), so this helper only suits reply bodies that are expected to be JSON.
JsonValue plan_parse(const std::string& body) { return wire_types::decode_document<JsonValue>(body).value(); }
// Canonical compact text of a value, used for exact string comparisons.
std::string plan_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// The plan identity by its recipe, computed independently.
std::string identity(std::string_view fingerprint, std::string_view kind, std::string_view role, std::string_view model,
                     std::string_view digest, std::string_view preference, std::uint32_t admitted, std::string_view target,
                     bool strict) {
  // The recipe is the version tag, the six texts joined with no separators, the admitted context
  // as four bytes, the target, and "true" or "false"; the id is the first 24 hex digits of the
  // SHA-256.
  std::string bytes = "resource-plan-v1";
  bytes.append(fingerprint).append(kind).append(role).append(model).append(digest).append(preference);
  // The bytes are stored lowest first: 8192 (0x2000) becomes 00 20 00 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((admitted >> (8 * i)) & 0xFF));
  bytes.append(target).append(strict ? "true" : "false");
  return test_support::sha256_hex(bytes).substr(0, 24);
}

// No endpoint override here, so plans use the engine's local base URL unless a test switches it.
class PlanRoute : public test_support::RuntimeRoutes {};

TEST_F(PlanRoute, AnEmptyBodyAnswersTheWholePlanningByteForByte) {
  // The shadow counters are read beforehand; the expected body then requires exactly one more
  // comparison and no new mismatch.
  const auto before = resource_plan::shadow_metrics();
  const HttpResponse r = plan("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");

  const std::string fp = remote_handshake::endpoint_fingerprint(engine.base_url());
  // For an empty body, the recipe's inputs are a local endpoint, role chat, the engine's only
  // model, preference AutoStrict, 8192 admitted tokens, a CPU target and strict true, spelled as
  // the hash takes them rather than as the upper-case reply texts.
  const std::string id = identity(fp, "Local", "chat", "qwen2.5-coder:7b", kDigest, "AutoStrict", 8192, "Cpu", true);
  const std::string at = "\"captured_at_ms\":1700000000000";
  // cpu_cores comes from real detection on the machine running the test, so it is the one hardware
  // value the fixture does not fix.
  const std::string hardware =
      R"({"cpu_arch":"x86_64","cpu_clock_mhz":null,"cpu_cores":)" + std::to_string(hardware::detect_cpu_cores()) +
      R"(,"disk_free_mb":null,"disk_total_mb":null,"gpu_backend":null,"gpu_driver_version":null,"gpu_name":null,)"
      R"("gpu_vram_mb":null,"inference_remote":false,"probe_source":"local_backend","recommended_model":"qwen2.5-coder:7b",)"
      R"("recommended_model_reason":"16384 MB RAM - qwen2.5-coder:7b (1.2B) fits in 8192 | score: 29.2","total_ram_mb":16384})";
  // The evidence list follows a fixed order: endpoint, target, context, concurrency, keep-alive,
  // GPU capacity, model, and last the unknown VRAM entry, which carries a null value and a note
  // instead.
  const std::string plan_json =
      R"({"admitted_context_tokens":8192,"endpoint_fingerprint":")" + fp +
      R"(","endpoint_kind":"LOCAL","engine_slots":1,"evidence":[)"
      "{" + at + R"(,"kind":"DERIVED","source":"resource_plan.endpoint","value":{"kind":"LOCAL"}},)"
      "{" + at + R"(,"kind":"DERIVED","source":"resource_plan.target","value":{"target":"CPU"}},)"
      "{" + at + R"(,"kind":"POLICY","source":"resource_plan.context","value":{"admitted":8192,"maximum":8192,"requested":null,"unit":"tokens"}},)"
      "{" + at + R"(,"kind":"POLICY","source":"resource_plan.concurrency","value":{"engine_slots":1,"queue_slots":2,"unit":"requests"}},)"
      "{" + at + R"(,"kind":"POLICY","source":"resource_plan.keep_alive","value":{"explicit_unload":true,"keep_alive":-1,"role":"CHAT"}},)"
      "{" + at + R"(,"kind":"POLICY","source":"resource_plan.gpu_capacity","value":{"proven":true,"required":false,"target":"CPU"}},)"
      "{" + at + R"(,"kind":"DERIVED","source":"resource_plan.model","value":{"digest":")" + std::string(kDigest) + R"(","name":"qwen2.5-coder:7b"}},)"
      "{" + at + R"(,"kind":"UNKNOWN","note":"GPU VRAM unknown; do not treat as zero capacity","source":"hardware.gpu_vram_mb","value":null}],)"
      R"("expires_at_ms":1700000060000,"generated_at_ms":1700000000000,"keep_alive":-1,"maximum_context_tokens":8192,)"
      R"("model":"qwen2.5-coder:7b","plan_id":")" + id +
      R"(","queue_slots":2,"reason":"backend capability snapshot","requested_context_tokens":null,"residency":"FULL_CPU",)"
      R"("role":"CHAT","target":"CPU","version":"resource-plan-v1"})";
  // Only the observed entries carry their own expiry, which is the capture time plus 60000 ms; the
  // snapshot and the plan expire at the same moment.
  const std::string snapshot_json =
      R"({"endpoint_fingerprint":")" + fp + R"(","endpoint_kind":"LOCAL","evidence":[)"
      "{" + at + R"(,"expires_at_ms":1700000060000,"kind":"OBSERVED","source":"ollama.endpoint","value":{"kind":"LOCAL","remote":false}},)"
      "{" + at + R"(,"expires_at_ms":1700000060000,"kind":"OBSERVED","source":"ollama.model_inventory","value":{"count":1}},)"
      "{" + at + R"(,"kind":"DERIVED","source":"runtime.endpoint","value":{"local":true}}],)"
      R"("expires_at_ms":1700000060000,"generated_at_ms":1700000000000,"hardware":)" + hardware +
      R"(,"models":[{"context_window":32768,"digest":")" + std::string(kDigest) +
      R"(","family":"llama","name":"qwen2.5-coder:7b","quantization":"Q8_0","size_bytes":1000000,"supports_chat":true,)"
      R"("supports_thinking":false,"supports_tools":false,"supports_vision":false}],"version":"resource-plan-v1"})";
  // Legacy and planned values agree here (model, CPU, 8192 tokens, 2 slots), so mismatches is
  // empty and compatible is true.
  const std::string shadow_json =
      R"({"compatible":true,"legacy_context_tokens":8192,"legacy_max_concurrent":2,"legacy_model":"qwen2.5-coder:7b",)"
      R"("legacy_target":"CPU","mismatches":[],"mode":"shadow","planned_context_tokens":8192,"planned_engine_slots":1,)"
      R"("planned_model":"qwen2.5-coder:7b","planned_queue_slots":2,"planned_target":"CPU"})";
  // The same plan object appears twice, inside admission and at the top level; num_gpu 0
  // accompanies the CPU target.
  const std::string expected =
      R"({"admission":{"admitted":true,"options":{"num_ctx":8192,"num_gpu":0},"plan":)" + plan_json +
      R"(,"queue_wait_budget_ms":30000,"reason_code":null},"authority_inventory":)" + std::string(kInventory) +
      R"(,"plan":)" + plan_json + R"(,"shadow":)" + shadow_json + R"(,"shadow_metrics":{"comparisons":)" +
      std::to_string(before.comparisons + 1) + R"(,"mismatches":)" + std::to_string(before.mismatches) +
      R"(},"snapshot":)" + snapshot_json + R"(,"version":"resource-plan-v1"})";
  // Whole-body equality also checks key order, and keys are sorted at every level.
  EXPECT_EQ(r.body, expected);
}

TEST_F(PlanRoute, ARefusedPlanIsStillAnsweredWithItsReasonCode) {
  // A remote endpoint with no accepted handshake is opaque, so the planner has no model to pick
  // for it.
  use_endpoint(engine.remote_base_url());
  // num_ctx 4096 is requested, but only 2048 is admitted below.
  const HttpResponse r = plan(R"({"num_ctx":4096,"role":"ghost"})");
  ASSERT_EQ(r.status, 200);
  const JsonValue reply = plan_parse(r.body);
  EXPECT_EQ(plan_compact(*reply.find("admission")->find("admitted")), "false");
  EXPECT_EQ(plan_compact(*reply.find("admission")->find("reason_code")), "\"MODEL_REQUIRED\"");
  // With no model, the options carry only num_ctx, with no num_gpu.
  EXPECT_EQ(plan_compact(*reply.find("admission")->find("options")), R"({"num_ctx":2048})");
  const JsonValue& p = *reply.find("plan");
  EXPECT_EQ(plan_compact(*p.find("model")), "null");
  EXPECT_EQ(plan_compact(*p.find("maximum_context_tokens")), "null");
  EXPECT_EQ(plan_compact(*p.find("admitted_context_tokens")), "2048");
  // The plan's reason gives the specific cause, while the admission's reason_code is the general
  // MODEL_REQUIRED.
  EXPECT_EQ(plan_compact(*p.find("reason")), "\"REMOTE_OPAQUE_REQUIRES_EXPLICIT_MODEL\"");
  EXPECT_EQ(plan_compact(*p.find("role")), "\"GHOST\"");
  // The legacy side judged the remote endpoint by local hardware and chose another concurrency,
  // and both differences are listed.
  EXPECT_EQ(plan_compact(*reply.find("shadow")->find("mismatches")), R"(["LEGACY_LOCAL_HARDWARE_FOR_REMOTE","CONCURRENCY_CHANGED"])");
  // The key is absent rather than null when no statement is stored.
  EXPECT_EQ(reply.find("snapshot")->find("remote_handshake"), nullptr);
  // Refused or not, admission carries exactly the top-level plan.
  EXPECT_EQ(*reply.find("plan"), *reply.find("admission")->find("plan"));
}

TEST_F(PlanRoute, RefusalsComeBeforeAnyPlanning) {
  const auto before = resource_plan::shadow_metrics();
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"model":""})", R"({"code":"validation_failed","error":"model name must not be empty"})"},
      {R"({"model":")" + std::string(300, 'm') + R"("})",
       R"({"code":"validation_failed","error":"model name exceeds maximum length of 256 bytes"})"},
      {R"({"model":"bad name"})", R"({"code":"validation_failed","error":"model name contains invalid characters"})"},
      {R"({"model":"bad name","role":"agent"})", R"({"code":"validation_failed","error":"model name contains invalid characters"})"},
      {R"({"role":"agent"})", R"({"code":"invalid_workload_role","error":"role must be chat, ghost, embed, index, or warmup"})"},
      {R"({"role":""})", R"({"code":"invalid_workload_role","error":"role must be chat, ghost, embed, index, or warmup"})"},
      {R"({"role":"  "})", R"({"code":"invalid_workload_role","error":"role must be chat, ghost, embed, index, or warmup"})"},
  };
  // Each refusal is a 400 with a code and a text.
  for (const auto& c : cases) {
    const HttpResponse r = plan(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // With no listing, no cached snapshot and no shadow comparison, every check above ran before any
  // planning began.
  EXPECT_EQ(listings(), 0u) << "no snapshot was collected";
  EXPECT_FALSE(snapshots().cached());
  EXPECT_EQ(resource_plan::shadow_metrics().comparisons, before.comparisons);

  // These bodies fail to decode at all and get 422 with the decoder's message and position, or 415
  // when the content type is not JSON.
  test_support::expect_rejections(
      backend.port(), backend.token_header(),
      {{"/runtime/plan", "application/json", R"({"num_ctx":-1})", 422,
        std::string(test_support::kJsonData) + "num_ctx: invalid value: integer `-1`, expected u32 at line 1 column 13"},
       {"/runtime/plan", "application/json", R"({"strict":"yes"})", 422,
        std::string(test_support::kJsonData) + "strict: invalid type: string \"yes\", expected a boolean at line 1 column 15"},
       {"/runtime/plan", "application/json", R"({"role":"chat","role":"ghost"})", 422,
        std::string(test_support::kJsonData) + "duplicate field `role` at line 1 column 21"},
       {"/runtime/plan", "text/plain", "{}", 415, std::string(test_support::kExpectJson)}});
}

TEST_F(PlanRoute, RoleTextsAndOptionalKeys) {
  struct Case {
    std::string body;
    std::string role;
    std::string keep_alive;
  } cases[] = {
      {"{}", "CHAT", "-1"},
      {R"({"role":null,"model":null,"num_ctx":null,"strict":null,"other":[1]})", "CHAT", "-1"},
      {R"({"role":" FIM "})", "GHOST", "\"30s\""},
      {R"({"role":"complete"})", "GHOST", "\"30s\""},
      {R"({"role":"Embedding"})", "EMBED", "0"},
      {R"({"role":"index"})", "INDEX", "\"30s\""},
      {R"({"role":"WARMUP"})", "WARMUP", "-1"},
  };
  // Null values count as absent and unknown keys such as "other" are ignored; role texts are
  // trimmed and case-folded, with fim and complete read as ghost and Embedding as embed.
  for (const auto& c : cases) {
    const HttpResponse r = plan(c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    const JsonValue p = *plan_parse(r.body).find("plan");
    EXPECT_EQ(plan_compact(*p.find("role")), "\"" + c.role + "\"") << c.body;
    // keep_alive depends on the role: -1 for chat and warmup, "30s" for ghost and index, 0 for
    // embed.
    EXPECT_EQ(plan_compact(*p.find("keep_alive")), c.keep_alive) << c.body;
  }
}

// The role reader itself, for texts no JSON body can carry as well: absent is chat, a text naming no
// role (blank included) the refusal.
TEST(RuntimeRoleText, NamedRolesAndRefusals) {
  using resource_plan::WorkloadRole;
  struct Case {
    std::optional<std::string> text;
    std::optional<WorkloadRole> role;  // none: refused
  } cases[] = {
      {std::nullopt, WorkloadRole::Chat},
      {"chat", WorkloadRole::Chat},
      {" FIM ", WorkloadRole::Ghost},
      {"\u2003complete\u3000", WorkloadRole::Ghost},
      {"Embedding", WorkloadRole::Embed},
      {"index", WorkloadRole::Index},
      {"WARMUP", WorkloadRole::Warmup},
      {"\xc0\xa0" "chat", WorkloadRole::Chat},
      {"ghost\xc0\xa0", WorkloadRole::Ghost},
      {"\xe0\x80\xa0" "embed\xc0\x89", WorkloadRole::Embed},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"\xc0\xa0", std::nullopt},
      {"index\xff", std::nullopt},
      {"agent", std::nullopt},
  };
  // Padding with the Unicode space escapes or with the byte sequences shown still yields the role,
  // but those sequences alone, blank text, an invalid trailing byte or an unknown name are
  // refused.
  for (const auto& c : cases) {
    const auto parsed = routes::runtime::parse_workload_role(c.text);
    const std::string shown = c.text ? text::debug_quoted(*c.text) : "(absent)";
    if (!c.role) {
      ASSERT_FALSE(parsed) << shown;
      // A refusal carries the same code that the route answers with.
      EXPECT_EQ(parsed.error().code, "invalid_workload_role") << shown;
      continue;
    }
    ASSERT_TRUE(parsed) << shown;
    EXPECT_EQ(*parsed, *c.role) << shown;
  }
}

TEST_F(PlanRoute, StrictFalseGivesAnotherIdentity) {
  // Reads plan_id as compact JSON, quotes included, which is enough for equality checks.
  auto id = [&](std::string_view body) { return plan_compact(*plan_parse(plan(body).body).find("plan")->find("plan_id")); };
  const std::string strict = id(R"({"model":"qwen2.5-coder:7b"})");
  // An omitted strict means true, so both requests produce the same id.
  EXPECT_EQ(id(R"({"model":"qwen2.5-coder:7b","strict":true})"), strict);
  // Strictness is part of the hash, so false changes the id; so do an explicit preference (trimmed
  // " cpu_only ") and a different admitted context.
  EXPECT_NE(id(R"({"model":"qwen2.5-coder:7b","strict":false})"), strict);
  EXPECT_NE(id(R"({"model":"qwen2.5-coder:7b","execution_preference":" cpu_only "})"), strict);
  EXPECT_NE(id(R"({"model":"qwen2.5-coder:7b","num_ctx":2048})"), strict);
}

TEST_F(PlanRoute, TheSnapshotIsReusedWithinItsLifetimeAndRebuiltOnForceRefresh) {
  const HttpResponse first = plan();
  const std::size_t after_first = listings();  // the hardware detection's and the snapshot's
  // Half-way through the snapshot's 60000 ms life.
  set_clock(kNow + 30000);
  const HttpResponse second = plan(R"({"force_refresh":false})");
  EXPECT_EQ(listings(), after_first) << "no second listing within 60 s";
  // The reused snapshot is identical, timestamps included.
  EXPECT_EQ(*plan_parse(second.body).find("snapshot"), *plan_parse(first.body).find("snapshot"));
  EXPECT_EQ(plan_compact(*plan_parse(second.body).find("plan")->find("expires_at_ms")), "1700000060000")
      << "the plan expires with its snapshot";

  const HttpResponse forced = plan(R"({"force_refresh":true})");
  // force_refresh lists again, and the new snapshot is stamped with the advanced clock, kNow +
  // 30000.
  EXPECT_EQ(listings(), after_first + 1);
  EXPECT_EQ(plan_compact(*plan_parse(forced.body).find("snapshot")->find("generated_at_ms")), "1700000030000");
  const HttpResponse third = plan();
  // A plain plan after the forced one reuses the new snapshot without another listing.
  EXPECT_EQ(listings(), after_first + 1) << "the forced snapshot replaced the cached one";
  EXPECT_EQ(*plan_parse(third.body).find("snapshot"), *plan_parse(forced.body).find("snapshot"));
}

TEST_F(PlanRoute, FiftyConcurrentPlansOnAColdCacheMakeOneListing) {
  ASSERT_EQ(plan().status, 200);  // warms the hardware profile
  // Only the snapshot cache is emptied, so the listings counted next come from building the
  // snapshot.
  snapshots().clear();
  const std::size_t before = listings();
  // The engine's next tag listing answers an empty model list after a 300 ms delay, keeping the
  // listing open while all fifty requests arrive.
  Reply slow = Reply::json(200, R"({"models":[]})");
  slow.head_delay = 300ms;
  engine.once("/api/tags", slow);

  test_support::Http2Connection h2(backend.port());
  std::vector<std::int32_t> streams;
  // All fifty are streams on one HTTP/2 connection so they overlap, each with its own client
  // header value.
  for (int i = 0; i < 50; ++i) {
    streams.push_back(h2.submit("POST", "/runtime/plan",
                                {backend.token_header(), {"content-type", "application/json"}, {"x-corvanti-client", std::to_string(i)}},
                                std::string("{}")));
  }
  std::optional<JsonValue> snapshot;
  for (auto s : streams) {
    auto r = h2.wait_response(s, 30s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const JsonValue got = *plan_parse(r->body).find("snapshot");
    if (!snapshot) snapshot = got;
    // Every reply carries the same snapshot.
    EXPECT_EQ(got, *snapshot);
  }
  // Fifty concurrent cache misses caused a single listing, so concurrent requests waited on one
  // shared build.
  EXPECT_EQ(listings(), before + 1);
  // The cached snapshot is the one built from the delayed, empty listing.
  EXPECT_EQ(plan_compact(*snapshot->find("models")), "[]");
}

}  // namespace
