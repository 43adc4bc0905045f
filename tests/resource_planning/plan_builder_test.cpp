// The execution plan builder and the admission decision: the plan identity (the worked example and
// what changes it), a table of plans over local, remote opaque and proven remote endpoints and every
// role, the context rules, the evidence list, the decision's refusals and options, and the JSON forms
// of the records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_catalog/model_catalog.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "support/digest.hpp"

namespace {

using namespace resource_plan;

// Checks the resource plan builder from input to admission with fixed inputs. The helpers below
// build local, remote opaque and handshake-proven capability snapshots and plan inputs.
// build_execution_plan turns a snapshot and an input into an ExecutionPlan, and admission_decision
// turns that plan and the same input into an admit-or-refuse verdict with engine options. Every
// plan is built against plan_clock, which pins the time to kPlanNow, so generated_at_ms, evidence
// timestamps and expiries compare as exact numbers. The identity, table, context, evidence,
// decision and JSON tests each fix one stage of that path, and the catalog test checks how catalog
// entries become capability records.
constexpr std::uint64_t kPlanNow = 1'700'000'000'000;

// Serialises to compact JSON text and unwraps the result with value() and no check, so every
// comparison here assumes serialisation succeeds.
std::string plan_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// Builds a chat-capable model record. A window of 0 is how these tests give a model an unknown
// window. Leaving the digest out gives the empty digest string that TheWorkedPlanIdentity passes
// to plan_identity.
ModelCapability plan_model(std::string name, std::uint32_t window, std::optional<std::string> digest = std::nullopt) {
  ModelCapability m;
  m.name = std::move(name);
  m.context_window = window;
  m.digest = std::move(digest);
  m.supports_chat = true;
  return m;
}

// VRAM may be absent (no GPU reported) or a number, and 0 is a different case from absent. The GPU
// name is set only when a VRAM value is given. The snapshot expires 60000 ms after kPlanNow, and
// ThePlanExpiresWithItsSnapshot relies on that.
CapabilitySnapshot local(std::optional<std::uint64_t> vram, std::uint64_t ram, std::vector<ModelCapability> models = {}) {
  CapabilitySnapshot s;
  s.endpoint_kind = EndpointKind::Local;
  s.endpoint_fingerprint = remote_handshake::endpoint_fingerprint("http://127.0.0.1:11434");
  s.hardware.total_ram_mb = ram;
  s.hardware.gpu_vram_mb = vram;
  if (vram) s.hardware.gpu_name = "GPU";
  s.models = std::move(models);
  s.generated_at_ms = kPlanNow;
  s.expires_at_ms = kPlanNow + 60000;
  return s;
}

// Starts from a local snapshot with no GPU and 0 MB of RAM and relabels it as a remote endpoint
// without proof. ModelChoice shows that the recommended model set here is not chosen, because an
// opaque endpoint only takes a model the input names.
CapabilitySnapshot opaque(std::vector<ModelCapability> models = {}) {
  CapabilitySnapshot s = local(std::nullopt, 0, std::move(models));
  s.endpoint_kind = EndpointKind::RemoteOpaque;
  s.endpoint_fingerprint = remote_handshake::endpoint_fingerprint("http://gpu-host:11434");
  s.hardware.inference_remote = true;
  s.hardware.recommended_model = "remote-pick:1b";
  return s;
}

// Builds a host statement with 65536 MB of RAM, 24576 MB of VRAM and one model that has a digest
// and a 32768 window, expiring 45000 ms after kPlanNow. The arguments set which targets the host
// lets a caller apply and its optional context and concurrency limits.
HandshakePayload statement(bool cpu, bool gpu, std::optional<std::uint32_t> max_ctx, std::optional<std::uint32_t> max_concurrent) {
  HandshakePayload p;
  p.schema_version = "remote-capability-v1";
  p.endpoint = "http://gpu-host:11434";
  p.nonce = "nonce-0123456789abcdef";
  p.expires_at_ms = kPlanNow + 45000;
  p.host_id = "host";
  p.total_ram_mb = 65536;
  p.gpu_name = "RTX";
  p.gpu_vram_mb = 24576;
  p.max_context_tokens = max_ctx;
  p.max_concurrent = max_concurrent;
  p.can_apply_cpu = cpu;
  p.can_apply_gpu = gpu;
  p.models = {{"qwen2.5-coder:7b", "sha256:abc", 4683000000, 32768}};
  return p;
}

// Builds a proven snapshot from a payload: hardware and models come from the payload, and the
// snapshot expires with the statement, so proven plans expire at kPlanNow + 45000.
CapabilitySnapshot proven(HandshakePayload p) {
  CapabilitySnapshot s;
  s.endpoint_kind = EndpointKind::RemoteHandshake;
  s.endpoint_fingerprint = remote_handshake::endpoint_fingerprint(p.endpoint);
  s.hardware = remote_handshake::hardware_from_handshake(p);
  s.models = handshake_capabilities(p);
  s.generated_at_ms = kPlanNow;
  s.expires_at_ms = p.expires_at_ms;
  s.remote_handshake = std::move(p);
  return s;
}

// Defaults to an automatic strict chat request with no context asked, so each test passes only
// what it varies.
PlanInput plan_input(std::optional<std::string> m, WorkloadRole role = WorkloadRole::Chat,
                ExecutionPreference pref = ExecutionPreference::AutoStrict, std::optional<std::uint32_t> ctx = std::nullopt) {
  PlanInput in;
  in.model = std::move(m);
  in.role = role;
  in.preference = pref;
  in.requested_context_tokens = ctx;
  return in;
}

// Keeps the plan order, so one vector comparison checks both which entries exist and their
// sequence.
std::vector<std::string> sources(const ExecutionPlan& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan.evidence) out.push_back(e.source);
  return out;
}

