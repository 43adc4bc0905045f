#pragma once
// Hardware detection: the probes of RAM, GPU, VRAM, CPU and disk, the model recommendation for this
// hardware, the cached profile of the local machine, and the profile of the hardware that runs
// inference (this machine, or a remote engine).
//
// Probes. Each probe either returns its facts or reports them absent, never fails and keeps no state;
// a missing tool, a non-zero exit code or output that does not read makes the fact absent and the next
// source is tried. Tools run as child processes through the runner of the probe sources (the
// product's: platform::process::run) with a 10 s limit (a child past it is killed and counts as
// failed); the Linux files are those of the probe sources. The probes BLOCK while their children run: asynchronous
// callers run them through runtime::run_blocking. On this platform PowerShell and wmic do not exist
// (the runner reports them missing), so RAM falls back to /proc/meminfo, the CPU clock to cpufreq,
// and the registry and WMI adapters are found only in recorded outputs that tests inject.
//
// The local profile. Its cache is an object (`HardwareProfileCache`, with its probe sources and
// its monotonic clock) that the process context owns. `detect_local_hardware` serves the profile from
// it while it is younger than 60 s; otherwise it takes the detect lock (an asynchronous lock,
// first come first served), looks at the cache again (a detection it waited for may have filled it),
// and detects: probes, the engine's chat-capable models and the recommendation, then stores the
// profile with the time it was stored. The lock is held across the whole detection, the model listing included, so concurrent
// callers that miss share one detection; the cache's own lock is held only to test, copy or store,
// never across a wait. A caller that goes away mid-detection (its coroutine cancelled) releases the
// detection lock and leaves the cache as it was. `clear_hardware_cache` waits for a running detection
// and then empties the cache. Whoever detects is handed the cache (the context's, or a test's own).
//
// Events are logged at INFO under the target "extension_backend::hardware" (see the functions).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "hardware/probe_output.hpp"
#include "hardware/probe_sources.hpp"
#include "ollama/capabilities.hpp"
#include "wire_types/json/record.hpp"

namespace model_catalog {
class ModelCatalog;  // model_catalog/model_catalog.hpp
}

