#include "app/services.hpp"

#include "app/app.hpp"

#include <utility>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/staging.hpp"
#include "common/text.hpp"
#include "hardware/hardware_profiler.hpp"
#include "history/database.hpp"
#include "model_catalog/model_catalog.hpp"
#include "shadow/shadow_budget.hpp"
#include "rag/index_jobs.hpp"
#include "policy/policy_evaluation.hpp"
#include "rag_indexer/index_snapshot_store.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/engine_permit.hpp"

namespace app {

namespace asio = boost::asio;

// ---- the store side ----

namespace {

history::HistoryOptions history_options(const StoreOptions& options) {
  history::HistoryOptions o;
  o.busy_wait = options.history_busy_wait;
  return o;
}

std::shared_ptr<const rag_indexer::IndexRunServices> index_run_services(
    rag_store::RagPool& db, workspace_registry::WorkspaceRegistry& workspaces,
    const embed_service::EmbedBatchService& embeddings, const StoreOptions& options,
    std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load) {
  if (!cpu_load) cpu_load = std::make_shared<const hardware_profiler::BusyReadings>();
  auto services = std::make_shared<rag_indexer::IndexRunServices>(
      rag_indexer::process_run_services(db, workspaces, embeddings, std::move(cpu_load)));
  if (options.index_timings) services->timings = *options.index_timings;
  return services;
}

}  // namespace

StoreServices::StoreServices(const embed_service::EmbedBatchService& embeddings, const StoreOptions& options,
                             std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load)
    : history_(history_options(options)),
      index_snapshots_(std::make_shared<const rag_indexer::IndexSnapshotStore>(rag_db_)),
      index_runs_(index_run_services(rag_db_, workspaces_, embeddings, options, std::move(cpu_load))),
      memory_(rag_db_),
      graph_(rag_db_) {}

StoreServices::~StoreServices() = default;

// ---- the engine side ----

EngineServices::EngineServices(const EngineOptions& options, embed_service::EmbedServiceOptions embeddings)
    : resolver(options.resolver ? options.resolver : ollama::client::Resolver(&ollama::client::system_resolve)),
      hardware_cache(std::make_shared<hardware::HardwareProfileCache>(options.hardware_probes)),
      handshakes(options.planning_clock ? options.planning_clock : remote_handshake::Clock(&remote_handshake::now_ms)),
      capability_snapshots(handshakes, *endpoints, *hardware_cache),
      embed_gate(scheduling),
      embed_batches(embed_gate, *endpoints, with_load_reading(std::move(embeddings), cpu_load)) {}

embed_service::EmbedServiceOptions product_embed_options() {
  embed_service::EmbedServiceOptions options;
  options.call_time_limit = embed_service::kCallTimeLimit;
  options.batch_time_limit = embed_service::kBatchRequestTimeLimit;
  return options;
}

embed_service::EmbedServiceOptions with_load_reading(embed_service::EmbedServiceOptions options,
                                                     std::shared_ptr<const hardware_profiler::BusyReadings> readings) {
  if (!options.system_busy) {
    options.system_busy = [readings = std::move(readings)] { return readings->system_busy(); };
  }
  return options;
}

// ---- the context ----

Services::Services(Settings s, const StoreOptions& stores, const EngineOptions& engine,
                   embed_service::EmbedServiceOptions embeddings)
    : settings(std::move(s)),
      engine(engine, std::move(embeddings)),
      stores(this->engine.embed_batches, stores, this->engine.cpu_load) {}

Services::~Services() = default;

asio::awaitable<StartResult> start_up(const StartOptions& options) {
  const auto log = logging::get("main");

  // The stores of this HOME come first: index jobs that the previous process left unfinished are
  // marked failed before anything else.
  EngineOptions engine_options = options.engine;
  engine_options.hardware_probes = options.hardware_probes;
  auto services = std::make_unique<Services>(Settings{}, options.stores, engine_options,
                                             options.embeddings ? *options.embeddings : product_embed_options());
  co_await runtime::run_blocking([&db = services->stores.rag_db()] { index_jobs::recover_jobs_at_startup(db); });
  // Likewise the staging folders that a backup or restore killed midway left behind are removed.
  co_await runtime::run_blocking([] { staging::remove_abandoned(); });

  log->info("[startup] Model catalog: source={}, models={}", model_catalog::source_text(model_catalog::catalog().source()),
            model_catalog::models().size());
  // The shadow, policy and dogfood modes, read once; in record mode the stored dogfood tally is loaded.
  Settings settings;
  settings.shadow_mode = shadow_budget::log_mode_at_startup();
  settings.policy_mode = policy_4gb::log_mode();
  settings.dogfood_mode = policy_dogfood::dogfood_mode_from_env();
  auto policy = std::make_shared<policy_4gb::PolicyServices>(settings.policy_mode, settings.dogfood_mode);
  co_await runtime::run_blocking([&policy] { policy->dogfood.init_from_env(); });

  // The hardware profile of the machine that runs inference (this one, or the remote engine's).
  log->info("[startup] Running hardware detection...");
  settings.startup_profile =
      co_await hardware::inference_profile(*services->engine.hardware_cache, *services->engine.endpoints);
  const hardware::HardwareInfo& profile = settings.startup_profile;
  log->info("[startup] Hardware: RAM={}MB, GPU={}, VRAM={}MB", profile.total_ram_mb,
            text::debug_optional(profile.gpu_name), text::debug_optional(profile.gpu_vram_mb));

  services->settings = std::move(settings);
  services->policy = std::move(policy);
  const hardware::HardwareInfo& sized_from = services->settings.startup_profile;

  // The engine concurrency limiter, sized once from that profile by the planner's engine slot rule: 1
  // when inference is remote; otherwise 1 up to 4096 MB of VRAM, 2 up to 8192 MB, 3 above, and 2 when
  // the VRAM size is unknown or 0.
  const std::size_t max_concurrent = resource_plan::engine_slots_for_hardware(sized_from);
  services->settings.max_concurrent = max_concurrent;
  services->engine.limiter.init(max_concurrent);
  log->info("[startup] Concurrency limiter initialized: max_concurrent={} (inference_remote={} VRAM={}MB)",
            max_concurrent, sized_from.inference_remote ? "true" : "false",
            text::debug_optional(sized_from.gpu_vram_mb));

  // Shadow mode: the policy is evaluated once in the background; off: the mode-off record at once.
  policy_4gb::start_policy(options.executor, services->policy, services->engine.endpoints,
                           services->engine.hardware_cache);

  if (options.cpu_monitor) hardware_profiler::start_cpu_monitor(options.executor, services->engine.cpu_load);
  co_return std::move(services);
}

}  // namespace app