// Planning's clock, fixed.
const remote_handshake::Clock plan_clock = [] { return kPlanNow; };

// An empty fixture that only groups the planner tests under one name.
class Planning : public ::testing::Test {};

// Pins the identity hash for one known input and checks that the builder reaches the same value,
// so a change to the recipe or to what the builder feeds into it shows up here.
TEST_F(Planning, TheWorkedPlanIdentity) {
  const std::string fp = remote_handshake::endpoint_fingerprint("http://127.0.0.1:11434");
  // The fingerprint is asserted first, so a change there is reported as a fingerprint change
  // rather than as a different plan identity.
  ASSERT_EQ(fp, "b26993598dffd1f1");
  // The last argument is the strict flag; flipping only that flag gives the second, different
  // identity.
  EXPECT_EQ(plan_identity(fp, EndpointKind::Local, WorkloadRole::Chat, "qwen2.5-coder:1.5b", "",
                          ExecutionPreference::AutoStrict, 1024, TargetKind::Cpu, true),
            "75bd96e89dcd418cdbf0085a");
  EXPECT_EQ(plan_identity(fp, EndpointKind::Local, WorkloadRole::Chat, "qwen2.5-coder:1.5b", "",
                          ExecutionPreference::AutoStrict, 1024, TargetKind::Cpu, false),
            "91999e8eb92ccc68ef8096f1");

  // The same plan through the builder: a CPU machine, the model without a digest, 1024 tokens asked.
  const CapabilitySnapshot s = local(std::nullopt, 16384, {plan_model("qwen2.5-coder:1.5b", 32768)});
  // 1024 is within the 8192 ceiling for 16384 MB with no GPU, so the admitted context that enters
  // the identity is 1024, matching the direct call above.
  PlanInput in = plan_input("qwen2.5-coder:1.5b", WorkloadRole::Chat, ExecutionPreference::AutoStrict, 1024);
  EXPECT_EQ(build_execution_plan(s, in, plan_clock).plan_id, "75bd96e89dcd418cdbf0085a");
  // The first build matches the strict identity, so strict is true by default on a plan input;
  // only setting it to false gives the second value.
  in.strict = false;
  EXPECT_EQ(build_execution_plan(s, in, plan_clock).plan_id, "91999e8eb92ccc68ef8096f1");

  // The recipe byte for byte: a digest, every debug name, the context in little-endian order.
  std::string bytes = "resource-plan-v1" + fp + "RemoteHandshake" + "index" + "m:1" + "sha256:d" + "GpuOnly";
  // 73728 is 0x00012000, so its four little-endian bytes are 00 20 01 00. The explicit length 4
  // keeps the leading zero byte, which the char-pointer constructor would read as the end of the
  // string.
  bytes += std::string("\x00\x20\x01\x00", 4);  // 73728
  bytes += "Gpu";
  bytes += "true";
  // The identity is the first 24 hex characters (12 bytes) of the SHA-256 of the concatenated
  // bytes, with no separators between fields.
  EXPECT_EQ(plan_identity(fp, EndpointKind::RemoteHandshake, WorkloadRole::Index, "m:1", "sha256:d",
                          ExecutionPreference::GpuOnly, 73728, TargetKind::Gpu, true),
            test_support::sha256_hex(bytes).substr(0, 24));
}

// Each change below differs from the base in one field. The base is a GPU plan on 8192 MB of VRAM
// whose admitted 8192 tokens are capped by the model window.
TEST_F(Planning, WhatChangesThePlanIdentity) {
  const CapabilitySnapshot s =
      local(8192, 16384, {plan_model("llama3:8b", 8192, "sha256:1"), plan_model("qwen2.5:7b", 32768, "sha256:2")});
  const PlanInput base = plan_input("llama3:8b");
  const std::string id = build_execution_plan(s, base, plan_clock).plan_id;
  // The identity is 24 hex characters, and building twice gives the same value, so it depends only
  // on its inputs.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(build_execution_plan(s, base, plan_clock).plan_id, id);

  PlanInput changed = base;
  changed.strict = false;
  EXPECT_NE(build_execution_plan(s, changed, plan_clock).plan_id, id);
  changed = base;
  changed.preference = ExecutionPreference::CpuOnly;
  EXPECT_NE(build_execution_plan(s, changed, plan_clock).plan_id, id);
  changed = base;
  // 4096 lowers the admitted context below the base's 8192, and the admitted value is part of the
  // hashed bytes.
  changed.requested_context_tokens = 4096;
  EXPECT_NE(build_execution_plan(s, changed, plan_clock).plan_id, id);
  changed.requested_context_tokens = 100000;  // capped to the ceiling: the admitted context is unchanged
  EXPECT_EQ(build_execution_plan(s, changed, plan_clock).plan_id, id);
  changed = base;
  // The role is hashed by its name, so any other role gives another identity.
  changed.role = WorkloadRole::Ghost;
  EXPECT_NE(build_execution_plan(s, changed, plan_clock).plan_id, id);

  // Two names that differ in ASCII case: another identity, the same window and digest.
  changed = base;
  // Window and digest lookups ignore ASCII case, so the upper-case name finds the same entry. The
  // identity and the model evidence keep the name exactly as given.
  changed.model = "LLAMA3:8B";
  const ExecutionPlan upper = build_execution_plan(s, changed, plan_clock);
  EXPECT_NE(upper.plan_id, id);
  EXPECT_EQ(upper.maximum_context_tokens, 8192u);
  EXPECT_EQ(plan_compact(upper.find_evidence("resource_plan.model")->value), R"({"digest":"sha256:1","name":"LLAMA3:8B"})");

  // The same input on another endpoint.
  CapabilitySnapshot other = s;
  // Only the fingerprint differs, so the endpoint is part of the identity even when hardware and
  // models are identical.
  other.endpoint_fingerprint = remote_handshake::endpoint_fingerprint("http://127.0.0.1:11435");
  EXPECT_NE(build_execution_plan(other, base, plan_clock).plan_id, id);
}

