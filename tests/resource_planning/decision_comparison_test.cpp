// The authority inventory and the comparison of plans with the older hardware-only decision: each
// mismatch code, the legacy values, the counters and the log line. Each test compares against a
// concurrency limiter of its own; the first one's is not set up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "resource_planning/resource_plan_shadow.hpp"
#include "server_core/concurrency_limiter.hpp"

namespace {

using namespace resource_plan;

// The fixed planning time; every snapshot built here expires at kNow + 60000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The fixed fingerprint appears in the log lines expected by CountersAndLogLine. inference_remote
// is true for every kind except Local.
CapabilitySnapshot snapshot(EndpointKind kind, std::optional<std::uint64_t> vram, std::uint64_t ram,
                            std::vector<ModelCapability> models, std::string recommended = "") {
  CapabilitySnapshot s;
  s.endpoint_kind = kind;
  s.endpoint_fingerprint = "0123456789abcdef";
  s.hardware.gpu_vram_mb = vram;
  s.hardware.total_ram_mb = ram;
  s.hardware.recommended_model = std::move(recommended);
  s.hardware.inference_remote = kind != EndpointKind::Local;
  s.models = std::move(models);
  s.expires_at_ms = kNow + 60000;
  return s;
}

ModelCapability model(std::string name, std::uint32_t window) {
  ModelCapability m;
  m.name = std::move(name);
  m.context_window = window;
  m.supports_chat = true;
  return m;
}

// A model of nullopt means no model is named, the only case in which the hardware recommendation
// is compared.
PlanInput input(std::optional<std::string> m, ExecutionPreference pref = ExecutionPreference::AutoStrict) {
  PlanInput in;
  in.model = std::move(m);
  in.preference = pref;
  return in;
}

// Planning's clock, fixed.
const remote_handshake::Clock planning_clock = [] { return kNow; };

class Comparison : public ::testing::Test {
 protected:
  DecisionComparison compare(const CapabilitySnapshot& s, const PlanInput& in) {
    // Plans with the fixed clock from the same snapshot and input, then compares that plan with
    // the legacy decision, reading the limiter's current size.
    return compare_decisions(s, in, build_execution_plan(s, in, planning_clock), limiter);
  }

