// The pure parts of admission: reading num_gpu, the option check, the /api/ps reply read into
// entries, matching and classifying an entry, the three option builders, the residency enforcement
// with its refusals, and the context ceiling by hardware.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource_planning/admission.hpp"
#include "wire_types/json/record.hpp"

namespace {

using admission::ResidentClass;
using admission::ResidentEntry;
using resource_plan::ExecutionPreference;
using resource_plan::TargetKind;
using wire_types::JsonValue;

JsonValue residency_parse(std::string_view text) { return wire_types::decode_document<JsonValue>(text).value(); }
std::string residency_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

TEST(AdmissionOptions, NumGpuIsReadFromIntegersAndPlainDecimalTexts) {
  struct Case {
    std::string_view options;
    std::optional<std::int64_t> num_gpu;
  } cases[] = {
      {R"({"num_gpu":0})", 0},
      {R"({"num_gpu":-1})", -1},
      {R"({"num_gpu":7})", 7},
      {R"({"num_gpu":9223372036854775807})", INT64_MAX},
      {R"({"num_gpu":9223372036854775808})", std::nullopt},
      {R"({"num_gpu":-9223372036854775808})", INT64_MIN},
      {R"({"num_gpu":123456789012345678901234567890})", std::nullopt},
      {R"({"num_gpu":-1.0})", std::nullopt},
      {R"({"num_gpu":1e2})", std::nullopt},
      {R"({"num_gpu":0.5})", std::nullopt},
      {R"({"num_gpu":"-1"})", -1},
      {R"({"num_gpu":"+2"})", 2},
      {R"({"num_gpu":"0"})", 0},
      {R"({"num_gpu":"-9223372036854775808"})", INT64_MIN},
      {R"({"num_gpu":"9223372036854775808"})", std::nullopt},
      {R"({"num_gpu":""})", std::nullopt},
      {R"({"num_gpu":"-"})", std::nullopt},
      {R"({"num_gpu":"+-1"})", std::nullopt},
      {R"({"num_gpu":" 1"})", std::nullopt},
      {R"({"num_gpu":"1 "})", std::nullopt},
      {R"({"num_gpu":"0x1"})", std::nullopt},
      {R"({"num_gpu":"1.0"})", std::nullopt},
      {R"({"num_gpu":true})", std::nullopt},
      {R"({"num_gpu":null})", std::nullopt},
      {R"({"num_gpu":[1]})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([{"num_gpu":1}])", std::nullopt},
      {R"("num_gpu")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(admission::read_num_gpu(residency_parse(c.options)), c.num_gpu) << c.options;
}

TEST(AdmissionOptions, SplitsAreRefusedInOrder) {
  constexpr std::string_view kv = "cpuKvCache with GPU layers implies hybrid KV offload";
  constexpr std::string_view partial = "num_gpu > 0 selects a partial layer count (hybrid offload)";
  constexpr std::string_view below = "num_gpu must be 0 (FULL_CPU) or -1 (FULL_GPU)";
  struct Case {
    std::string_view options;
    std::string_view refusal;  // empty: passes
  } cases[] = {
      {R"({"cpuKvCache":true,"num_gpu":0})", ""},
      {R"({"cpuKvCache":true,"num_gpu":"0"})", ""},
      {R"({"cpuKvCache":true})", kv},
      {R"({"cpuKvCache":true,"num_gpu":-1})", kv},
      {R"({"cpuKvCache":true,"num_gpu":0.0})", kv},
      {R"({"cpuKvCache":true,"num_gpu":5})", kv},
      {R"({"cpuKvCache":"true"})", ""},
      {R"({"cpuKvCache":1})", ""},
      {R"({"cpuKvCache":false,"num_gpu":-1})", ""},
      {R"({"cpuKvCache":null})", ""},
      {R"({"cpuKvCache":{}})", ""},
      {R"({"cpuKvCache":[true]})", ""},
      {R"({"num_gpu":2})", partial},
      {R"({"num_gpu":"+2"})", partial},
      {R"({"num_gpu":18446744073709551615})", ""},
      {R"({"num_gpu":-2})", below},
      {R"({"num_gpu":"-3"})", below},
      {R"({"num_gpu":-1.0})", ""},
      {R"({"num_gpu":"-1"})", ""},
      {R"({"num_gpu":"two"})", ""},
      {R"([1,2])", ""},
      {R"("x")", ""},
      {R"(null)", ""},
  };
  EXPECT_TRUE(admission::check_engine_options(std::nullopt));
  for (const auto& c : cases) {
    auto checked = admission::check_engine_options(residency_parse(c.options));
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.options;
    } else {
      ASSERT_FALSE(checked) << c.options;
      EXPECT_EQ(checked.error().code, "HYBRID_OFFLOAD_DETECTED") << c.options;
      EXPECT_EQ(checked.error().message, c.refusal) << c.options;
    }
  }
}

TEST(AdmissionResidency, ReplyEntries) {
  EXPECT_TRUE(admission::parse_resident_entries(residency_parse(R"({"models":"x"})")).empty());
  EXPECT_TRUE(admission::parse_resident_entries(residency_parse(R"({"models":null})")).empty());
  EXPECT_TRUE(admission::parse_resident_entries(residency_parse(R"([])")).empty());
  const auto entries = admission::parse_resident_entries(residency_parse(
      R"({"models":[{"name":5,"model":"llama3"},{"model":"llama3:latest","size":4000,"size_vram":4000},)"
      R"({"name":"","model":"x"},{"name":"a","size_vram":-5,"size":-1},{"name":"b","size_vram":1.5e9,"size":"9"},)"
      R"({"name":"c","size_vram":9223372036854775808},"text",{"name":"d"}]})"));
  const std::vector<ResidentEntry> expected = {
      {"llama3:latest", 4000, 4000}, {"a", -5, -1}, {"b", 0, std::nullopt}, {"c", 0, std::nullopt}, {"d", 0, std::nullopt}};
  EXPECT_EQ(entries, expected);
}

TEST(AdmissionResidency, MatchingAnEntry) {
  const std::vector<ResidentEntry> entries = {{"llama3:latest", 1, 2}, {"qwen2.5-coder:7b", 3, 4}, {"phi", 5, 6}};
  struct Case {
    std::string_view model;
    std::optional<std::string_view> found;
  } cases[] = {
      {"Llama3", "llama3:latest"},      {" llama3:latest ", "llama3:latest"}, {"llama3:8b", std::nullopt},
      {"llama3:lat", "llama3:latest"},  {"llama", std::nullopt},             {"QWEN2.5-CODER:7B", "qwen2.5-coder:7b"},
      {"qwen2.5-coder", "qwen2.5-coder:7b"}, {"phi:latest", "phi"},          {"phi3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = admission::find_resident(c.model, entries);
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.model;
    if (found) {
      EXPECT_EQ(found->name, *c.found) << c.model;
    }
  }
  // The first match in list order.
  EXPECT_EQ(admission::find_resident("m", {{"m:a", 1, 1}, {"m", 2, 2}})->size_vram, 1);
}

TEST(AdmissionResidency, Classification) {
  struct Case {
    ResidentEntry entry;
    TargetKind target;
    ResidentClass expected;
  } cases[] = {
      {{"m", 4000, 4000}, TargetKind::Cpu, ResidentClass::FullGpu},
      {{"m", 3999, 4000}, TargetKind::Gpu, ResidentClass::FullGpu},
      {{"m", 3998, 4000}, TargetKind::Gpu, ResidentClass::Hybrid},
      {{"m", 0, 4000}, TargetKind::Gpu, ResidentClass::FullCpu},
      {{"m", -1, 4000}, TargetKind::Gpu, ResidentClass::FullCpu},
      {{"m", 100, std::nullopt}, TargetKind::Gpu, ResidentClass::FullGpu},
      {{"m", 100, std::nullopt}, TargetKind::Cpu, ResidentClass::Hybrid},
      {{"m", 100, 0}, TargetKind::Gpu, ResidentClass::FullGpu},
      {{"m", 100, -7}, TargetKind::Cpu, ResidentClass::Hybrid},
      {{"m", INT64_MAX, INT64_MAX}, TargetKind::Cpu, ResidentClass::FullGpu},
      {{"m", 1, INT64_MAX}, TargetKind::Cpu, ResidentClass::Hybrid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission::classify_resident(c.entry, c.target), c.expected)
        << c.entry.size_vram << "/" << c.entry.size.value_or(-99);
  }
}

TEST(AdmissionOptions, PinningMergingAndOpaqueOptions) {
  EXPECT_EQ(residency_compact(admission::pin_options(residency_parse(R"({"num_ctx":4096,"cpuKvCache":false,"temperature":0.2})"), true)),
            R"({"num_gpu":-1,"temperature":0.2})");
  EXPECT_EQ(residency_compact(admission::pin_options(residency_parse(R"([1,2])"), false)), R"({"num_gpu":0})");
  EXPECT_EQ(residency_compact(admission::pin_options(residency_parse(R"("x")"), true)), R"({"num_gpu":-1})");
  EXPECT_EQ(residency_compact(admission::pin_options(residency_parse(R"({"num_gpu":"-1"})"), false)), R"({"num_gpu":0})");

  const JsonValue plan = residency_parse(R"({"num_ctx":2048,"num_gpu":0})");
  EXPECT_EQ(residency_compact(admission::merge_plan_options(residency_parse(R"({"num_gpu":-1,"cpuKvCache":true,"num_ctx":1,"seed":3})"), plan)),
            R"({"num_ctx":2048,"num_gpu":0,"seed":3})");
  EXPECT_EQ(residency_compact(admission::merge_plan_options(std::nullopt, residency_parse(R"({"num_gpu":-1})"))), R"({"num_gpu":-1})");
  EXPECT_EQ(residency_compact(admission::merge_plan_options(residency_parse("7"), residency_parse("[1]"))), "{}");
  EXPECT_EQ(residency_compact(admission::opaque_options(residency_parse(R"({"num_gpu":-1,"num_ctx":9,"top_k":4})"), plan)), R"({"top_k":4})");
  EXPECT_EQ(residency_compact(admission::opaque_options(std::nullopt, plan)), "{}");
}

TEST(AdmissionResidency, EnforcementExits) {
  const ResidentEntry cpu{"m", 0, 4000};
  const ResidentEntry gpu{"m", 4000, 4000};
  const ResidentEntry split{"m", 2000, 4000};
  const ResidentEntry vram_only{"m", 100, std::nullopt};
  using P = ExecutionPreference;
  struct Case {
    std::string_view what;
    std::optional<ResidentEntry> entry;
    bool telemetry;
    bool gpu_evidence;
    P preference;
    std::optional<TargetKind> plan_target;
    // Refusal code and message, or the outcome.
    std::string_view code;
    std::string_view message;
    bool gpu_target = false;
    bool downgraded = false;
    ResidentClass residency = ResidentClass::NotLoaded;
  } cases[] = {
      {"gpu only without evidence", std::nullopt, true, false, P::GpuOnly, std::nullopt,
       "FULL_TARGET_RESIDENCY_NOT_PROVEN", "GPU_ONLY requires proven GPU capacity"},
      {"gpu only without telemetry", std::nullopt, false, true, P::GpuOnly, std::nullopt,
       "RUNTIME_TELEMETRY_UNAVAILABLE", "Strict GPU_ONLY requires residency telemetry"},
      {"gpu only, telemetry without the model", std::nullopt, true, true, P::GpuOnly, std::nullopt, "", "", true},
      {"auto without telemetry pins the CPU", std::nullopt, false, false, P::AutoStrict, std::nullopt, "", "", false},
      {"auto with evidence pins the GPU", std::nullopt, false, true, P::AutoStrict, std::nullopt, "", "", true},
      {"cpu only with evidence", std::nullopt, false, true, P::CpuOnly, std::nullopt, "", "", false},
      {"gpu only, split", split, true, true, P::GpuOnly, std::nullopt, "HYBRID_OFFLOAD_DETECTED",
       "Partial CPU/GPU offload detected; hybrid execution forbidden"},
      {"auto, split: downgraded", split, true, true, P::AutoStrict, std::nullopt, "", "", false, true,
       ResidentClass::FullCpu},
      {"gpu only, on the CPU", cpu, true, true, P::GpuOnly, std::nullopt, "FULL_TARGET_RESIDENCY_NOT_PROVEN",
       "Expected FULL_GPU, observed FullCpu"},
      {"auto with evidence, on the CPU: downgraded", cpu, true, true, P::AutoStrict, std::nullopt, "", "", false, true,
       ResidentClass::FullCpu},
      {"auto without evidence, on the CPU", cpu, true, false, P::AutoStrict, std::nullopt, "", "", false, false,
       ResidentClass::FullCpu},
      {"gpu only, on the GPU", gpu, true, true, P::GpuOnly, std::nullopt, "", "", true, false, ResidentClass::FullGpu},
      {"cpu target, on the GPU: downgraded", gpu, true, false, P::CpuOnly, std::nullopt, "", "", false, true,
       ResidentClass::FullCpu},
      {"cpu only, VRAM without size: hybrid, downgraded", vram_only, true, true, P::CpuOnly, std::nullopt, "", "",
       false, true, ResidentClass::FullCpu},
      {"the plan's target wins over the preference", gpu, true, true, P::AutoStrict, TargetKind::Cpu, "", "", false,
       true, ResidentClass::FullCpu},
      {"plan for the GPU, on the GPU", gpu, true, true, P::CpuOnly, TargetKind::Gpu, "", "", true, false,
       ResidentClass::FullGpu},
  };
  for (const auto& c : cases) {
    admission::ResidencyInput in;
    in.entry = c.entry;
    in.telemetry_available = c.telemetry;
    in.requested_context = 4096;
    in.ceiling = 8192;
    in.base_options = residency_parse(R"({"temperature":0.1,"num_gpu":0,"num_ctx":1})");
    in.gpu_evidence = c.gpu_evidence;
    in.preference = c.preference;
    in.plan_target = c.plan_target;
    auto out = admission::enforce_residency(in);
    if (!c.code.empty()) {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().code, c.code) << c.what;
      EXPECT_EQ(out.error().message, c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(out) << c.what << ": " << out.error().message;
    EXPECT_EQ(out->gpu_target, c.gpu_target) << c.what;
    EXPECT_EQ(out->downgraded_to_cpu, c.downgraded) << c.what;
    EXPECT_EQ(out->residency, c.residency) << c.what;
    EXPECT_EQ(out->num_ctx, 4096u) << c.what;
    EXPECT_EQ(residency_compact(out->options), c.gpu_target ? R"({"num_gpu":-1,"temperature":0.1})"
                                                   : R"({"num_gpu":0,"temperature":0.1})")
        << c.what;
  }
}

TEST(AdmissionResidency, ContextAgainstTheCeiling) {
  struct Case {
    std::optional<std::uint32_t> requested;
    std::uint32_t ceiling;
    std::optional<std::uint32_t> num_ctx;
  } cases[] = {{8192, 300, 512}, {256, 300, 256}, {std::nullopt, 300, std::nullopt}, {8192, 4096, 4096},
               {4096, 4096, 4096}, {0, 4096, 0}, {1000, 0, 512}};
  for (const auto& c : cases) {
    admission::ResidencyInput in;
    in.requested_context = c.requested;
    in.ceiling = c.ceiling;
    auto out = admission::enforce_residency(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->num_ctx, c.num_ctx) << c.requested.value_or(0) << " under " << c.ceiling;
  }
  // The caller's options are checked again.
  admission::ResidencyInput in;
  in.base_options = residency_parse(R"({"num_gpu":3})");
  EXPECT_EQ(admission::enforce_residency(in).error().code, "HYBRID_OFFLOAD_DETECTED");
}

TEST(AdmissionContext, CeilingByHardwareAndWindow) {
  hardware::HardwareInfo gpu12;
  gpu12.gpu_vram_mb = 12000;
  gpu12.total_ram_mb = 4000;
  hardware::HardwareInfo ram16;
  ram16.total_ram_mb = 16000;
  EXPECT_EQ(admission::fit_context_tokens(4096, gpu12, TargetKind::Gpu), 4096u);
  EXPECT_EQ(admission::fit_context_tokens(std::nullopt, gpu12, TargetKind::Gpu), 32768u);
  EXPECT_EQ(admission::fit_context_tokens(0, gpu12, TargetKind::Gpu), 32768u);
  EXPECT_EQ(admission::fit_context_tokens(std::nullopt, gpu12, TargetKind::Cpu), 2048u);
  EXPECT_EQ(admission::fit_context_tokens(std::nullopt, ram16, TargetKind::Cpu), 8192u);
  EXPECT_EQ(admission::fit_context_tokens(std::nullopt, ram16, TargetKind::Gpu), 1024u);
  EXPECT_EQ(admission::fit_context_tokens(300, ram16, TargetKind::Cpu), 512u);
}

TEST(AdmissionResidency, ClassNames) {
  EXPECT_EQ(admission::class_name(ResidentClass::FullCpu), "FullCpu");
  EXPECT_EQ(admission::class_name(ResidentClass::NotLoaded), "NotLoaded");
}

}  // namespace