// Each row gives a snapshot, an input and the fields the plan must hold. Rows are grouped by
// endpoint kind so thresholds can be read off neighbouring rows: 8000 MB of RAM gives 4096 tokens,
// 7999 MB gives 2048, 16384 MB gives 8192 and 32000 MB gives 16384.
TEST_F(Planning, TableOfPlans) {
  struct Case {
    std::string what;
    CapabilitySnapshot snapshot;
    PlanInput input;
    TargetKind target;
    ResidencyState residency;
    std::optional<std::uint32_t> maximum;
    std::optional<std::uint32_t> admitted;
    std::uint32_t queue_slots;
    std::string keep_alive;
    std::string reason;
  };
  // A window of 131072 is above every ceiling below, so the maximum in each row comes from the
  // hardware or the endpoint, not from the model.
  const auto big = std::vector<ModelCapability>{plan_model("qwen2.5-coder:7b", 131072)};
  const std::string local_reason = "backend capability snapshot";
  const std::string opaque_reason = "remote capability unknown; conservative context and residency";
  const std::string proven_reason = "authenticated remote capability handshake";
  using R = WorkloadRole;
  using P = ExecutionPreference;
  using T = TargetKind;
  using S = ResidencyState;
  // keep_alive is compared as compact JSON: chat and warmup keep the model loaded with -1, ghost
  // and index use the string "30s", and embed uses 0. VRAM of 0 plans like no GPU. On a GPU, 8192
  // MB gives 16384 tokens and two slots, 12000 MB gives 32768 and three, and 4096 MB gives 4096
  // and one. An opaque endpoint is held to 2048 tokens and one slot. A proven host uses its stated
  // limits: concurrency 12 becomes 8, 0 or absent becomes 1, and an absent context limit gives
  // 2048.
  const std::vector<Case> cases = {
      // A local machine without a GPU, every role.
      {"cpu chat", local(std::nullopt, 16384, big), plan_input("qwen2.5-coder:7b"), T::Cpu, S::FullCpu, 8192, 8192, 2, "-1", local_reason},
      {"cpu ghost", local(std::nullopt, 16384, big), plan_input("qwen2.5-coder:7b", R::Ghost), T::Cpu, S::FullCpu, 8192, 8192, 2, "\"30s\"", local_reason},
      {"cpu embed", local(std::nullopt, 16384, big), plan_input("qwen2.5-coder:7b", R::Embed), T::Cpu, S::FullCpu, 8192, 8192, 2, "0", local_reason},
      {"cpu index", local(std::nullopt, 16384, big), plan_input("qwen2.5-coder:7b", R::Index), T::Cpu, S::FullCpu, 8192, 8192, 2, "\"30s\"", local_reason},
      {"cpu warmup", local(std::nullopt, 16384, big), plan_input("qwen2.5-coder:7b", R::Warmup), T::Cpu, S::FullCpu, 8192, 8192, 2, "-1", local_reason},
      {"cpu 8000 MB", local(std::nullopt, 8000, big), plan_input("qwen2.5-coder:7b"), T::Cpu, S::FullCpu, 4096, 4096, 2, "-1", local_reason},
      {"cpu 7999 MB", local(std::nullopt, 7999, big), plan_input("qwen2.5-coder:7b"), T::Cpu, S::FullCpu, 2048, 2048, 2, "-1", local_reason},
      {"cpu 32000 MB", local(std::nullopt, 32000, big), plan_input("qwen2.5-coder:7b"), T::Cpu, S::FullCpu, 16384, 16384, 2, "-1", local_reason},
      {"zero VRAM is no GPU", local(0, 16384, big), plan_input("qwen2.5-coder:7b"), T::Cpu, S::FullCpu, 8192, 8192, 2, "-1", local_reason},
      // A local GPU.
      {"gpu 8192", local(8192, 16384, big), plan_input("qwen2.5-coder:7b"), T::Gpu, S::NotLoaded, 16384, 16384, 2, "-1", local_reason},
      {"gpu 12000", local(12000, 16384, big), plan_input("qwen2.5-coder:7b"), T::Gpu, S::NotLoaded, 32768, 32768, 3, "-1", local_reason},
      {"gpu 4096", local(4096, 16384, big), plan_input("qwen2.5-coder:7b"), T::Gpu, S::NotLoaded, 4096, 4096, 1, "-1", local_reason},
      {"gpu 1999", local(1999, 16384, big), plan_input("qwen2.5-coder:7b"), T::Gpu, S::NotLoaded, 1024, 1024, 1, "-1", local_reason},
      {"gpu, cpu only", local(8192, 16384, big), plan_input("qwen2.5-coder:7b", R::Chat, P::CpuOnly), T::Cpu, S::FullCpu, 8192, 8192, 2, "-1", local_reason},
      {"gpu only, no gpu", local(std::nullopt, 16384), plan_input("unknown:1b", R::Chat, P::GpuOnly), T::Unknown, S::Unknown, 8192, 8192, 2, "-1",
       "GPU_ONLY_REQUIRES_PROVEN_GPU_CAPACITY"},
      {"gpu only", local(8192, 16384, big), plan_input("qwen2.5-coder:7b", R::Chat, P::GpuOnly), T::Gpu, S::NotLoaded, 16384, 16384, 2, "-1", local_reason},
      // A remote endpoint without proof.
      {"opaque without model", opaque(), plan_input(std::nullopt, R::Chat, P::AutoStrict, 4096), T::Unknown, S::Unknown, std::nullopt, 2048, 1, "-1",
       "REMOTE_OPAQUE_REQUIRES_EXPLICIT_MODEL"},
      {"opaque", opaque({plan_model("m:1", 8192)}), plan_input("m:1", R::Ghost), T::Unknown, S::Unknown, 2048, 2048, 1, "\"30s\"", opaque_reason},
      {"opaque gpu only", opaque(), plan_input("m:1", R::Embed, P::GpuOnly), T::Unknown, S::Unknown, 2048, 2048, 1, "0", opaque_reason},
      // A proven remote host (24576 MB of VRAM, 16384 tokens, 4 at once).
      {"proven", proven(statement(true, true, 16384, 4)), plan_input("qwen2.5-coder:7b"), T::Gpu, S::NotLoaded, 16384, 16384, 4, "-1", proven_reason},
      {"proven warmup", proven(statement(true, true, 16384, 4)), plan_input("qwen2.5-coder:7b", R::Warmup), T::Gpu, S::NotLoaded, 16384, 16384, 4, "-1", proven_reason},
      {"proven cpu only", proven(statement(true, true, 16384, 4)), plan_input("qwen2.5-coder:7b", R::Index, P::CpuOnly), T::Cpu, S::FullCpu, 16384, 16384, 4, "\"30s\"", proven_reason},
      {"proven, no gpu allowed", proven(statement(true, false, 4096, 12)), plan_input("qwen2.5-coder:7b"), T::Cpu, S::FullCpu, 4096, 4096, 8, "-1", proven_reason},
      {"proven, no gpu allowed, gpu only", proven(statement(true, false, 4096, 0)), plan_input("qwen2.5-coder:7b", R::Chat, P::GpuOnly), T::Unknown, S::Unknown, 4096, 4096, 1, "-1", proven_reason},
      {"proven, no limits", proven(statement(false, true, std::nullopt, std::nullopt)), plan_input(std::nullopt), T::Gpu, S::NotLoaded, 2048, 2048, 1, "-1", proven_reason},
  };
  // A GpuOnly request without proven VRAM keeps the CPU sizes but leaves target and residency
  // unknown, and the reason field carries a code instead of the snapshot text. Every plan has one
  // engine slot and carries the input role and the snapshot's endpoint unchanged.
  for (const auto& c : cases) {
    const ExecutionPlan p = build_execution_plan(c.snapshot, c.input, plan_clock);
    EXPECT_EQ(p.target, c.target) << c.what;
    EXPECT_EQ(p.residency, c.residency) << c.what;
    EXPECT_EQ(p.maximum_context_tokens, c.maximum) << c.what;
    EXPECT_EQ(p.admitted_context_tokens, c.admitted) << c.what;
    EXPECT_EQ(p.queue_slots, c.queue_slots) << c.what;
    EXPECT_EQ(p.engine_slots, 1u) << c.what;
    EXPECT_EQ(plan_compact(p.keep_alive), c.keep_alive) << c.what;
    EXPECT_EQ(p.reason, c.reason) << c.what;
    EXPECT_EQ(p.role, c.input.role) << c.what;
    EXPECT_EQ(p.endpoint_kind, c.snapshot.endpoint_kind) << c.what;
    EXPECT_EQ(p.endpoint_fingerprint, c.snapshot.endpoint_fingerprint) << c.what;
    EXPECT_EQ(p.version, "resource-plan-v1") << c.what;
  }
}