namespace hardware {

namespace asio = boost::asio;
using ollama::capabilities::InstalledModel;
using ListingResult = corvanti::Result<std::vector<InstalledModel>, ollama::capabilities::ListingError>;

// ---- records ---------------------------------------------------------------------------------------

// The profile of the hardware that runs inference. JSON: every key in this order, absent values null.
struct HardwareInfo {
  std::uint64_t total_ram_mb = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_vram_mb;  // present whenever gpu_name is (locally), maybe 0
  std::string recommended_model;             // empty when none
  std::string recommended_model_reason;
  std::uint32_t cpu_cores = 0;
  std::optional<std::uint32_t> cpu_clock_mhz;
  std::string cpu_arch;                      // "x86_64", or "remote"
  std::optional<std::string> gpu_backend;    // "CUDA", "ROCm", "Vulkan", "Metal"; "remote"
  std::optional<std::string> gpu_driver_version;
  std::optional<std::uint64_t> disk_free_mb;
  std::optional<std::uint64_t> disk_total_mb;  // present exactly when disk_free_mb is
  bool inference_remote = false;
  std::string probe_source;                  // "local_backend" or "remote_ollama"
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

inline constexpr auto wire_record(wire_types::For<HardwareInfo>) {
  using namespace wire_types::decl;
  using R = HardwareInfo;
  return record<R>("HardwareInfo", required("total_ram_mb", &R::total_ram_mb), optional("gpu_name", &R::gpu_name),
                   optional("gpu_vram_mb", &R::gpu_vram_mb), required("recommended_model", &R::recommended_model),
                   required("recommended_model_reason", &R::recommended_model_reason),
                   required("cpu_cores", &R::cpu_cores), optional("cpu_clock_mhz", &R::cpu_clock_mhz),
                   required("cpu_arch", &R::cpu_arch), optional("gpu_backend", &R::gpu_backend),
                   optional("gpu_driver_version", &R::gpu_driver_version),
                   optional("disk_free_mb", &R::disk_free_mb), optional("disk_total_mb", &R::disk_total_mb),
                   required("inference_remote", &R::inference_remote), required("probe_source", &R::probe_source));
}

// The answer of the VRAM status probe. JSON: every key in this order, absent values null.
struct GpuStatus {
  bool has_gpu = false;
  std::optional<std::string> gpu_name;
  std::uint64_t vram_total_mb = 0;
  std::optional<std::uint64_t> vram_used_mb;
  std::optional<std::uint64_t> vram_free_mb;  // total minus used, at least 0; present exactly with used
  std::string source;                         // "nvidia-smi", "rocm-smi", "wmi", "unavailable", "remote_ollama"
  friend bool operator==(const GpuStatus&, const GpuStatus&) = default;
};

inline constexpr auto wire_record(wire_types::For<GpuStatus>) {
  using namespace wire_types::decl;
  using R = GpuStatus;
  return record<R>("GpuStatus", required("has_gpu", &R::has_gpu), optional("gpu_name", &R::gpu_name),
                   required("vram_total_mb", &R::vram_total_mb), optional("vram_used_mb", &R::vram_used_mb),
                   optional("vram_free_mb", &R::vram_free_mb), required("source", &R::source));
}

// A recommended model with its reason and the whole list it was chosen from.
struct ModelRecommendation {
  std::string recommended_model;
  std::string reason;
  bool is_remote = false;
  std::vector<InstalledModel> models;
  friend bool operator==(const ModelRecommendation&, const ModelRecommendation&) = default;
};

inline constexpr auto wire_record(wire_types::For<ModelRecommendation>) {
  using namespace wire_types::decl;
  using R = ModelRecommendation;
  return record<R>("ModelRecommendation", required("recommended_model", &R::recommended_model),
                   required("reason", &R::reason), required("is_remote", &R::is_remote),
                   required("models", &R::models));
}

// ---- probes (BLOCKING) -----------------------------------------------------------------------------

inline constexpr std::chrono::seconds kProbeTimeLimit{10};
inline constexpr std::string_view kCpuArch = "x86_64";
// RAM assumed when no source answers and corvanti_fallback_ram_mb does not give a figure.
inline constexpr std::uint64_t kDefaultRamMb = 8192;

// Runs a tool (by name, each argument separate, 10 s limit): its standard output decoded lossily as
// UTF-8 when it exited with 0; none when it could not start, failed, was killed or timed out.
std::optional<std::string> run_command(const ProbeSources& sources, const std::string& program,
                                       const std::vector<std::string>& args);

struct RocmGpu {
  std::string name;
  std::uint64_t vram_mb = 0;
  std::string driver;  // "ROCm {}" or "ROCm"
  friend bool operator==(const RocmGpu&, const RocmGpu&) = default;
};

struct WindowsGpu {
  std::string name;
  std::uint64_t vram_mb = 0;
  std::optional<std::string> backend;
  friend bool operator==(const WindowsGpu&, const WindowsGpu&) = default;
};

struct DiskSpaceMb {
  std::uint64_t free_mb = 0;
  std::uint64_t total_mb = 0;
  friend bool operator==(const DiskSpaceMb&, const DiskSpaceMb&) = default;
};

// PowerShell, wmic, /proc/meminfo; then corvanti_fallback_ram_mb (untrimmed), else 8192.
std::uint64_t detect_total_ram_mb(const ProbeSources& sources);
std::optional<NvidiaGpu> detect_nvidia_gpu(const ProbeSources& sources);
std::optional<std::string> detect_nvidia_driver(const ProbeSources& sources);
std::optional<RocmGpu> detect_rocm_gpu(const ProbeSources& sources);
// The registry (with its candidate diagnostics), then the adapter names, then wmic.
std::optional<WindowsGpu> detect_gpu_windows(const ProbeSources& sources);
// PowerShell, wmic (whose MaxClockSpeed= line decides alone), then cpufreq.
std::optional<std::uint32_t> detect_cpu_clock_mhz(const ProbeSources& sources);
// Logical processors; at least 1.
std::uint32_t detect_cpu_cores();
// OLLAMA_MODELS as set (when valid UTF-8), else <home>/.ollama/models with home from HOME, else
// USERPROFILE, else ".".
std::string ollama_models_dir();
std::optional<DiskSpaceMb> detect_disk_space();
// nvidia-smi (used VRAM included), then rocm-smi, then the registry and WMI.
GpuStatus gpu_status(const ProbeSources& sources);

// ---- scoring and recommendation --------------------------------------------------------------------

// The scoring settings, read from the environment on every call.
struct ScoreSettings {
  double tools_weight = 2.0;
  double vision_weight = 2.0;
  double chat_weight = 3.0;
  double coder_weight = 20.0;
  std::uint32_t ctx_large = 32768;
  std::uint32_t ctx_medium = 8192;
  double ctx_large_weight = 5.0;
  double ctx_medium_weight = 3.0;
};
ScoreSettings score_settings_from_env();
inline constexpr double kThinkingPenalty = 500.0;
inline constexpr std::uint64_t kFallbackCapMb = 8192;

// The parameter size (trimmed, lower-cased, one trailing "b" dropped, read as a decimal float, at
// least 0) plus the coder, tools, vision, chat and context weights, minus 500 for a thinking model.
double score_model(const InstalledModel& model);
double score_model(const InstalledModel& model, const ScoreSettings& settings);
// The same against the given catalog (the others use the process-wide one).
double score_model(const InstalledModel& model, const ScoreSettings& settings,
                   const model_catalog::ModelCatalog& catalog);
// The order of scores: higher first; a score that is not a number ranks below every number (it has no
// place among them) and equal to another such score.
bool scores_higher(double a, double b);
// Chat-capable, not thinking, size at most budget MB (shifted left by 20), in listing order.
std::vector<const InstalledModel*> models_within_budget(const std::vector<InstalledModel>& models,
                                                        std::uint64_t budget_mb);
std::vector<const InstalledModel*> fallback_models(const std::vector<InstalledModel>& models, std::uint64_t cap_mb);

struct LocalRecommendation {
  std::string model;
  std::string reason;
  friend bool operator==(const LocalRecommendation&, const LocalRecommendation&) = default;
};
// The recommendation of the local detection: the best-scoring model within the memory budget (the
// VRAM figure when not 0, else half the RAM), else the smallest model up to 8192 MB. Where the budget
// comes from RAM, the reason texts print the total RAM figure.
LocalRecommendation recommend_local(const ListingResult& listing, std::uint64_t gpu_vram_mb, std::uint64_t total_ram_mb);
LocalRecommendation recommend_local(const ListingResult& listing, std::uint64_t gpu_vram_mb, std::uint64_t total_ram_mb,
                                    const model_catalog::ModelCatalog& catalog);
// The best-scoring chat-capable model (any model when none can chat), the first of equals.
ModelRecommendation recommend_for_remote(std::vector<InstalledModel> models);
ModelRecommendation recommend_for_remote(std::vector<InstalledModel> models,
                                         const model_catalog::ModelCatalog& catalog);

// ---- profiles --------------------------------------------------------------------------------------

// The profile cache with its detect lock: the last local profile with the time it was stored, the
// probe sources its detections use and the monotonic clock it reads.
class HardwareProfileCache {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  explicit HardwareProfileCache(ProbeSources sources = {}, ClockFn clock = Clock::now);
  ~HardwareProfileCache();
  HardwareProfileCache(const HardwareProfileCache&) = delete;
  HardwareProfileCache& operator=(const HardwareProfileCache&) = delete;

