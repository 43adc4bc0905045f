#include "rag_indexer/index_job_ops.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "rag_indexer/changed_paths.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_runs.hpp"
#include "rag_indexer/start_checks.hpp"
#include "rag_indexer/watch_channel.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace asio = boost::asio;

namespace {

// A run id given, trimmed and not blank, that differs from the job's.
bool names_another_run(const std::optional<std::string>& requested, const IndexProgressSnapshot& live) {
  if (!requested) return false;
  const std::string_view id = text::trim_lenient(*requested);
  return !id.empty() && id != live.run_id;
}

// Whether the first snapshot was stored and the job task started: unknown until the start's
// detached part has decided.
using LaunchOutcome = WatchSender<std::optional<bool>>;

// The part of a start that follows the registration: persists the first snapshot and starts the job
// task, or removes the job again. Runs detached, to its end, whatever happens to the request.
asio::awaitable<void> persist_and_launch(IndexJobServices services, IndexJobInput input, std::shared_ptr<IndexJob> job,
                                         IndexProgressSnapshot first, asio::any_io_executor ex,
                                         std::shared_ptr<LaunchOutcome> outcome) {
  bool persisted = false;
  try {
    persisted = (co_await services.snapshots->persist_snapshot(std::move(first))).ok();
  } catch (...) {
    persisted = false;
  }
  if (!persisted) {
    services.registry.remove(job);
    outcome->send(false);
    co_return;
  }
  runtime::spawn_detached(asio::any_io_executor(asio::make_strand(ex)),
                          index_job_task(services.runs, std::move(input), std::move(job)), "index job task");
  outcome->send(true);
}

}  // namespace

asio::awaitable<bool> embed_runtime_ready(ollama::client::Endpoints& endpoints) {
  std::string base = co_await endpoints.get_embed_ollama_url();
  ollama::client::OllamaConnectionStatus status = co_await ollama::client::probe_endpoint(endpoints, std::move(base));
  const bool online = status.online;
  endpoints.store_connection_status(std::move(status));
  co_return online;
}

asio::awaitable<corvanti::Result<StartedJob, RefusalCode>> start_index_job(const IndexJobServices& services,
                                                                           wire_types::IndexStartRequest request) {
  if (auto refused = validate_start_request(request)) co_return corvanti::err(*refused);
  auto registered = services.workspaces.roots_of(request.workspace_id);
  if (!registered) co_return corvanti::err(kWorkspaceNotRegistered);

  // The roots and the changed paths are resolved on disk.
  struct Resolved {
    std::vector<std::string> roots;
    bool subset = false;
  };
  auto resolve = [registered = std::move(registered).value(), root_ids = request.root_ids, requested = request.roots,
                  changed = request.changed_paths]() -> corvanti::Result<Resolved, RefusalCode> {
    auto roots = validate_roots(registered, root_ids, requested);
    if (!roots) return corvanti::err(roots.error());
    if (changed && !changed->empty()) {
      if (auto refused = validate_changed_paths(*changed, *roots)) return corvanti::err(*refused);
    }
    const bool subset = roots->size() != registered.size();
    return Resolved{std::move(roots).value(), subset};
  };
  auto resolved = co_await runtime::run_blocking(std::move(resolve));
  if (!resolved) co_return corvanti::err(resolved.error());

  IndexProgressSnapshot first = initial_snapshot(request.workspace_id, new_run_id());
  auto job = IndexJob::create(first, services.snapshots);
  if (!services.registry.register_job(job)) co_return corvanti::err(kJobAlreadyActive);

  IndexJobInput input{std::move(request), std::move(resolved->roots), job->workspace_id(), resolved->subset};
  // Detached from this request: once registered, the job is persisted and started (or removed) even
  // when the request goes away meanwhile; the request only waits for the decision.
  auto ex = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<LaunchOutcome>(std::nullopt);
  auto decided = outcome->subscribe();
  runtime::spawn_detached(ex, persist_and_launch(services, std::move(input), job, first, ex, outcome),
                          "index job start");
  std::optional<bool> launched;
  for (;;) {
    launched = decided.borrow_and_update();
    if (launched) break;
    const bool more = co_await decided.changed();
    if (!more) break;
  }
  if (!launched || !*launched) co_return corvanti::err(kJobPersistFailed);
  co_return StartedJob{first.run_id, std::move(first)};
}

asio::awaitable<StatusLoad> current_snapshot(const IndexJobServices& services, std::string workspace_id,
                                             std::optional<std::string> run_id) {
  if (auto job = services.registry.find(workspace_id)) {
    IndexProgressSnapshot live = co_await job->copy();
    if (names_another_run(run_id, live)) co_return std::optional<IndexProgressSnapshot>();
    co_return std::optional<IndexProgressSnapshot>(std::move(live));
  }
  co_return co_await services.snapshots->load_status_snapshot(registry_key(workspace_id), std::move(run_id));
}

asio::awaitable<StatusLoad> cancel_index_job(const IndexJobServices& services, std::string workspace_id,
                                             std::optional<std::string> run_id) {
  auto job = services.registry.find(workspace_id);
  if (!job) co_return co_await services.snapshots->load_status_snapshot(registry_key(workspace_id), std::move(run_id));
  IndexProgressSnapshot live = co_await job->copy();
  if (names_another_run(run_id, live)) co_return corvanti::err(kJobNotFound);
  if (is_terminal(live.state)) co_return std::optional<IndexProgressSnapshot>(std::move(live));
  co_return std::optional<IndexProgressSnapshot>(co_await job->request_cancel());
}

}  // namespace rag_indexer
