// The admission procedure against the engine stand-in: every early exit with its code and message,
// whether the concurrency limiter was resized there (its log line), which exits reach the engine at
// all, the remote opaque and handshake branches, plan confirmation, the context ceiling, and the
// outcome per execution preference for each kind of broken /api/ps reply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.hpp"
#include "resource_planning/admission.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/async_run.hpp"
#include "support/runtime_fixture.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace std::chrono_literals;
using admission::AdmissionInput;
using admission::AdmissionResult;
using admission::ResidentClass;
using resource_plan::ExecutionPreference;
using test_support::Reply;
using test_support::ReplyEnd;
using wire_types::JsonValue;
using P = ExecutionPreference;

constexpr std::string_view kModel = "qwen2.5-coder:7b";

JsonValue parse(std::string_view text) { return wire_types::decode_document<JsonValue>(text).value(); }
std::string compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

class AdmissionProcedure : public test_support::PlanningFixture {
 public:
  using test_support::PlanningFixture::engine;

  // The engine scheduling whose limiter admission resizes.
  concurrency_limiter::EngineScheduling scheduling;

  AdmissionProcedure() {
    // A size no admission chooses, so that every resizing logs.
    scheduling.limiter().reconfigure(7, "test");
  }

  void gpu_machine(std::uint64_t vram_mb = 12288) {
    tools.output(test_support::tools::kNvidiaGpu, "NVIDIA GeForce RTX 3060, " + std::to_string(vram_mb) + "\n");
    forget_hardware();
    snapshots().clear();
  }
  void remote() { use_endpoint(engine.remote_base_url()); }
  void accept(const std::string& capabilities = std::string(test_support::kStatementCapabilities)) {
    remote();
    test_support::Statement s = statement();
    s.capabilities = capabilities;
    const std::string text = s.text();
    ASSERT_TRUE(handshakes().verify_and_store({text, test_support::hmac_sha256_hex(kSecret, text)},
                                              engine.remote_base_url()));
  }

  AdmissionInput input(P preference = P::AutoStrict, std::optional<std::uint32_t> requested = std::nullopt) const {
    AdmissionInput in;
    in.model = std::string(kModel);
    in.preference = preference;
    in.requested_num_ctx = requested;
    return in;
  }
  AdmissionResult admit(AdmissionInput in) {
    return test_support::run_async(admission::admit(snapshots(), scheduling.limiter(), std::move(in)));
  }

  // The limiter lines logged while `f` ran, as "<size> <reason>".
  template <class F>
  std::vector<std::string> resizes(F&& f) {
    logging::Capture capture;
    f();
    std::vector<std::string> out;
    constexpr std::string_view prefix = "concurrency limiter reconfigured max_concurrent=";
    for (const auto& e : capture.events()) {
      if (!e.message.starts_with(prefix)) continue;
      std::string rest = e.message.substr(prefix.size());
      const auto at = rest.find(" reason=");
      out.push_back(rest.substr(0, at) + " " + rest.substr(at + 8));
    }
    return out;
  }

  // The plan id that POST /runtime/plan would give for this input (strict true).
  std::string plan_id_for(const AdmissionInput& in) {
    auto snapshot = test_support::run_async(snapshots().collect(false));
    resource_plan::PlanInput p;
    p.model = in.model;
    p.requested_context_tokens = in.requested_num_ctx;
    p.preference = in.preference;
    p.role = in.role;
    return resource_plan::build_execution_plan(*snapshot, p, planning_clock).plan_id;
  }
};