  const ProbeSources& sources() const { return sources_; }
  // Whether the cache holds an entry (fresh or not).
  bool filled() const;

 private:
  friend asio::awaitable<HardwareInfo> detect_local_hardware(HardwareProfileCache& cache,
                                                             const ollama::client::Endpoints& endpoints);
  friend asio::awaitable<void> clear_hardware_cache(HardwareProfileCache& cache);
  struct State;  // the entry, its lock and the detection lock

  ProbeSources sources_;
  ClockFn clock_;
  std::unique_ptr<State> state_;
};

// The profile of this machine, from the 60-second cache or a fresh detection (which lists the models of
// the engine endpoint of `endpoints`). Never fails.
asio::awaitable<HardwareInfo> detect_local_hardware(HardwareProfileCache& cache,
                                                    const ollama::client::Endpoints& endpoints);
// Waits for a running detection, then empties the cache; logs "[hardware] cache cleared".
asio::awaitable<void> clear_hardware_cache(HardwareProfileCache& cache);
// The local profile for a local engine endpoint (that of `endpoints`); otherwise the remote profile,
// built afresh from the remote engine's models and /api/ps on every call (the cache is not touched).
// Never fails.
asio::awaitable<HardwareInfo> inference_profile(HardwareProfileCache& cache, const ollama::client::Endpoints& endpoints);

// The VRAM the engine's loaded models occupy, in MB (GET <base>/api/ps with a health client under the
// address rules of `endpoints`); none when the request fails, the status is not 2xx or the reply has
// no "models" array. Logs nothing.
asio::awaitable<std::optional<std::uint64_t>> loaded_vram_mb(const ollama::client::Endpoints& endpoints,
                                                             std::string base_url);
// The host of an endpoint as the URL parser serialises it; "remote" when the text does not parse or
// has no host.
std::string host_label(std::string_view base_url);

}  // namespace hardware