// Order of choice: a given name, trimmed and used even if not installed; a blank name counts as
// none; then the snapshot's recommended model, trimmed; then an installed chat model that does not
// support thinking.
TEST_F(Planning, ModelChoice) {
  CapabilitySnapshot s = local(std::nullopt, 16384, {plan_model("r1-thinker:7b", 0), plan_model("chatty:3b", 0)});
  // Both entries support chat; marking the first as a thinking model is what sends the choice
  // below to the second.
  s.models[0].supports_thinking = true;
  EXPECT_EQ(choose_model(s, plan_input("  given:1b \t")), "given:1b");
  EXPECT_EQ(choose_model(s, plan_input("   ")), "chatty:3b") << "a blank input model is no model";
  // Once set, the recommendation outranks the installed list.
  s.hardware.recommended_model = " recommended:2b ";
  EXPECT_EQ(choose_model(s, plan_input(std::nullopt)), "recommended:2b");
  s.hardware.recommended_model.clear();
  s.models[1].supports_chat = false;
  // With no recommendation, the thinking model skipped and the other unable to chat, nothing is
  // chosen.
  EXPECT_EQ(choose_model(s, plan_input(std::nullopt)), std::nullopt);
  EXPECT_EQ(choose_model(opaque({plan_model("m:1", 0)}), plan_input(std::nullopt)), std::nullopt)
      << "a remote opaque endpoint takes no model it was not given";
  EXPECT_EQ(choose_model(opaque(), plan_input("m:1")), "m:1");
}

