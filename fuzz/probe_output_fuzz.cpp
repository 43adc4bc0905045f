// Fuzz target for the readers of outside program output: what the hardware probe tools print
// (nvidia-smi, rocm-smi, PowerShell, wmic), the engine's /api/ps reply and parameter sizes, and the
// Linux system files. Any input must give a defined result, never crash or hang; the results must
// keep the readers' promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "hardware/probe_output.hpp"
#include "platform/system_info.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid(std::string_view s) { return text::is_valid_utf8(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Tool output reaches the readers decoded lossily.
  const std::string out = text::from_utf8_lossy(raw);
  check(valid(out));

  for (auto line : hardware::output_lines(out)) check(line.find('\n') == std::string_view::npos);
  (void)hardware::parse_unsigned(out);
  (void)hardware::parse_decimal_float(out);
  (void)hardware::ram_bytes_from_powershell(out);
  (void)hardware::ram_bytes_from_wmic(out);
  if (auto gpu = hardware::nvidia_gpu_from_csv(out)) check(valid(gpu->name));
  if (auto driver = hardware::nvidia_driver_from_output(out)) check(driver->starts_with("CUDA ") && valid(*driver));
  const auto status = hardware::nvidia_status_from_csv(out);
  check(status.shape != hardware::NvidiaStatusLine::Shape::Read || valid(status.name));
  const auto card = hardware::rocm_card_from_output(out);
  check(!card.name || valid(*card.name));
  check(hardware::rocm_driver_from_output(out).starts_with("ROCm"));
  (void)hardware::adapter_name_from_cim(out);
  (void)hardware::cpu_clock_from_powershell(out);
  const auto wmic_clock = hardware::cpu_clock_from_wmic(out);
  check(wmic_clock.decided || !wmic_clock.mhz);

  auto registry = hardware::registry_candidates(out);
  for (const auto& c : registry) {
    check(valid(c.name) && c.name.find(',') == std::string::npos && c.vram_mb <= (UINT64_MAX >> 20));
  }
  auto wmic = hardware::wmic_video_candidates(out);
  for (const auto& c : wmic) check(valid(c.name) && !c.name.empty() && (c.vram_mb < 4094 || c.vram_mb > 4096));
  for (auto* list : {&registry, &wmic}) {
    const bool empty = list->empty();
    auto chosen = hardware::choose_gpu(*list);
    check(chosen.has_value() == !empty);
  }
  (void)hardware::is_integrated_gpu(out);
  (void)hardware::gpu_vendor(out);

  // The engine's reply and the system files are read as bytes.
  if (auto mb = hardware::loaded_vram_from_reply(raw)) check(*mb <= (UINT64_MAX >> 20));
  (void)platform::system_info::parse_meminfo_total(raw);
  (void)platform::system_info::parse_cpufreq_khz(raw);
  if (auto t = platform::system_info::parse_proc_stat(raw)) check(t->busy <= t->total);
  return 0;
}
