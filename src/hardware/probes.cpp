// The probes: the tools they run, in their order, and the Linux sources after them.

#include <cstdio>
#include <utility>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "common/env.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"

namespace hardware {

namespace {

// The logger is looked up once, on the first call, and kept in a function-local static, so every
// report shares it; the language runs that initialisation once even when first calls race.
const std::shared_ptr<spdlog::logger>& hw_log() {
  static const auto logger = logging::get("hardware");
  return logger;
}

// The display-adapter keys of the registry that carry a 64-bit memory size, one line each:
// "<description>,<bytes>".
constexpr std::string_view kRegistryScript =
    "Get-ChildItem 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0*' "
    "-EA 0 | ForEach-Object { $p = Get-ItemProperty $_.PSPath -EA 0; if ($p.'HardwareInformation.qwMemorySize') { "
    "Write-Output ($p.'DriverDesc' + ',' + [string]([long]$p.'HardwareInformation.qwMemorySize')) } }";

// Every PowerShell probe passes through run_command, so it shares the runner from sources and the
// probe time limit; -NoProfile keeps the user's profile from running before the script.
std::optional<std::string> powershell(const ProbeSources& sources, std::string_view script) {
  return run_command(sources, "powershell", {"-NoProfile", "-Command", std::string(script)});
}

// A backend is chosen only when the size is known, so a card whose memory read as 0 keeps no
// backend even when its vendor is known; no chosen card gives nullopt.
std::optional<WindowsGpu> windows_gpu_from(std::optional<GpuCandidate> chosen) {
  if (!chosen) return std::nullopt;
  WindowsGpu gpu{std::move(chosen->name), chosen->vram_mb, std::nullopt};
  if (gpu.vram_mb != 0) gpu.backend = backend_for_vendor(chosen->vendor);
  return gpu;
}

// Each registry candidate is reported before the choice: a line on standard error, then an event (the
// adapter's name with its control characters escaped).
void report_registry_candidates(const std::vector<GpuCandidate>& candidates) {
  for (const auto& c : candidates) {
    // The size is shifted back to bytes for the report: 8192 MB << 20 gives 8589934592 bytes.
    const std::uint64_t bytes = c.vram_mb << 20;
    const std::string name = text::loggable(c.name);
    const std::string line =
        fmt::format("[Corvanti][Hardware] qwMemorySize candidate: {} bytes ({} MB) for GPU '{}'\n", bytes, c.vram_mb, name);
    // Written with fwrite and flushed at once, so the line reaches standard error before the
    // choice that follows, whatever buffering stderr has.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    hw_log()->info("[hardware] qwMemorySize candidate: {} bytes ({} MB) for GPU '{}'", bytes, c.vram_mb, name);
  }
}

}  // namespace

// All tool probes go through here: the runner in sources gets the program, its arguments and
// kProbeTimeLimit. A run that does not succeed yields nullopt; otherwise its standard output goes
// through from_utf8_lossy, so bad bytes do not fail the probe.
std::optional<std::string> run_command(const ProbeSources& sources, const std::string& program,
                                       const std::vector<std::string>& args) {
  platform::process::Command command{program, args, std::nullopt, kProbeTimeLimit};
  auto outcome = sources.runner(command);
  if (!outcome.succeeded()) return std::nullopt;
  return text::from_utf8_lossy(outcome.out);
}

// Sources are tried in order and the first that parses wins: PowerShell CIM, wmic, the system
// files, the corvanti_fallback_ram_mb setting, then kDefaultRamMb. The first three give bytes,
// floored to MB by >> 20 (17179869184 bytes gives 16384 MB); the setting is taken as MB already.
std::uint64_t detect_total_ram_mb(const ProbeSources& sources) {
  if (auto out = powershell(sources,
                            "Get-CimInstance Win32_ComputerSystem | Select-Object -ExpandProperty TotalPhysicalMemory")) {
    if (auto bytes = ram_bytes_from_powershell(*out)) return *bytes >> 20;
  }
  if (auto out = run_command(sources, "wmic", {"ComputerSystem", "get", "TotalPhysicalMemory", "/value"})) {
    if (auto bytes = ram_bytes_from_wmic(*out)) return *bytes >> 20;
  }
  if (auto bytes = platform::system_info::total_ram_bytes(sources.files)) return *bytes >> 20;
  // An unset setting, or one that parse_unsigned refuses, falls through to the default.
  if (auto value = env::get_utf8("corvanti_fallback_ram_mb").text()) {
    if (auto mb = parse_unsigned(*value)) return *mb;
  }
  return kDefaultRamMb;
}

std::optional<NvidiaGpu> detect_nvidia_gpu(const ProbeSources& sources) {
  auto out = run_command(sources, "nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  return nvidia_gpu_from_csv(*out);
}

std::optional<std::string> detect_nvidia_driver(const ProbeSources& sources) {
  auto out = run_command(sources, "nvidia-smi", {"--query-gpu=driver_version", "--format=csv,noheader"});
  if (!out) return std::nullopt;
  return nvidia_driver_from_output(*out);
}

// The version query runs only after a card name was found; if it fails, the driver is reported as
// plain "ROCm".
std::optional<RocmGpu> detect_rocm_gpu(const ProbeSources& sources) {
  auto out = run_command(sources, "rocm-smi", {"--showproductname", "--showmeminfo", "vram"});
  if (!out) return std::nullopt;
  RocmCard card = rocm_card_from_output(*out);
  if (!card.name) return std::nullopt;
  auto version = run_command(sources, "rocm-smi", {"--showversion"});
  std::string driver = version ? rocm_driver_from_output(*version) : std::string("ROCm");
  return RocmGpu{std::move(*card.name), card.vram_mb, std::move(driver)};
}

// Three tiers: the registry sizes, then the CIM adapter name, then wmic name and AdapterRAM.
std::optional<WindowsGpu> detect_gpu_windows(const ProbeSources& sources) {
  if (auto out = powershell(sources, kRegistryScript)) {
    auto candidates = registry_candidates(*out);
    if (!candidates.empty()) {
      report_registry_candidates(candidates);
      // Once the registry gave any candidates the answer is final, even when choose_gpu picks
      // none; CIM and wmic run only when it gave none.
      return windows_gpu_from(choose_gpu(std::move(candidates)));
    }
  }
  if (auto out = powershell(sources, "Get-CimInstance Win32_VideoController | Select-Object -ExpandProperty Name")) {
    // CIM gives a name only, so VRAM is 0 and no backend is set.
    if (auto name = adapter_name_from_cim(*out)) return WindowsGpu{std::move(*name), 0, std::nullopt};
  }
  auto out = run_command(sources, "wmic", {"path", "win32_VideoController", "get", "Name,AdapterRAM", "/value"});
  if (!out) return std::nullopt;
  return windows_gpu_from(choose_gpu(wmic_video_candidates(*out)));
}

// A decided wmic answer is returned as it stands, even when it holds no value; only an undecided
// one moves on to the system files, whose answer is final.
std::optional<std::uint32_t> detect_cpu_clock_mhz(const ProbeSources& sources) {
  if (auto out = powershell(sources, "Get-CimInstance Win32_Processor | Select-Object -ExpandProperty MaxClockSpeed")) {
    if (auto mhz = cpu_clock_from_powershell(*out)) return mhz;
  }
  if (auto out = run_command(sources, "wmic", {"cpu", "get", "MaxClockSpeed", "/value"})) {
    WmicClock clock = cpu_clock_from_wmic(*out);
    if (clock.decided) return clock.mhz;
  }
  return platform::system_info::cpu_max_clock_mhz(sources.files);
}

std::uint32_t detect_cpu_cores() { return platform::system_info::logical_processors(); }

// OLLAMA_MODELS wins outright; otherwise the base is HOME, then USERPROFILE, then ".". A slash is
// added unless present: HOME=/home/a gives /home/a/.ollama/models, while an empty HOME gives the
// relative ".ollama/models".
std::string ollama_models_dir() {
  if (auto dir = env::get_utf8("OLLAMA_MODELS").text()) return *dir;
  std::string home = env::get_utf8("HOME").text().value_or(
      env::get_utf8("USERPROFILE").text().value_or("."));
  if (!home.empty() && !home.ends_with('/')) home += '/';
  return home + ".ollama/models";
}

std::optional<DiskSpaceMb> detect_disk_space() {
  auto space = platform::system_info::disk_space(ollama_models_dir());
  if (!space) return std::nullopt;
  // Both figures are floored to whole MB.
  return DiskSpaceMb{space->free_bytes >> 20, space->total_bytes >> 20};
}

// nvidia-smi, then rocm-smi, then the Windows sources: the first answer wins and the last field
// names its source. Only nvidia-smi reports used and free memory; the others leave them empty.
GpuStatus gpu_status(const ProbeSources& sources) {
  if (auto out = run_command(sources, "nvidia-smi",
                             {"--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits"})) {
    NvidiaStatusLine line = nvidia_status_from_csv(*out);
    if (line.shape == NvidiaStatusLine::Shape::Read) {
      // Free is clamped at 0 rather than wrapping: 8192 MB total with 8300 MB used gives 0.
      const std::uint64_t free = line.total_mb > line.used_mb ? line.total_mb - line.used_mb : 0;
      return GpuStatus{true, std::move(line.name), line.total_mb, line.used_mb, free, "nvidia-smi"};
    }
    // A line with fewer fields triggers a second query for name and total, and the card is
    // reported with 0 used and all of it free; any other shape falls through to ROCm.
    if (line.shape == NvidiaStatusLine::Shape::FewerPieces) {
      if (auto gpu = detect_nvidia_gpu(sources)) {
        return GpuStatus{true, std::move(gpu->name), gpu->vram_mb, std::uint64_t{0}, gpu->vram_mb, "nvidia-smi"};
      }
    }
  }
  if (auto gpu = detect_rocm_gpu(sources)) {
    return GpuStatus{true, std::move(gpu->name), gpu->vram_mb, std::nullopt, std::nullopt, "rocm-smi"};
  }
  if (auto gpu = detect_gpu_windows(sources)) {
    return GpuStatus{true, std::move(gpu->name), gpu->vram_mb, std::nullopt, std::nullopt, "wmi"};
  }
  return GpuStatus{false, std::nullopt, 0, std::nullopt, std::nullopt, "unavailable"};
}

}  // namespace hardware