  // The engine concurrency limiter whose current size the comparison reads.
  concurrency_limiter::ConcurrencyLimiter limiter;
};

TEST_F(Comparison, BeforeTheLimiterIsSetUpNoConcurrencyIsCompared) {
  // A newly constructed limiter has no snapshot yet, so the legacy concurrency is absent and
  // cannot produce a mismatch.
  ASSERT_FALSE(limiter.snapshot());
  const DecisionComparison c =
      compare(snapshot(EndpointKind::Local, 8192, 16384, {model("m:7b", 131072)}), input("m:7b"));
  EXPECT_EQ(c.legacy_max_concurrent, std::nullopt);
  EXPECT_TRUE(c.compatible);
}

TEST_F(Comparison, MismatchesAndLegacyValues) {
  // A size of 2 makes every case below expect a legacy_max_concurrent of 2.
  limiter.reconfigure(2, "test");
  struct Case {
    std::string what;
    CapabilitySnapshot snapshot;
    PlanInput input;
    std::vector<std::string> mismatches;
    std::optional<std::string> legacy_target;
    std::optional<std::uint32_t> legacy_context;
    std::optional<std::string> legacy_model;
  };
  using K = EndpointKind;
  using P = ExecutionPreference;
  // Worked cases: with GpuOnly and no VRAM, legacy picks CPU with 8192 tokens, giving
  // TARGET_CHANGED. A 300-token window is used as the legacy context with no floor. With no models
  // and 4000 MB of RAM, legacy gives 2048 and nothing differs. The recommendation " m:7b " is
  // trimmed to "m:7b". With 12000 MB of VRAM, legacy gives GPU with 32768 tokens, and 3 queue
  // slots against the limiter's 2 give CONCURRENCY_CHANGED.
  const std::vector<Case> cases = {
      {"8192 MB GPU, named model: compatible", snapshot(K::Local, 8192, 16384, {model("m:7b", 131072)}), input("m:7b"), {},
       "GPU", 16384, std::nullopt},
      {"remote opaque", snapshot(K::RemoteOpaque, std::nullopt, 0, {}), input("m:7b"),
       {"LEGACY_LOCAL_HARDWARE_FOR_REMOTE", "CONCURRENCY_CHANGED"}, std::nullopt, std::nullopt, std::nullopt},
      {"proven remote", snapshot(K::RemoteHandshake, 24576, 0, {}), input("m:7b"),
       {"LEGACY_LOCAL_HARDWARE_FOR_REMOTE", "CONCURRENCY_CHANGED"}, std::nullopt, std::nullopt, std::nullopt},
      {"gpu only without VRAM", snapshot(K::Local, std::nullopt, 16384, {model("m:7b", 131072)}), input("m:7b", P::GpuOnly),
       {"TARGET_CHANGED"}, "CPU", 8192, std::nullopt},
      {"cpu only on a GPU", snapshot(K::Local, 8192, 16384, {model("m:7b", 131072)}), input("m:7b", P::CpuOnly),
       {"TARGET_CHANGED", "CONTEXT_CEILING_CHANGED"}, "GPU", 16384, std::nullopt},
      {"window 300, no floor for the legacy context", snapshot(K::Local, std::nullopt, 16384, {model("tiny:1b", 300)}),
       input("tiny:1b"), {"CONTEXT_CEILING_CHANGED"}, "CPU", 300, std::nullopt},
      {"unknown window: the legacy ceiling", snapshot(K::Local, std::nullopt, 4000, {}), input("m:7b"), {}, "CPU", 2048,
       std::nullopt},
      {"the recommendation is the plan's model", snapshot(K::Local, std::nullopt, 16384, {model("m:7b", 4096)}, " m:7b "),
       input(std::nullopt), {}, "CPU", 4096, "m:7b"},
      {"no recommendation", snapshot(K::Local, std::nullopt, 16384, {model("m:7b", 4096)}), input(std::nullopt),
       {"MODEL_RECOMMENDATION_CHANGED"}, "CPU", 4096, std::nullopt},
      {"a named model is never a recommendation mismatch",
       snapshot(K::Local, std::nullopt, 16384, {model("m:7b", 4096)}, "other:1b"), input("m:7b"), {}, "CPU", 4096, "other:1b"},
      {"no model at all", snapshot(K::Local, std::nullopt, 16384, {}), input(std::nullopt), {}, "CPU", std::nullopt,
       std::nullopt},
      {"3 queue slots against a limiter of 2", snapshot(K::Local, 12000, 16384, {model("m:7b", 131072)}), input("m:7b"),
       {"CONCURRENCY_CHANGED"}, "GPU", 32768, std::nullopt},
  };
  for (const auto& c : cases) {
    const ExecutionPlan plan = build_execution_plan(c.snapshot, c.input, planning_clock);
    const DecisionComparison d = compare_decisions(c.snapshot, c.input, plan, limiter);
    EXPECT_EQ(d.mismatches, c.mismatches) << c.what;
    // A comparison is compatible exactly when its mismatch list is empty.
    EXPECT_EQ(d.compatible, c.mismatches.empty()) << c.what;
    EXPECT_EQ(d.mode, "shadow") << c.what;
    EXPECT_EQ(d.legacy_target, c.legacy_target) << c.what;
    EXPECT_EQ(d.legacy_context_tokens, c.legacy_context) << c.what;
    EXPECT_EQ(d.legacy_model, c.legacy_model) << c.what;
    EXPECT_EQ(d.legacy_max_concurrent, 2u) << c.what;
    // The planned values are copied from the plan, the target as its JSON text; engine slots are 1
    // in every case.
    EXPECT_EQ(d.planned_target, json_text(plan.target)) << c.what;
    EXPECT_EQ(d.planned_context_tokens, plan.maximum_context_tokens) << c.what;
    EXPECT_EQ(d.planned_model, plan.model) << c.what;
    EXPECT_EQ(d.planned_queue_slots, plan.queue_slots) << c.what;
    EXPECT_EQ(d.planned_engine_slots, 1u) << c.what;
  }
}

// Two comparisons run: a compatible local ghost one and an opaque remote chat one with two
// mismatch codes.
TEST_F(Comparison, CountersAndLogLine) {
  limiter.reconfigure(2, "test");
  logging::Capture capture;
  const ShadowMetrics before = shadow_metrics();
  PlanInput ghost = input("m:7b");
  ghost.role = WorkloadRole::Ghost;
  compare(snapshot(EndpointKind::Local, 8192, 16384, {model("m:7b", 131072)}), ghost);
  compare(snapshot(EndpointKind::RemoteOpaque, std::nullopt, 0, {}), input("m:7b"));
  const ShadowMetrics after = shadow_metrics();
  EXPECT_EQ(after.comparisons - before.comparisons, 2u);
  // The counter rose by 1 although the second comparison had 2 codes, so it counts mismatching
  // comparisons, not codes.
  EXPECT_EQ(after.mismatches - before.mismatches, 1u);
  // The compatible comparison logs at Info; the mismatching one is matched here at any level.
  EXPECT_EQ(capture.count("resource decision comparison endpoint_fingerprint=0123456789abcdef role=ghost compatible=true mismatch_count=0",
                          logging::Level::Info),
            1u);
  EXPECT_EQ(capture.count("resource decision comparison endpoint_fingerprint=0123456789abcdef role=chat compatible=false mismatch_count=2"),
            1u);
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("resource decision comparison")) {
      // Every comparison line goes to the "resource_shadow" target.
      EXPECT_EQ(e.target, "resource_shadow");
    }
  }
}

TEST(AuthorityInventory, SeventeenRowsInOrder) {
  // The inventory has 17 rows, checked at the ends and at indexes 6 and 13.
  ASSERT_EQ(AUTHORITY_INVENTORY.size(), 17u);
  EXPECT_EQ(AUTHORITY_INVENTORY.front().decision, "model_selection");
  EXPECT_EQ(AUTHORITY_INVENTORY[6].owner, "resource_plan::keep_alive_for_role + route enforcement");
  EXPECT_EQ(AUTHORITY_INVENTORY[13].owner, "remote_handshake::verify_and_store");
  EXPECT_EQ(AUTHORITY_INVENTORY.back().decision, "ux_plan_cache");
  std::size_t frontend = 0;
  // Adding the bool counts 1 for each row whose side is "frontend"; 3 are expected.
  for (const auto& row : AUTHORITY_INVENTORY) frontend += row.side == "frontend";
  EXPECT_EQ(frontend, 3u);
}

}  // namespace