// 16384 MB with no GPU caps every context at 8192. The rows show a floor of 512 applied both to
// small requests and to small windows, and a request of 0 treated as a small request, not as
// absent.
TEST_F(Planning, ContextRules) {
  const CapabilitySnapshot s = local(std::nullopt, 16384, {plan_model("small:1b", 300), plan_model("big:7b", 131072)});
  struct Case {
    std::string model;
    std::optional<std::uint32_t> requested;
    std::optional<std::uint32_t> maximum;
    std::optional<std::uint32_t> admitted;
  } cases[] = {
      {"big:7b", 100, 8192, 512},
      {"big:7b", 100000, 8192, 8192},
      {"big:7b", 4096, 8192, 4096},
      {"big:7b", 0, 8192, 512},
      {"small:1b", std::nullopt, 512, 512},  // a window of 300 is raised to the floor
      {"small:1b", 400, 512, 512},
      {"unknown:1b", std::nullopt, 8192, 8192},  // an unknown window counts as 32768
  };
  // The requested value is copied into the plan as given, even when the admitted value differs
  // from it.
  for (const auto& c : cases) {
    const ExecutionPlan p = build_execution_plan(s, plan_input(c.model, WorkloadRole::Chat, ExecutionPreference::AutoStrict, c.requested), plan_clock);
    EXPECT_EQ(p.requested_context_tokens, c.requested) << c.model;
    EXPECT_EQ(p.maximum_context_tokens, c.maximum) << c.model;
    EXPECT_EQ(p.admitted_context_tokens, c.admitted) << c.model;
  }
}

