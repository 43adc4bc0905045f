// The local profile with its cache and detection lock, the inference profile (local or remote) and the
// loaded-VRAM reading.

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/async_semaphore.hpp"
#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"

namespace hardware {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCacheLifetime = std::chrono::seconds(60);

const std::shared_ptr<spdlog::logger>& hw_log() {
  static const auto logger = logging::get("hardware");
  return logger;
}

struct CacheEntry {
  Clock::time_point stored;
  HardwareInfo profile;
};

}  // namespace

// ---- the profile cache and its detect lock ---------------------------------------------------------

// The entry's lock is held only to test and copy, to store or to empty, never across a wait. Whoever
// holds the detection lock's one permit may detect or empty the cache. First come, first served; a
// waiter that is cancelled leaves the queue, and the holder's permit returns when its coroutine unwinds.
struct HardwareProfileCache::State {
  mutable std::mutex mutex;
  std::optional<CacheEntry> entry;
  std::shared_ptr<async_semaphore::Semaphore> detect_lock = async_semaphore::Semaphore::create(1);
};

HardwareProfileCache::HardwareProfileCache(ProbeSources sources, ClockFn clock)
    : sources_(std::move(sources)), clock_(clock ? std::move(clock) : ClockFn(Clock::now)),
      state_(std::make_unique<State>()) {}

HardwareProfileCache::~HardwareProfileCache() = default;

bool HardwareProfileCache::filled() const {
  std::lock_guard lock(state_->mutex);
  return state_->entry.has_value();
}

