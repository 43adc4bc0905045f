// The pure GPU rules: integrated adapters, vendors and backends, the choice among adapters and its tie
// rule; and the records' JSON forms.

#include <gtest/gtest.h>

#include "hardware/hardware.hpp"

namespace {

using hardware::GpuCandidate;
using hardware::GpuVendor;

// Each name is judged on its own. The upper-case Intel row shows that case is ignored. The AMD
// rows show that only the plain "Radeon Graphics" wording counts as integrated: a trademark sign,
// a model number or a CPU name in front of it leaves the adapter not integrated, and so does an
// empty name.
TEST(GpuRules, IntegratedAdapters) {
  struct Case {
    const char* name;
    bool integrated;
  } cases[] = {
      {"Intel(R) UHD Graphics 770", true},
      {"Intel(R) Iris(R) Xe Graphics", true},
      {"Intel(R) HD Graphics 620", true},
      {"AMD Radeon Graphics", true},
      {"AMD RADEON GRAPHICS", true},
      {"AMD Radeon RX 7800 XT", false},
      {"AMD Radeon(TM) Graphics", false},
      {"AMD Ryzen 7 PRO 5850U with Radeon Graphics", false},
      {"Radeon Graphics rx", false},
      {"NVIDIA GeForce RTX 4090", false},
      {"", false},
      {"INTEL(R) UHD GRAPHICS", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hardware::is_integrated_gpu(c.name), c.integrated) << c.name;
}

// The backend is looked up from the vendor alone, so Unknown (Tesla T4, the basic display adapter)
// has no backend. NVIDIA maps to CUDA, Apple to Metal, and AMD and Intel both to Vulkan. The mixed
// rows fix the order of the tests: NVIDIA before AMD, and Apple before AMD.
TEST(GpuRules, VendorsAndBackends) {
  struct Case {
    const char* name;
    GpuVendor vendor;
    std::optional<std::string> backend;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", GpuVendor::Nvidia, "CUDA"},
      {"Quadro P1000", GpuVendor::Nvidia, "CUDA"},
      {"Tesla T4", GpuVendor::Unknown, std::nullopt},
      {"Apple M2", GpuVendor::Apple, "Metal"},
      {"AMD Radeon RX 6600", GpuVendor::Amd, "Vulkan"},
      {"Intel(R) Arc(TM) A770", GpuVendor::Intel, "Vulkan"},
      {"Microsoft Basic Display Adapter", GpuVendor::Unknown, std::nullopt},
      {"amd nvidia hybrid", GpuVendor::Nvidia, "CUDA"},  // the NVIDIA words are tested first
      {"Apple AMD", GpuVendor::Apple, "Metal"},
      {"Search architecture", GpuVendor::Intel, "Vulkan"},  // "arc" inside a longer word still counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hardware::gpu_vendor(c.name), c.vendor) << c.name;
    EXPECT_EQ(hardware::backend_for_vendor(hardware::gpu_vendor(c.name)), c.backend) << c.name;
  }
}

// Integrated adapters are set aside, and a discrete one of 2048 MB qualifies while 2047 MB does
// not. Among equals the later one wins. When none qualifies, the adapter with the most VRAM is
// returned with its VRAM set to 0, so D (2047 MB) beats the 1024 MB Intel one. An empty list
// yields nothing.
TEST(GpuRules, ChoosingAnAdapter) {
  struct Case {
    const char* label;
    std::vector<GpuCandidate> candidates;
    std::optional<GpuCandidate> chosen;
  } cases[] = {
      {"discrete beats integrated",
       {{"Intel(R) UHD Graphics 630", 1024, GpuVendor::Intel}, {"NVIDIA GeForce GTX 1650", 4096, GpuVendor::Nvidia}},
       GpuCandidate{"NVIDIA GeForce GTX 1650", 4096, GpuVendor::Nvidia}},
      {"the later of equals",
       {{"NVIDIA A", 8192, GpuVendor::Nvidia}, {"NVIDIA B", 8192, GpuVendor::Nvidia}, {"C", 100, GpuVendor::Unknown}},
       GpuCandidate{"NVIDIA B", 8192, GpuVendor::Nvidia}},
      {"an integrated adapter with much VRAM does not compete with a discrete one",
       {{"X", 2048, GpuVendor::Unknown}, {"Intel(R) Iris(R) Xe Graphics", 16384, GpuVendor::Intel}},
       GpuCandidate{"X", 2048, GpuVendor::Unknown}},
      {"none qualifies: the largest, with 0 MB",
       {{"Intel(R) UHD Graphics 630", 1024, GpuVendor::Intel}, {"D", 2047, GpuVendor::Unknown}},
       GpuCandidate{"D", 0, GpuVendor::Unknown}},
      {"none qualifies, equal: the later", {{"E", 0, GpuVendor::Unknown}, {"F", 0, GpuVendor::Unknown}},
       GpuCandidate{"F", 0, GpuVendor::Unknown}},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hardware::choose_gpu(c.candidates), c.chosen) << c.label;
}

// The compact form writes all 14 fields in declaration order, with unset optionals as null and an
// empty string for the unset recommended model.
TEST(HardwareRecords, JsonFormsKeepEveryKeyInOrder) {
  hardware::HardwareInfo cpu_only;
  cpu_only.total_ram_mb = 16384;
  cpu_only.recommended_model_reason = "r";
  cpu_only.cpu_cores = 8;
  cpu_only.cpu_arch = "x86_64";
  cpu_only.probe_source = "local_backend";
  EXPECT_EQ(wire_types::to_compact(cpu_only).value(),
            R"({"total_ram_mb":16384,"gpu_name":null,"gpu_vram_mb":null,"recommended_model":"",)"
            R"("recommended_model_reason":"r","cpu_cores":8,"cpu_clock_mhz":null,"cpu_arch":"x86_64",)"
            R"("gpu_backend":null,"gpu_driver_version":null,"disk_free_mb":null,"disk_total_mb":null,)"
            R"("inference_remote":false,"probe_source":"local_backend"})");
  // As a generic value (embedded in map-built documents) the keys come out sorted, nulls kept.
  auto value = wire_types::to_json_value(cpu_only).value();
  ASSERT_TRUE(value.is_object());
  // All 14 keys of the compact form are present here too.
  EXPECT_EQ(value.as_object().size(), 14u);
  // cpu_arch sorts before cpu_clock_mhz and cpu_cores, so it comes first.
  EXPECT_EQ(value.as_object().begin()->first, "cpu_arch");
  EXPECT_TRUE(value.find("gpu_name")->is_null());

  // The unset used and free figures still appear, as null.
  EXPECT_EQ(wire_types::to_compact(hardware::GpuStatus{true, "R", 8192, std::nullopt, std::nullopt, "rocm-smi"}).value(),
            R"({"has_gpu":true,"gpu_name":"R","vram_total_mb":8192,"vram_used_mb":null,"vram_free_mb":null,)"
            R"("source":"rocm-smi"})");
  // An empty model list is written as an empty array, not as null.
  EXPECT_EQ(wire_types::to_compact(hardware::ModelRecommendation{"", "No models available on remote Ollama", true, {}})
                .value(),
            R"({"recommended_model":"","reason":"No models available on remote Ollama","is_remote":true,"models":[]})");
}

}  // namespace