TEST_F(AdmissionProcedure, EarlyExitsTheirCodesTheLimiterAndTheEngine) {
  struct Case {
    std::string_view what;
    std::function<void(AdmissionProcedure&)> setup;
    std::function<AdmissionInput(AdmissionProcedure&)> make;
    std::string_view code;
    std::string_view message;
    std::vector<std::string> resized;  // the limiter lines
    bool engine_called;
  };
  auto with_options = [](std::string_view options, P preference = P::AutoStrict) {
    return [=](AdmissionProcedure& t) {
      AdmissionInput in = t.input(preference, 4096);
      in.options = parse(options);
      return in;
    };
  };
  auto with_plan = [](std::string plan_id) {
    return [=](AdmissionProcedure& t) {
      AdmissionInput in = t.input();
      in.plan_id = plan_id;
      return in;
    };
  };
  auto plain = [](P preference) { return [=](AdmissionProcedure& t) { return t.input(preference, 4096); }; };
  auto none = [](AdmissionProcedure&) {};
  const std::vector<Case> cases = {
      {"num_gpu 2", none, with_options(R"({"num_gpu":2})"), "HYBRID_OFFLOAD_DETECTED",
       "num_gpu > 0 selects a partial layer count (hybrid offload)", {}, false},
      {"num_gpu -2 on a remote endpoint", [](AdmissionProcedure& t) { t.remote(); },
       with_options(R"({"num_gpu":-2})"), "HYBRID_OFFLOAD_DETECTED", "num_gpu must be 0 (FULL_CPU) or -1 (FULL_GPU)",
       {}, false},
      {"cpuKvCache without num_gpu", none, with_options(R"({"cpuKvCache":true})"), "HYBRID_OFFLOAD_DETECTED",
       "cpuKvCache with GPU layers implies hybrid KV offload", {}, false},
      {"a plan id of another input", none, with_plan("0123456789abcdef01234567"), "STALE_RESOURCE_PLAN",
       "resource plan is stale or belongs to another endpoint/model", {}, true},
      {"remote opaque, CPU_ONLY", [](AdmissionProcedure& t) { t.remote(); }, plain(P::CpuOnly),
       "REMOTE_CAPABILITY_UNPROVEN", "CPU_ONLY/GPU_ONLY requires an authenticated remote capability handshake",
       {"1 remote_opaque"}, false},
      {"remote opaque, GPU_ONLY", [](AdmissionProcedure& t) { t.remote(); }, plain(P::GpuOnly),
       "REMOTE_CAPABILITY_UNPROVEN", "CPU_ONLY/GPU_ONLY requires an authenticated remote capability handshake",
       {"1 remote_opaque"}, false},
      {"a statement without the GPU", [](AdmissionProcedure& t) {
         t.accept(R"("gpu_vram_mb":8000,"max_concurrent":20,"can_apply_cpu":true,"can_apply_gpu":false)");
       }, plain(P::AutoStrict), "REMOTE_CAPABILITY_UNPROVEN",
       "authenticated remote host cannot prove the requested target", {"8 remote_handshake"}, false},
      {"a statement without the CPU", [](AdmissionProcedure& t) {
         t.accept(R"("max_concurrent":0,"can_apply_cpu":false,"can_apply_gpu":true)");
       }, plain(P::CpuOnly), "REMOTE_CAPABILITY_UNPROVEN",
       "authenticated remote host cannot prove the requested target", {"1 remote_handshake"}, false},
      {"GPU_ONLY on a machine without GPU", none, plain(P::GpuOnly), "FULL_TARGET_RESIDENCY_NOT_PROVEN",
       "GPU_ONLY requires proven GPU capacity", {"2 inference_hardware"}, true},
      {"GPU_ONLY without telemetry", [](AdmissionProcedure& t) {
         t.gpu_machine();
         t.engine.on("/api/ps", Reply::json(500, R"({"error":"boom"})"));
       }, plain(P::GpuOnly), "RUNTIME_TELEMETRY_UNAVAILABLE", "Strict GPU_ONLY requires residency telemetry",
       {"3 inference_hardware"}, true},
      {"GPU_ONLY, loaded split", [](AdmissionProcedure& t) {
         t.gpu_machine(6000);
         t.engine.set_loaded({{"qwen2.5-coder:7b", 4000, 2000}});
       }, plain(P::GpuOnly), "HYBRID_OFFLOAD_DETECTED", "Partial CPU/GPU offload detected; hybrid execution forbidden",
       {"2 inference_hardware"}, true},
      {"GPU_ONLY, loaded on the CPU", [](AdmissionProcedure& t) {
         t.gpu_machine(4096);
         t.engine.set_loaded({{"qwen2.5-coder", 4000, 0}});
       }, plain(P::GpuOnly), "FULL_TARGET_RESIDENCY_NOT_PROVEN", "Expected FULL_GPU, observed FullCpu",
       {"1 inference_hardware"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    use_endpoint(engine.base_url());
    fresh_planning();
    engine.set_loaded({});
    engine.unscript("/api/ps");
    c.setup(*this);
    (void)test_support::run_async(hardware::inference_profile(hardware_cache(), endpoints()));  // the detection is not under test
    scheduling.limiter().reconfigure(7, "test");
    const AdmissionInput in = c.make(*this);
    const std::size_t before = engine.requests().size();
    std::optional<AdmissionResult> result;
    const auto lines = resizes([&] { result.emplace(admit(in)); });
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().code, c.code);
    EXPECT_EQ(result->error().message, c.message);
    EXPECT_EQ(lines, c.resized);
    EXPECT_EQ(engine.requests().size() > before, c.engine_called);
    // The other entry point runs the same procedure.
    auto again = test_support::run_async(admission::admit_for_model_with_plan(snapshots(), scheduling.limiter(), in));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), result->error());
  }
}

