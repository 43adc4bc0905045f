#pragma once
// The process context: the one object that owns what the backend's subsystems share for the whole
// life of the process, made by the start-up sequence and handed (as narrow views) to the route groups
// and the background tasks.
//
//   auto started = co_await app::start_up(options);   // the start-up order, logged as it goes
//   http::Handler app = app::build_router(**started, token);
//
// Members are grouped by what they hold: the settings read once at start, the engine side (endpoints
// and engine client, scheduling, caches) and the store side (the databases and registries under
// ~/.corvanti), and the four-gigabyte policy's state. Lower layers never see this type: they take the
// members they use as references.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/async_semaphore.hpp"
#include "common/result.hpp"
#include "embeddings/embed_service.hpp"
#include "embeddings/embed_service_options.hpp"
#include "embeddings/embed_traffic.hpp"
#include "hardware/hardware.hpp"
#include "hardware/hardware_profiler.hpp"
#include "history/database.hpp"
#include "memory/graph_store.hpp"
#include "memory/memory_store.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"
#include "shadow/shadow_budget.hpp"
#include "policy/policy_services.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag_indexer/index_registry.hpp"
#include "rag_indexer/index_run_services.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {
class IndexSnapshotStore;
}

namespace app {

// What start-up reads once and keeps as it was read.
struct Settings {
  policy_4gb::PolicyMode policy_mode = policy_4gb::PolicyMode::Off;
  policy_dogfood::DogfoodMode dogfood_mode = policy_dogfood::DogfoodMode::Off;
  shadow_budget::ShadowBudgetMode shadow_mode = shadow_budget::ShadowBudgetMode::Off;
  // The profile of the hardware that runs inference as start-up found it, and the limiter size
  // chosen from it.
  hardware::HardwareInfo startup_profile;
  std::size_t max_concurrent = 0;
};

// How the engine side is made: the product's values unless a test replaces them.
struct EngineOptions {
  // Where planning and the remote handshake read the time (milliseconds since the epoch); unset: the
  // wall clock.
  remote_handshake::Clock planning_clock;
  // How the validation of an endpoint set at run time looks names up; unset: the system resolver.
  ollama::client::Resolver resolver;
  // Where the hardware detections of the context's profile cache get their facts (the tool runner and
  // the files): the real ones unless a test records them.
  hardware::ProbeSources hardware_probes;
};

// The engine side: who may use the engine and what is known about it.
class EngineServices {
 public:
  EngineServices(const EngineOptions& options, embed_service::EmbedServiceOptions embeddings);
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  // Engine scheduling: the concurrency limiter, the generations in flight and
  // the engine permit's semaphore.
  concurrency_limiter::EngineScheduling scheduling;
  // The concurrency limiter, sized at start-up (concurrency_limiter::init) and reconfigured by the
  // admission procedure.
  concurrency_limiter::ConcurrencyLimiter& limiter = scheduling.limiter();
  // ENGINE_SEMAPHORE: the one engine permit of generations and admitted embedding requests.
  const std::shared_ptr<async_semaphore::Semaphore>& engine_semaphore() const { return scheduling.engine_semaphore(); }
  // OLLAMA_URL and EMBED_OLLAMA_URL (each read from the environment at its first use) with their
  // sources, the last connection status and the shared engine client; shared with the policy's
  // start-up task, which may outlive a failed start.
  const std::shared_ptr<ollama::client::Endpoints> endpoints = std::make_shared<ollama::client::Endpoints>();
  // The name lookup of the endpoint routes' validation.
  ollama::client::Resolver resolver;
  // The hardware profile cache (with its detect lock): the local profile of the last 60 s; shared with the
  // policy's start-up task.
  std::shared_ptr<hardware::HardwareProfileCache> hardware_cache;
  // The accepted remote capability statement and the nonce record (AcceptedHandshake,
  // used nonces).
  remote_handshake::HandshakeRecord handshakes;
  // The capability snapshot cache and its build semaphore, over `handshakes`, of the engine endpoint
  // and the hardware cache.
  resource_plan::CapabilitySnapshotCache capability_snapshots;
  // The CPU usage in hundredths and SYSTEM_BUSY, which the CPU-load monitor that start-up starts writes (shared
  // with its task).
  std::shared_ptr<hardware_profiler::BusyReadings> cpu_load = std::make_shared<hardware_profiler::BusyReadings>();
  // The embed traffic gate that every embedding request passes (/embed, /embed-batch, the query
  // embedding of the retrieval search, the index runs' batches); it hands out ENGINE_SEMAPHORE.
  embed_traffic::EmbedTrafficGate embed_gate;
  // The batch embedding service of the index runs, over that gate, to the embedding endpoint; it reads
  // the machine's load from `cpu_load` unless its options bring their own reading.
  embed_service::EmbedBatchService embed_batches;
};

// The product's batch embedding service: 45-second calls, 90-second /embed-batch requests; the load
// reading is left unset for the context to fill in (with_load_reading).
embed_service::EmbedServiceOptions product_embed_options();

// The options with their load reading taken from `readings` when they bring none.
embed_service::EmbedServiceOptions with_load_reading(embed_service::EmbedServiceOptions options,
                                                     std::shared_ptr<const hardware_profiler::BusyReadings> readings);

// How the store side is opened: the product's values unless a test shortens them.
struct StoreOptions {
  // How long a statement waits for a history database that another connection has locked.
  std::chrono::milliseconds history_busy_wait = history::kBusyWait;
  // The timings of the index runs' embedding stage (watchdog, heartbeat, pauses); unset: the product's.
  std::optional<rag_indexer::IndexTimings> index_timings;
};

// The store side: the databases and registries of this HOME (the HOME of the moment it is made). Each
// database opens at its first use: rag.db at start, where the job recovery uses it, corvanti.db with
// the first history request.
class StoreServices {
 public:
  // `embeddings`: the batch embedding service of the index runs; it must outlive the stores.
  // `cpu_load`: the readings the index runs' busy probe reads (fresh ones when null).
  explicit StoreServices(const embed_service::EmbedBatchService& embeddings, const StoreOptions& options = {},
                         std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load = nullptr);
  ~StoreServices();
  StoreServices(const StoreServices&) = delete;
  StoreServices& operator=(const StoreServices&) = delete;

