#pragma once
// The indexer operations behind the index routes: the readiness probe of the embedding endpoint, the
// start of a job, the snapshot a status reports, and the cancel request.
//
// Start, in order: the request's checks; the workspace's registered roots ("workspace_not_registered"
// when it has none registered); the job's roots; the changed paths against those roots; then a new
// run id, the first snapshot (Queued "discovering", phase "queued", sequence 0) and the job,
// registered under the trimmed workspace id ("index_job_already_active" while the workspace's
// previous job is unfinished). Once the job is registered, what follows no longer depends on the
// request: the first snapshot is persisted and the job task started in a task of their own, which a
// request that goes away does not cancel. A failed persist removes the job from the registry again
// ("index_job_persist_failed"; the job never runs).
//
// The job task and everything it starts run on a strand of the executor the start was called on.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rag_indexer/index_limits.hpp"
#include "rag_indexer/index_registry.hpp"
#include "rag_indexer/index_run_services.hpp"
#include "rag_indexer/index_snapshot_store.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/rag.hpp"

namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}
namespace workspace_registry {
class WorkspaceRegistry;
}

namespace rag_indexer {

inline constexpr RefusalCode kWorkspaceNotRegistered = api_error::code::workspace_not_registered;
inline constexpr RefusalCode kJobAlreadyActive = api_error::code::index_job_already_active;
inline constexpr RefusalCode kJobPersistFailed = api_error::code::index_job_persist_failed;
inline constexpr RefusalCode kJobNotFound = api_error::code::index_job_not_found;

// What the operations reach; each member outlives every job started through it.
struct IndexJobServices {
  IndexJobRegistry& registry;
  workspace_registry::WorkspaceRegistry& workspaces;
  std::shared_ptr<const IndexSnapshotStore> snapshots;
  std::shared_ptr<const IndexRunServices> runs;
};

// Probes the embedding endpoint in force of `endpoints` (GET <base>/api/version), stores the probe's
// record as their last connection status, and answers whether the endpoint answered with a 2xx status.
boost::asio::awaitable<bool> embed_runtime_ready(ollama::client::Endpoints& endpoints);

struct StartedJob {
  std::string run_id;
  IndexProgressSnapshot snapshot;  // the first snapshot, as made
};
boost::asio::awaitable<corvanti::Result<StartedJob, RefusalCode>> start_index_job(const IndexJobServices& services,
                                                                                  wire_types::IndexStartRequest request);

// The snapshot to report for the workspace: with a registered job, a copy of its live snapshot (none
// when `run_id`, trimmed, is not blank and names another run; the stored runs are then not looked
// at); without one, the stored snapshot (load_status_snapshot: none, a snapshot, or one of its two
// codes).
boost::asio::awaitable<StatusLoad> current_snapshot(const IndexJobServices& services, std::string workspace_id,
                                                    std::optional<std::string> run_id);

// The cancel request. Without a registered job: the stored snapshot as current_snapshot reads it,
// nothing changed. With one: "index_job_not_found" when `run_id` (trimmed, not blank) names another
// run; a terminal snapshot as it is; otherwise the job's cancel request (flag raised, state
// Cancelling, pause reason cleared, sequence + 1, published) and the snapshot it leaves.
boost::asio::awaitable<StatusLoad> cancel_index_job(const IndexJobServices& services, std::string workspace_id,
                                                    std::optional<std::string> run_id);

}  // namespace rag_indexer