// Window lookup matches names by prefix in either direction after trimming the request and
// ignoring ASCII case, and the first listed match wins.
TEST_F(Planning, ModelContextWindow) {
  const std::vector<ModelCapability> models = {plan_model("qwen2.5:7b", 4096), plan_model("Llama3:latest", 8192),
                                               plan_model("zero:1b", 0), plan_model("qwen2.5-coder:7b", 65536)};
  struct Case {
    std::string name;
    std::optional<std::uint32_t> window;
  } cases[] = {
      {"llama3", 8192},                // the installed name begins with the request
      {" LLAMA3:LATEST ", 8192},       // trimmed, ASCII case ignored
      {"llama3:8b-instruct", 8192},    // the request begins with the part before ":"
      {"qwen2.5-coder:7b", 4096},      // the first match wins: the request begins with "qwen2.5"
      {"zero:1b", std::nullopt},       // a window of 0 is unknown
      {"mistral", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_context_window(models, c.name), c.window) << c.name;
  // context_name_matches takes the installed name first and the request second. Only the request
  // is trimmed, so a leading space on the installed side prevents a match.
  EXPECT_FALSE(context_name_matches(" llama3:latest", "llama3")) << "the installed name is not trimmed";
  // A request that extends an installed name also matches. The installed name has no colon here,
  // so the whole name is the part compared.
  EXPECT_TRUE(context_name_matches("nomic", "nomic-embed-text"));
}

// Checks the evidence list a plan carries, in order: kinds, values and expiries for a local GPU,
// unknown VRAM, zero VRAM, an opaque endpoint and proven hosts.
TEST_F(Planning, EvidenceOfAPlan) {
  // A local GPU plan with a model: the eight entries of a local endpoint.
  const ExecutionPlan gpu = build_execution_plan(local(8192, 16384, {plan_model("m:1", 0, "sha256:x")}), plan_input("m:1"), plan_clock);
  EXPECT_EQ(sources(gpu), (std::vector<std::string>{"resource_plan.endpoint", "resource_plan.target",
                                                    "resource_plan.context", "resource_plan.concurrency",
                                                    "resource_plan.keep_alive", "resource_plan.gpu_capacity",
                                                    "resource_plan.model", "hardware.capacity"}));
  // The endpoint entry is DERIVED and has no expires_at_ms key. Of these entries, only the
  // OBSERVED ones carry an expiry.
  EXPECT_EQ(plan_compact(evidence_to_value(gpu.evidence[0])),
            R"({"captured_at_ms":1700000000000,"kind":"DERIVED","source":"resource_plan.endpoint","value":{"kind":"LOCAL"}})");
  // requested is null because no context was asked. The 16384 ceiling for 8192 MB of VRAM becomes
  // both maximum and admitted, since the model's window of 0 counts as unknown.
  EXPECT_EQ(plan_compact(gpu.evidence[2].value), R"({"admitted":16384,"maximum":16384,"requested":null,"unit":"tokens"})");
  EXPECT_EQ(plan_compact(gpu.evidence[3].value), R"({"engine_slots":1,"queue_slots":2,"unit":"requests"})");
  // Chat keeps the model loaded with -1, yet explicit_unload is still true.
  EXPECT_EQ(plan_compact(gpu.evidence[4].value), R"({"explicit_unload":true,"keep_alive":-1,"role":"CHAT"})");
  EXPECT_EQ(plan_compact(gpu.evidence[5].value), R"({"proven":true,"required":false,"target":"GPU"})");
  EXPECT_EQ(plan_compact(gpu.evidence[6].value), R"({"digest":"sha256:x","name":"m:1"})");
  // The hardware entry takes its expiry from the snapshot, kPlanNow + 60000.
  EXPECT_EQ(plan_compact(evidence_to_value(gpu.evidence[7])),
            R"({"captured_at_ms":1700000000000,"expires_at_ms":1700000060000,"kind":"OBSERVED","source":"hardware.capacity",)"
            R"("value":{"gpu_vram_mb":8192,"total_ram_mb":16384,"unit":"MB"}})");

  // GPU only without known VRAM: the eighth entry says the VRAM is unknown.
  const ExecutionPlan unknown = build_execution_plan(local(std::nullopt, 16384), plan_input("m:1", WorkloadRole::Chat, ExecutionPreference::GpuOnly), plan_clock);
  // The count stays at eight, so the hardware position is filled either way, and its value is null
  // rather than 0.
  ASSERT_EQ(unknown.evidence.size(), 8u);
  EXPECT_EQ(plan_compact(evidence_to_value(unknown.evidence[7])),
            R"({"captured_at_ms":1700000000000,"kind":"UNKNOWN","note":"GPU VRAM unknown; do not treat as zero capacity",)"
            R"("source":"hardware.gpu_vram_mb","value":null})");
  // required is true because the input asked for GpuOnly. proven false and target UNKNOWN are what
  // AdmissionDecision refuses as FULL_TARGET_RESIDENCY_NOT_PROVEN.
  EXPECT_EQ(plan_compact(unknown.evidence[5].value), R"({"proven":false,"required":true,"target":"UNKNOWN"})");

  // VRAM present and 0: not proven, yet the capacity is observed.
  const ExecutionPlan zero = build_execution_plan(local(0, 16384), plan_input("m:1"), plan_clock);
  EXPECT_EQ(plan_compact(zero.evidence[7].value), R"({"gpu_vram_mb":0,"total_ram_mb":16384,"unit":"MB"})");
  // The plan falls back to CPU, and the capacity entry reads proven true for that CPU target.
  EXPECT_EQ(plan_compact(zero.evidence[5].value), R"({"proven":true,"required":false,"target":"CPU"})");

  // A remote opaque endpoint without a model: neither the model nor the hardware.
  const ExecutionPlan none = build_execution_plan(opaque(), plan_input(std::nullopt), plan_clock);
  EXPECT_EQ(sources(none).size(), 6u);
  EXPECT_EQ(none.find_evidence("resource_plan.model"), nullptr);
  // proven and required are both false: the opaque endpoint proves nothing, and the automatic
  // preference does not demand a GPU.
  EXPECT_EQ(plan_compact(none.evidence[5].value), R"({"proven":false,"required":false,"target":"UNKNOWN"})");

  // A proven host that allows both targets: its two records expire with the statement.
  const ExecutionPlan both = build_execution_plan(proven(statement(true, true, 16384, 4)), plan_input("qwen2.5-coder:7b"), plan_clock);
  // The model entry stays at index 6, and one handshake record per allowed target follows at 8 and
  // 9, CPU before GPU.
  ASSERT_EQ(both.evidence.size(), 10u);
  EXPECT_EQ(plan_compact(evidence_to_value(both.evidence[8])),
            R"({"captured_at_ms":1700000000000,"expires_at_ms":1700000045000,"kind":"OBSERVED",)"
            R"("source":"remote.capability_handshake.cpu","value":{"can_apply":true}})");
  EXPECT_EQ(both.evidence[9].source, "remote.capability_handshake.gpu");
  // The digest comes from the handshake's model list, since the input named only the model.
  EXPECT_EQ(plan_compact(both.evidence[6].value), R"({"digest":"sha256:abc","name":"qwen2.5-coder:7b"})");
  const ExecutionPlan cpu_only_host = build_execution_plan(proven(statement(true, false, 16384, 4)), plan_input("qwen2.5-coder:7b"), plan_clock);
  // A host that allows only CPU adds only the CPU record, so the list ends there with nine
  // entries.
  EXPECT_EQ(sources(cpu_only_host).back(), "remote.capability_handshake.cpu");
  EXPECT_EQ(cpu_only_host.evidence.size(), 9u);
}

// A plan expires with its snapshot, not at a fixed span after the clock. Cutting the snapshot to
// 30000 ms cuts the plan too, while generated_at_ms stays at the clock reading.
TEST_F(Planning, ThePlanExpiresWithItsSnapshot) {
  CapabilitySnapshot s = local(std::nullopt, 16384);
  EXPECT_EQ(build_execution_plan(s, plan_input("m:1"), plan_clock).expires_at_ms, kPlanNow + 60000);
  s.expires_at_ms = kPlanNow + 30000;
  const ExecutionPlan p = build_execution_plan(s, plan_input("m:1"), plan_clock);
  EXPECT_EQ(p.generated_at_ms, kPlanNow);
  EXPECT_EQ(p.expires_at_ms, kPlanNow + 30000);
}

// Builds each plan and then decides admission with the same input. A refused case carries a reason
// code, and admitted is true only when there is none.
TEST_F(Planning, AdmissionDecision) {
  struct Case {
    std::string what;
    CapabilitySnapshot snapshot;
    PlanInput input;
    std::optional<std::string> reason_code;
    std::string options;
  };
  // A window of 0 leaves the context to the hardware or endpoint ceiling.
  const auto m = std::vector<ModelCapability>{plan_model("m:1", 0)};
  using P = ExecutionPreference;
  // num_gpu is -1 for a GPU target and 0 for CPU, and is left out when the target is unknown.
  // num_ctx is the admitted context, left out when there is none. A proven host refuses a
  // preference it has not allowed, and with neither target allowed the automatic case is refused
  // too while still naming CPU options. An opaque endpoint admits an automatic request but refuses
  // CpuOnly.
  const std::vector<Case> cases = {
      {"local gpu only on a gpu", local(8192, 16384, m), plan_input("m:1", WorkloadRole::Chat, P::GpuOnly), std::nullopt,
       R"({"num_ctx":16384,"num_gpu":-1})"},
      {"local auto on a cpu", local(std::nullopt, 16384, m), plan_input("m:1"), std::nullopt, R"({"num_ctx":8192,"num_gpu":0})"},
      {"local gpu only, no gpu", local(std::nullopt, 16384, m), plan_input("m:1", WorkloadRole::Chat, P::GpuOnly),
       "FULL_TARGET_RESIDENCY_NOT_PROVEN", R"({"num_ctx":8192})"},
      {"local gpu only, no gpu, no model", local(std::nullopt, 16384), plan_input(std::nullopt, WorkloadRole::Chat, P::GpuOnly),
       "MODEL_REQUIRED", "{}"},
      {"opaque auto", opaque(), plan_input("m:1"), std::nullopt, R"({"num_ctx":2048})"},
      {"opaque cpu only", opaque(), plan_input("m:1", WorkloadRole::Chat, P::CpuOnly), "REMOTE_CAPABILITY_UNPROVEN", R"({"num_ctx":2048})"},
      {"opaque without model", opaque(), plan_input(std::nullopt, WorkloadRole::Chat, P::AutoStrict, 4096), "MODEL_REQUIRED",
       R"({"num_ctx":2048})"},
      {"proven cpu host, gpu only", proven(statement(true, false, 16384, 4)), plan_input("m:1", WorkloadRole::Chat, P::GpuOnly),
       "REMOTE_CAPABILITY_UNPROVEN", R"({"num_ctx":16384})"},
      {"proven gpu host, gpu only", proven(statement(false, true, 16384, 4)), plan_input("m:1", WorkloadRole::Chat, P::GpuOnly),
       std::nullopt, R"({"num_ctx":16384,"num_gpu":-1})"},
      {"proven gpu host, cpu only", proven(statement(false, true, 16384, 4)), plan_input("m:1", WorkloadRole::Chat, P::CpuOnly),
       "REMOTE_CAPABILITY_UNPROVEN", R"({"num_ctx":16384,"num_gpu":0})"},
      {"proven gpu host, auto", proven(statement(false, true, 16384, 4)), plan_input("m:1"), std::nullopt,
       R"({"num_ctx":16384,"num_gpu":-1})"},
      {"proven host, neither target, auto", proven(statement(false, false, 16384, 4)), plan_input("m:1"),
       "REMOTE_CAPABILITY_UNPROVEN", R"({"num_ctx":16384,"num_gpu":0})"},
  };
  for (const auto& c : cases) {
    const ExecutionPlan plan = build_execution_plan(c.snapshot, c.input, plan_clock);
    const AdmissionDecision d = admission_decision(plan, c.input);
    EXPECT_EQ(d.admitted, !c.reason_code) << c.what;
    EXPECT_EQ(d.reason_code, c.reason_code) << c.what;
    EXPECT_EQ(plan_compact(d.options), c.options) << c.what;
    // Every decision carries the same 30000 ms queue wait budget and a plan equal to the one it
    // was made from.
    EXPECT_EQ(d.queue_wait_budget_ms, 30000u) << c.what;
    EXPECT_EQ(d.plan, plan) << c.what;
  }
}

// Fixes the exact JSON text of each record type. Keys come out sorted, as the observed entry built
// with b before a shows.
TEST_F(Planning, JsonFormsOfTheRecords) {
  // A plan without a model: every key written, the absent ones null, the role upper case.
  const ExecutionPlan none = build_execution_plan(opaque(), plan_input(std::nullopt, WorkloadRole::Ghost), plan_clock);
  const std::string plan_json = plan_compact(plan_to_value(none));
  EXPECT_EQ(plan_json,
            R"({"admitted_context_tokens":null,"endpoint_fingerprint":")" + none.endpoint_fingerprint +
                R"(","endpoint_kind":"REMOTE_OPAQUE","engine_slots":1,"evidence":[)"
                R"({"captured_at_ms":1700000000000,"kind":"DERIVED","source":"resource_plan.endpoint","value":{"kind":"REMOTE_OPAQUE"}},)"
                R"({"captured_at_ms":1700000000000,"kind":"DERIVED","source":"resource_plan.target","value":{"target":"UNKNOWN"}},)"
                R"({"captured_at_ms":1700000000000,"kind":"POLICY","source":"resource_plan.context","value":{"admitted":null,"maximum":null,"requested":null,"unit":"tokens"}},)"
                R"({"captured_at_ms":1700000000000,"kind":"POLICY","source":"resource_plan.concurrency","value":{"engine_slots":1,"queue_slots":1,"unit":"requests"}},)"
                R"({"captured_at_ms":1700000000000,"kind":"POLICY","source":"resource_plan.keep_alive","value":{"explicit_unload":true,"keep_alive":"30s","role":"GHOST"}},)"
                R"({"captured_at_ms":1700000000000,"kind":"POLICY","source":"resource_plan.gpu_capacity","value":{"proven":false,"required":false,"target":"UNKNOWN"}}],)"
                R"("expires_at_ms":1700000060000,"generated_at_ms":1700000000000,"keep_alive":"30s","maximum_context_tokens":null,)"
                R"("model":null,"plan_id":")" + none.plan_id +
                R"(","queue_slots":1,"reason":"REMOTE_OPAQUE_REQUIRES_EXPLICIT_MODEL","requested_context_tokens":null,)"
                R"("residency":"UNKNOWN","role":"GHOST","target":"UNKNOWN","version":"resource-plan-v1"})");

  // The decision embeds the full plan text. With no admitted context there is no num_ctx, so
  // options is an empty object.
  const AdmissionDecision d = admission_decision(none, plan_input(std::nullopt));
  EXPECT_EQ(plan_compact(decision_to_value(d)),
            R"({"admitted":false,"options":{},"plan":)" + plan_json + R"(,"queue_wait_budget_ms":30000,"reason_code":"MODEL_REQUIRED"})");
  // Only the reason code is dropped, which shows that an absent code is written as null rather
  // than left out.
  AdmissionDecision admitted = d;
  admitted.admitted = true;
  admitted.reason_code.reset();
  EXPECT_NE(plan_compact(decision_to_value(admitted)).find(R"("reason_code":null)"), std::string::npos);

  // Evidence: four, five or six keys.
  EXPECT_EQ(plan_compact(evidence_to_value(Evidence::policy("p", 1, kPlanNow))), R"({"captured_at_ms":1700000000000,"kind":"POLICY","source":"p","value":1})");
  // An unknown entry adds a note key and writes its value as null.
  EXPECT_EQ(plan_compact(evidence_to_value(Evidence::unknown("u", "why", kPlanNow))),
            R"({"captured_at_ms":1700000000000,"kind":"UNKNOWN","note":"why","source":"u","value":null})");
  // An observed entry adds expires_at_ms exactly as given, here 7.
  EXPECT_EQ(plan_compact(evidence_to_value(Evidence::observed("o", JsonValue::object({{"b", 1}, {"a", 2}}), 7, kPlanNow))),
            R"({"captured_at_ms":1700000000000,"expires_at_ms":7,"kind":"OBSERVED","source":"o","value":{"a":2,"b":1}})");

  // A model entry without a digest has no digest key.
  EXPECT_EQ(plan_compact(model_capability_to_value(plan_model("m:1", 5))),
            R"({"context_window":5,"family":"","name":"m:1","quantization":"","size_bytes":0,"supports_chat":true,)"
            R"("supports_thinking":false,"supports_tools":false,"supports_vision":false})");
  EXPECT_NE(plan_compact(model_capability_to_value(plan_model("m:1", 5, "d"))).find(R"("digest":"d")"), std::string::npos);

  // A local snapshot has no remote_handshake key; a proven one shows the statement without its nonce.
  const std::string local_json = plan_compact(snapshot_to_value(local(std::nullopt, 16384)));
  EXPECT_EQ(local_json.find("remote_handshake"), std::string::npos);
  // Absent hardware values are written as null and counts as numbers, as cpu_clock_mhz null and
  // cpu_cores 0 show.
  EXPECT_NE(local_json.find(R"("hardware":{"cpu_arch":"","cpu_clock_mhz":null,"cpu_cores":0,"disk_free_mb":null,)"),
            std::string::npos);
  const std::string proven_json = plan_compact(snapshot_to_value(proven(statement(true, true, 1, 1))));
  EXPECT_NE(proven_json.find(R"("remote_handshake":{"can_apply_cpu":true,)"), std::string::npos);
  // The nonce key appears nowhere in the serialised proven snapshot.
  EXPECT_EQ(proven_json.find("nonce"), std::string::npos);

  // A default comparison is compatible, has no mismatches and is in shadow mode, with every legacy
  // and planned value null or 0 except the target set here.
  DecisionComparison c;
  c.planned_target = "CPU";
  EXPECT_EQ(plan_compact(comparison_to_value(c)),
            R"({"compatible":true,"legacy_context_tokens":null,"legacy_max_concurrent":null,"legacy_model":null,)"
            R"("legacy_target":null,"mismatches":[],"mode":"shadow","planned_context_tokens":null,"planned_engine_slots":0,)"
            R"("planned_model":null,"planned_queue_slots":0,"planned_target":"CPU"})");
}