TEST_F(AdmissionProcedure, ThisMachineIsAdmittedOnTheCpu) {
  const std::size_t before = engine.requests().size();
  std::optional<AdmissionResult> a;
  EXPECT_EQ(resizes([&] { a.emplace(admit(input(P::AutoStrict, 8192))); }),
            std::vector<std::string>{"2 inference_hardware"});
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->num_ctx, 8192u) << "16384 MB of RAM: ceiling 8192";
  EXPECT_EQ(compact((*a)->options), R"({"num_gpu":0})");
  EXPECT_EQ((*a)->keep_alive, JsonValue(-1));
  EXPECT_EQ((*a)->queue_wait_budget_ms, 30000u);
  EXPECT_FALSE((*a)->gpu_target);
  EXPECT_FALSE((*a)->downgraded_to_cpu);
  EXPECT_FALSE((*a)->remote_opaque);
  EXPECT_EQ((*a)->residency, ResidentClass::NotLoaded);
  // The listing (tags, one show) and the loaded models, the listing first.
  std::vector<std::string> paths;
  for (std::size_t i = before; i < engine.requests().size(); ++i) paths.push_back(engine.requests()[i].path);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/api/ps");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/tags"), paths.end());

  // A second admission with the same size logs nothing.
  EXPECT_TRUE(resizes([&] { (void)admit(input()); }).empty());

  // Options of any JSON kind are pinned from an object; cpuKvCache and num_ctx leave.
  auto in = input(P::CpuOnly, 16384);
  in.options = parse(R"({"cpuKvCache":true,"num_gpu":"0","num_ctx":99,"temperature":0.5})");
  auto pinned = admit(in);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(compact(pinned->options), R"({"num_gpu":0,"temperature":0.5})");
  EXPECT_EQ(pinned->num_ctx, 8192u);
  in.options = parse("[1]");
  EXPECT_EQ(compact(admit(in)->options), R"({"num_gpu":0})");

  // The proven context lowers the ceiling without a floor; the admitted context keeps the floor.
  in = input(P::AutoStrict, 8192);
  in.maximum_proven_context_tokens = 300;
  EXPECT_EQ(admit(in)->num_ctx, 512u);
  in.requested_num_ctx = 256;
  EXPECT_EQ(admit(in)->num_ctx, 256u);
  in.requested_num_ctx.reset();
  EXPECT_EQ(admit(in)->num_ctx, std::nullopt);
}

TEST_F(AdmissionProcedure, GpuMachineCeilingFromTheModelWindowAndResidency) {
  test_support::StandinModel m;
  m.name = std::string(kModel);
  m.context_length = 4096;
  engine.set_models({m});
  gpu_machine(12000);
  auto a = admit(input(P::AutoStrict, 8192));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->num_ctx, 4096u);
  EXPECT_TRUE(a->gpu_target);
  EXPECT_EQ(compact(a->options), R"({"num_gpu":-1})");
  EXPECT_EQ(a->residency, ResidentClass::NotLoaded);

  // Loaded fully on the GPU: pinned there; loaded on the CPU: moved to the CPU.
  engine.set_loaded({{"qwen2.5-coder:7b", 4000, 3999}});
  a = admit(input());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->residency, ResidentClass::FullGpu);
  EXPECT_TRUE(a->gpu_target);
  engine.set_loaded({{"Qwen2.5-Coder:7b", 4000, 0}});
  a = admit(input());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->downgraded_to_cpu);
  EXPECT_FALSE(a->gpu_target);
  EXPECT_EQ(a->residency, ResidentClass::FullCpu);
  EXPECT_EQ(compact(a->options), R"({"num_gpu":0})");
}