namespace {

// A copy of the cached profile when it is fresh against `reference` (logged as a hit).
template <class State>
std::optional<HardwareInfo> fresh_profile(State& cache, Clock::time_point reference) {
  std::optional<HardwareInfo> copy;
  Clock::duration age{};
  {
    std::lock_guard lock(cache.mutex);
    if (!cache.entry) return std::nullopt;
    age = reference > cache.entry->stored ? reference - cache.entry->stored : Clock::duration::zero();
    if (age >= kCacheLifetime) return std::nullopt;
    copy = cache.entry->profile;
  }
  hw_log()->info("[hardware] cache hit; ageMs={}", std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  return copy;
}

template <class State>
void store_profile(State& cache, HardwareInfo profile, Clock::time_point stored) {
  std::lock_guard lock(cache.mutex);
  cache.entry = CacheEntry{stored, std::move(profile)};
}

std::string debug_u32(const std::optional<std::uint32_t>& v) {
  return text::debug_optional(v ? std::optional<std::uint64_t>(*v) : std::nullopt);
}

// ---- the detection ---------------------------------------------------------------------------------

struct MemoryAndGpu {
  std::uint64_t total_ram_mb = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_vram_mb;
  std::optional<std::string> gpu_backend;
  std::optional<std::string> gpu_driver_version;
};

// RAM, then the first GPU source that finds one. BLOCKS.
MemoryAndGpu probe_memory_and_gpu(const ProbeSources& sources) {
  MemoryAndGpu r;
  r.total_ram_mb = detect_total_ram_mb(sources);
  hw_log()->info("[hardware] RAM: {} MB", r.total_ram_mb);

  if (auto nvidia = detect_nvidia_gpu(sources)) {
    auto driver = detect_nvidia_driver(sources);
    hw_log()->info("[hardware] GPU (nvidia-smi): {} - {} MB VRAM - {}", text::loggable(nvidia->name), nvidia->vram_mb,
                   text::debug_optional(driver));
    r.gpu_backend = backend_for_vendor(gpu_vendor(nvidia->name));
    r.gpu_name = std::move(nvidia->name);
    r.gpu_vram_mb = nvidia->vram_mb;
    r.gpu_driver_version = std::move(driver);
  } else if (auto rocm = detect_rocm_gpu(sources)) {
    hw_log()->info("[hardware] GPU (ROCm): {} - {} MB VRAM - {}", text::loggable(rocm->name), rocm->vram_mb,
                   text::loggable(rocm->driver));
    r.gpu_name = std::move(rocm->name);
    r.gpu_vram_mb = rocm->vram_mb;
    r.gpu_backend = "ROCm";
    r.gpu_driver_version = std::move(rocm->driver);
  } else if (auto windows = detect_gpu_windows(sources)) {
    hw_log()->info("[hardware] GPU (WMI/registry): {} - {} MB VRAM - backend={}", text::loggable(windows->name),
                   windows->vram_mb, text::debug_optional(windows->backend));
    r.gpu_name = std::move(windows->name);
    r.gpu_vram_mb = windows->vram_mb;
    r.gpu_backend = std::move(windows->backend);
  } else {
    hw_log()->info("[hardware] No GPU detected - CPU-only mode");
  }
  return r;
}

struct CpuAndDisk {
  std::uint32_t cores = 1;
  std::optional<std::uint32_t> clock_mhz;
  std::optional<DiskSpaceMb> disk;
};

// CPU, then the disk of the model folder. BLOCKS.
CpuAndDisk probe_cpu_and_disk(const ProbeSources& sources) {
  CpuAndDisk r;
  r.cores = detect_cpu_cores();
  r.clock_mhz = detect_cpu_clock_mhz(sources);
  hw_log()->info("[hardware] CPU: {} cores, {} MHz, {}", r.cores, debug_u32(r.clock_mhz), kCpuArch);
  r.disk = detect_disk_space();
  if (r.disk) {
    hw_log()->info("[hardware] Disk: {} MB free / {} MB total (Ollama models dir)", r.disk->free_mb, r.disk->total_mb);
  } else {
    hw_log()->info("[hardware] Disk space detection failed");
  }
  return r;
}

// Throws operation_aborted when the awaiting coroutine has been cancelled meanwhile.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// `sources` stays alive until the coroutine ends.
asio::awaitable<HardwareInfo> run_detection(const ProbeSources& sources, const ollama::client::Endpoints& endpoints) {
  // The probes run on the blocking pool. (The tasks are named locals: g++ 12 mishandles lambdas built
  // inside a co_await expression.)
  auto first = [&sources] { return probe_memory_and_gpu(sources); };
  MemoryAndGpu mem = co_await runtime::run_blocking(std::move(first));

  const std::uint64_t vram_figure = mem.gpu_vram_mb.value_or(0);
  ListingResult listing = co_await ollama::capabilities::list_installed_models(endpoints);
  LocalRecommendation rec = recommend_local(listing, vram_figure, mem.total_ram_mb);
  hw_log()->info("[hardware] Recommended model: {} - {}", text::loggable(rec.model), text::loggable(rec.reason));

  auto second = [&sources] { return probe_cpu_and_disk(sources); };
  CpuAndDisk cpu = co_await runtime::run_blocking(std::move(second));
  // A caller that left while the last probes ran stores nothing.
  co_await throw_if_cancelled();

  HardwareInfo p;
  p.total_ram_mb = mem.total_ram_mb;
  p.gpu_name = std::move(mem.gpu_name);
  p.gpu_vram_mb = mem.gpu_vram_mb;
  p.recommended_model = std::move(rec.model);
  p.recommended_model_reason = std::move(rec.reason);
  p.cpu_cores = cpu.cores;
  p.cpu_clock_mhz = cpu.clock_mhz;
  p.cpu_arch = std::string(kCpuArch);
  p.gpu_backend = std::move(mem.gpu_backend);
  p.gpu_driver_version = std::move(mem.gpu_driver_version);
  if (cpu.disk) {
    p.disk_free_mb = cpu.disk->free_mb;
    p.disk_total_mb = cpu.disk->total_mb;
  }
  p.inference_remote = false;
  p.probe_source = "local_backend";
  co_return p;
}

}  // namespace

asio::awaitable<HardwareInfo> detect_local_hardware(HardwareProfileCache& cache,
                                                    const ollama::client::Endpoints& endpoints) {
  HardwareProfileCache::State& state = *cache.state_;
  if (auto hit = fresh_profile(state, cache.clock_())) co_return std::move(*hit);

  async_semaphore::OwnedPermit detecting = co_await state.detect_lock->acquire();
  if (auto hit = fresh_profile(state, cache.clock_())) co_return std::move(*hit);

  hw_log()->info("[hardware] cache miss; detecting hardware");
  HardwareInfo profile = co_await run_detection(cache.sources_, endpoints);
  store_profile(state, profile, cache.clock_());
  co_return profile;
}

asio::awaitable<void> clear_hardware_cache(HardwareProfileCache& cache) {
  HardwareProfileCache::State& state = *cache.state_;
  async_semaphore::OwnedPermit detecting = co_await state.detect_lock->acquire();
  {
    std::lock_guard lock(state.mutex);
    state.entry.reset();
  }
  hw_log()->info("[hardware] cache cleared");
}

std::string host_label(std::string_view base_url) {
  auto url = ollama::client::parse_url(base_url);
  using Kind = ollama::client::ParsedUrl::HostKind;
  if (!url || url->host_kind == Kind::None || url->host_kind == Kind::Empty) return "remote";
  return url->host;
}

asio::awaitable<std::optional<std::uint64_t>> loaded_vram_mb(const ollama::client::Endpoints& endpoints,
                                                             std::string base_url) {
  const auto [connect_secs, total_secs] = ollama::client::health_timeouts(base_url);
  const ollama::client::HttpClient client = ollama::client::build_health_client(endpoints, connect_secs, total_secs);
  auto body = co_await ollama::client::get_success_body(client, ollama::client::api_url(base_url, "/api/ps"));
  if (!body) co_return std::nullopt;
  co_return loaded_vram_from_reply(*body);
}

asio::awaitable<HardwareInfo> inference_profile(HardwareProfileCache& cache, const ollama::client::Endpoints& endpoints) {
  const std::string base = co_await endpoints.get_ollama_url();
  if (!ollama::client::is_remote_url(base)) {
    HardwareInfo local = co_await detect_local_hardware(cache, endpoints);
    local.probe_source = "local_backend";
    local.inference_remote = false;
    co_return local;
  }

  hw_log()->info("[hardware] Ollama is remote - building remote inference profile");
  const std::string host = host_label(base);
  HardwareInfo p;
  p.recommended_model_reason = "Remote Ollama - local GPU/RAM are not used for recommendations";

  ListingResult listing = co_await ollama::capabilities::list_installed_models(endpoints);
  if (!listing) {
    const std::string& error = listing.error().message;
    hw_log()->warn("[hardware] remote model list failed: {}", text::loggable(error));
    p.recommended_model_reason = fmt::format("Remote Ollama ({}) unreachable for model listing: {}", host, error);
  } else {
    ModelRecommendation rec = recommend_for_remote(std::move(listing).value());
    if (!rec.recommended_model.empty()) {
      p.recommended_model = std::move(rec.recommended_model);
      p.recommended_model_reason = std::move(rec.reason);
    } else if (!rec.reason.empty()) {
      p.recommended_model_reason = std::move(rec.reason);
    }
  }

  const std::optional<std::uint64_t> loaded = co_await loaded_vram_mb(endpoints, base);
  p.gpu_name = loaded && *loaded > 0 ? fmt::format("Remote GPU ({}) \u00b7 ~{} MB in use", host, *loaded)
                                     : fmt::format("Remote Ollama ({})", host);
  p.total_ram_mb = 0;
  p.cpu_cores = 0;
  p.cpu_arch = "remote";
  p.gpu_backend = "remote";
  p.inference_remote = true;
  p.probe_source = "remote_ollama";
  co_return p;
}

}  // namespace hardware