// Expects one capability record per variant of every catalog entry, in catalog order.
TEST(CatalogCapabilities, OnePerEntryAndVariant) {
  const auto& models = catalog_capabilities();
  ASSERT_FALSE(models.empty());
  std::size_t variants = 0;
  for (const auto& entry : model_catalog::models()) variants += entry.variants.size();
  EXPECT_EQ(models.size(), variants);
  // The first record is named entry:variant, its family is the entry name, and its size is the
  // variant's number shifted left by 20, so 1 becomes 1048576 bytes.
  const auto& first_entry = model_catalog::models().front();
  EXPECT_EQ(models.front().name, first_entry.name + ":" + first_entry.variants.front().first);
  EXPECT_EQ(models.front().size_bytes, first_entry.variants.front().second << 20);
  EXPECT_EQ(models.front().family, first_entry.name);
  // Catalog records carry no digest, a window of 0 (unknown) and no quantization.
  for (const auto& m : models) {
    EXPECT_FALSE(m.digest) << m.name;
    EXPECT_EQ(m.context_window, 0u) << m.name;
    EXPECT_TRUE(m.quantization.empty()) << m.name;
  }
  // Chat only where the entry's tags say "chat".
  auto find = [&](std::string_view prefix) {
    // Returns the first record whose name starts with the prefix, or a default-constructed record
    // when none does.
    for (const auto& m : models) {
      if (m.name.starts_with(prefix)) return m;
    }
    return ModelCapability{};
  };
  EXPECT_FALSE(find("codellama:").supports_chat);
  EXPECT_FALSE(find("nomic-embed-text:").supports_chat);
}

}  // namespace