TEST_F(AdmissionProcedure, RemoteOpaqueMakesNoEngineCall) {
  remote();
  struct Case {
    std::optional<std::uint32_t> requested;
    std::optional<std::uint32_t> proven;
    std::optional<std::uint32_t> num_ctx;
  } cases[] = {{8192, std::nullopt, 2048}, {100, std::nullopt, 512}, {std::nullopt, std::nullopt, std::nullopt},
               {8192, 1000, 1000}, {8192, 100, 512}};
  for (const auto& c : cases) {
    scheduling.limiter().reconfigure(7, "test");
    auto in = input(P::AutoStrict, c.requested);
    in.maximum_proven_context_tokens = c.proven;
    in.options = parse(R"({"num_gpu":-1,"num_ctx":5,"cpuKvCache":false,"top_p":0.9})");
    in.role = resource_plan::WorkloadRole::Ghost;
    const std::size_t before = engine.requests().size();
    std::optional<AdmissionResult> a;
    EXPECT_EQ(resizes([&] { a.emplace(admit(in)); }), std::vector<std::string>{"1 remote_opaque"});
    ASSERT_TRUE(*a);
    EXPECT_EQ(engine.requests().size(), before);
    EXPECT_EQ((*a)->num_ctx, c.num_ctx) << c.requested.value_or(0);
    EXPECT_TRUE((*a)->remote_opaque);
    EXPECT_EQ((*a)->residency, ResidentClass::Unknown);
    EXPECT_EQ(compact((*a)->options), R"({"top_p":0.9})");
    EXPECT_EQ((*a)->keep_alive, JsonValue("30s"));
  }
}

TEST_F(AdmissionProcedure, AcceptedStatementSizesTheLimiterAndCapsTheContext) {
  struct Case {
    std::string capabilities;
    std::string resized;
  } cases[] = {
      {R"("gpu_vram_mb":24576,"max_context_tokens":16384,"max_concurrent":4,"can_apply_cpu":true,"can_apply_gpu":true)",
       "4 remote_handshake"},
      {R"("gpu_vram_mb":24576,"max_context_tokens":16384,"max_concurrent":20,"can_apply_cpu":true,"can_apply_gpu":true)",
       "8 remote_handshake"},
      {R"("gpu_vram_mb":24576,"max_context_tokens":16384,"can_apply_cpu":true,"can_apply_gpu":true)",
       "1 remote_handshake"},
  };
  for (const auto& c : cases) {
    fresh_planning();
    accept(c.capabilities);
    scheduling.limiter().reconfigure(7, "test");
    std::optional<AdmissionResult> a;
    EXPECT_EQ(resizes([&] { a.emplace(admit(input(P::GpuOnly, 32768))); }), std::vector<std::string>{c.resized});
    ASSERT_TRUE(*a) << (*a).error().message;
    EXPECT_TRUE((*a)->gpu_target);
    EXPECT_FALSE((*a)->remote_opaque);
    EXPECT_EQ((*a)->num_ctx, 16384u) << "the statement's maximum";
    EXPECT_EQ(compact((*a)->options), R"({"num_gpu":-1})");
  }
}

TEST_F(AdmissionProcedure, PlanConfirmation) {
  AdmissionInput in = input(P::AutoStrict, 4096);
  in.options = parse(R"({"num_gpu":-1,"temperature":0.3})");
  const std::string id = plan_id_for(in);

  // Confirmed: the plan's context (at most the pinned one) goes into the options too.
  in.plan_id = id;
  auto a = admit(in);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->num_ctx, 4096u);
  EXPECT_EQ(compact(a->options), R"({"num_ctx":4096,"num_gpu":0,"temperature":0.3})");
  EXPECT_EQ(a->keep_alive, JsonValue(-1));
  EXPECT_FALSE(a->gpu_target);

  // Blank counts as not given; padded, another model, another role, or expired: stale.
  in.plan_id = " \t";
  a = admit(in);
  ASSERT_TRUE(a);
  EXPECT_EQ(compact(a->options), R"({"num_gpu":0,"temperature":0.3})") << "no plan: pinned for the CPU";
  for (std::string bad : {" " + id, id + " "}) {
    in.plan_id = bad;
    EXPECT_EQ(admit(in).error().code, "STALE_RESOURCE_PLAN");
  }
  in.plan_id = id;
  in.model = "llama3:8b";
  EXPECT_EQ(admit(in).error().code, "STALE_RESOURCE_PLAN");
  in.model = std::string(kModel);
  in.role = resource_plan::WorkloadRole::Ghost;
  EXPECT_EQ(admit(in).error().code, "STALE_RESOURCE_PLAN");
  in.role = resource_plan::WorkloadRole::Chat;
  // A plan of another endpoint.
  use_endpoint(engine.remote_base_url());
  EXPECT_EQ(admit(in).error().code, "STALE_RESOURCE_PLAN");
  use_endpoint(engine.base_url());
  EXPECT_TRUE(admit(in));
  // The rebuilt plan's expiry is checked against the clock (the cached snapshot's lifetime).
  set_clock(kNow + 10 * 60 * 1000);
  EXPECT_TRUE(admit(in)) << "a fresh snapshot gives the same identity (the identity holds no time)";
}