  // corvanti.db.
  history::HistoryPool& history() { return history_; }
  // rag.db: its pool, schema and write lock (rag_db().write_lock()).
  rag_store::RagPool& rag_db() { return rag_db_; }
  // The registered workspaces.
  workspace_registry::WorkspaceRegistry& workspaces() { return workspaces_; }
  // The most recent index job of each workspace, the stored copies of the jobs' progress, and what the
  // index runs reach (rag.db, the workspaces, the batch embedding service, the busy reading).
  rag_indexer::IndexJobRegistry& index_jobs() { return index_jobs_; }
  const std::shared_ptr<const rag_indexer::IndexSnapshotStore>& index_snapshots() const { return index_snapshots_; }
  const std::shared_ptr<const rag_indexer::IndexRunServices>& index_runs() const { return index_runs_; }
  // Workspace memory and code-graph snapshots, over rag.db.
  memory_store::MemoryStore& memory() { return memory_; }
  graph_store::GraphStore& graph() { return graph_; }

 private:
  history::HistoryPool history_;
  rag_store::RagPool rag_db_;
  workspace_registry::WorkspaceRegistry workspaces_;
  rag_indexer::IndexJobRegistry index_jobs_;
  std::shared_ptr<const rag_indexer::IndexSnapshotStore> index_snapshots_;
  std::shared_ptr<const rag_indexer::IndexRunServices> index_runs_;
  memory_store::MemoryStore memory_;
  graph_store::GraphStore graph_;
};

class Services {
 public:
  explicit Services(Settings settings, const StoreOptions& stores = {}, const EngineOptions& engine = {},
                    embed_service::EmbedServiceOptions embeddings = product_embed_options());
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  Settings settings;
  EngineServices engine;  // made before the stores, whose index runs use its embedding service
  StoreServices stores;
  // The policy's mode and record, the dogfood recorder, the qualification store; shared with the
  // policy's start-up task, which may outlive a failed start.
  std::shared_ptr<policy_4gb::PolicyServices> policy;
};

struct StartOptions {
  // Where the background tasks run (the policy's start-up task and the CPU-load monitor).
  boost::asio::any_io_executor executor;
  StoreOptions stores;
  EngineOptions engine;
  // The batch embedding service's limits and load reading; unset: product_embed_options().
  std::optional<embed_service::EmbedServiceOptions> embeddings;
  // Whether start-up starts the CPU-load monitor (a test that writes the readings itself says no).
  bool cpu_monitor = true;
  // The hardware probes' tool runner and files: the real ones unless a test records them.
  hardware::ProbeSources hardware_probes;
};

// The context, or the exit status of a start-up that cannot go on.
using StartResult = corvanti::Result<std::unique_ptr<Services>, int>;

// The start-up sequence after logging, in its order: index jobs left unfinished are marked failed, the
// model catalog is logged, the shadow, policy and dogfood modes are read and logged, the hardware
// profile is built, the concurrency limiter is sized from it, the policy start-up step runs and the
// CPU-load monitor starts on the context's readings. `options` must stay alive until the coroutine ends.
boost::asio::awaitable<StartResult> start_up(const StartOptions& options);

}  // namespace app