TEST_F(AdmissionProcedure, PlanRefusalsPassTheirCodeOn) {
  // GPU_ONLY on a machine without GPU: the rebuilt plan is refused by the decision.
  AdmissionInput in = input(P::GpuOnly, 4096);
  in.plan_id = plan_id_for(in);
  scheduling.limiter().reconfigure(7, "test");
  std::optional<AdmissionResult> a;
  EXPECT_TRUE(resizes([&] { a.emplace(admit(in)); }).empty()) << "refused before the limiter";
  ASSERT_FALSE(*a);
  EXPECT_EQ((*a).error().code, "FULL_TARGET_RESIDENCY_NOT_PROVEN");
  EXPECT_EQ((*a).error().message, resource_plan::kReasonGpuOnlyUnproven);
}

// Broken /api/ps replies: the telemetry is unavailable, or available without a usable entry.
TEST_F(AdmissionProcedure, BrokenResidencyRepliesPerPreference) {
  env.set("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "1");
  gpu_machine();
  auto late = Reply::json(200, R"({"models":[]})");
  late.head_delay = 1500ms;
  auto cut = Reply::stream({{0ms, R"({"models":[{"name":"qwen2.5-coder:7b",)"}});
  cut.end = ReplyEnd::Cut;
  struct Case {
    std::string what;
    Reply reply;
    // The outcome for AutoStrict, CpuOnly and GpuOnly: a residency name, or a refusal code.
    std::string auto_strict, cpu_only, gpu_only;
  };
  const std::string unavailable = "RUNTIME_TELEMETRY_UNAVAILABLE";
  const std::vector<Case> cases = {
      {"status 500", Reply::json(500, "{}"), "NotLoaded/GPU", "NotLoaded/CPU", unavailable},
      {"not JSON", Reply::text(200, "models: none"), "NotLoaded/GPU", "NotLoaded/CPU", unavailable},
      {"after the health time-out", late, "NotLoaded/GPU", "NotLoaded/CPU", unavailable},
      {"cut mid-body", cut, "NotLoaded/GPU", "NotLoaded/CPU", unavailable},
      {"models is text", Reply::json(200, R"({"models":"x"})"), "NotLoaded/GPU", "NotLoaded/CPU", "NotLoaded/GPU"},
      {"negative VRAM", Reply::json(200, R"({"models":[{"name":"qwen2.5-coder:7b","size":4000,"size_vram":-1}]})"),
       "FullCpu/CPU/downgraded", "FullCpu/CPU", "FULL_TARGET_RESIDENCY_NOT_PROVEN"},
      {"fractional VRAM", Reply::json(200, R"({"models":[{"name":"qwen2.5-coder:7b","size":4000,"size_vram":1.5e9}]})"),
       "FullCpu/CPU/downgraded", "FullCpu/CPU", "FULL_TARGET_RESIDENCY_NOT_PROVEN"},
      {"fractional size", Reply::json(200, R"({"models":[{"name":"qwen2.5-coder:7b","size":4.5e9,"size_vram":4000}]})"),
       "FullGpu/GPU", "FullCpu/CPU/downgraded", "FullGpu/GPU"},
      {"a 300-byte name and an empty one",
       Reply::json(200, R"({"models":[{"name":""},{"name":")" + std::string(300, 'q') + R"(","size_vram":5}]})"),
       "NotLoaded/GPU", "NotLoaded/CPU", "NotLoaded/GPU"},
  };
  for (const auto& c : cases) {
    for (P preference : {P::AutoStrict, P::CpuOnly, P::GpuOnly}) {
      engine.on("/api/ps", c.reply);
      const std::string& expected =
          preference == P::AutoStrict ? c.auto_strict : (preference == P::CpuOnly ? c.cpu_only : c.gpu_only);
      SCOPED_TRACE(c.what + " / " + std::string(resource_plan::debug_name(preference)));
      auto a = admit(input(preference, 2048));
      if (expected.find('/') == std::string::npos) {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().code, expected);
        EXPECT_EQ(admission::refusal_status(a.error()), expected == unavailable ? 503u : 409u);
        continue;
      }
      ASSERT_TRUE(a) << a.error().message;
      std::string got = std::string(admission::class_name(a->residency)) + (a->gpu_target ? "/GPU" : "/CPU") +
                        (a->downgraded_to_cpu ? "/downgraded" : "");
      EXPECT_EQ(got, expected);
    }
  }
  // Nothing stays held: the limiter is idle.
  EXPECT_FALSE(scheduling.generation_in_flight());
}

}  // namespace
