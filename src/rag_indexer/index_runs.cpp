#include "rag_indexer/index_runs.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "rag/rag_store_writes.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_limits.hpp"
#include "rag_indexer/index_policy.hpp"
#include "rag_indexer/run_identity.hpp"
#include "rag_indexer/run_diagnostics.hpp"
#include "rag_indexer/task_set.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace asio = boost::asio;

namespace {

using Services = std::shared_ptr<const IndexRunServices>;

void log_unexpected(std::string_view what, const std::exception_ptr& e) {
  std::string text = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  logging::get_target("rag_indexer")->error("{} error={}", what, text::loggable(text));
}

// One per-file task. Its arguments are its own: an abandoned task may outlive the run that started it.
asio::awaitable<FileResult> file_task(Services services, std::shared_ptr<IndexJob> job, DiscoveredFile file,
                                      std::shared_ptr<const IndexPolicy> policy, std::string model,
                                      std::shared_ptr<RunIdentitySlot> identity) {
  co_return co_await index_file(*services, std::move(job), std::move(file), std::move(policy), std::move(model),
                                std::move(identity));
}

// The publish of one file's success.
auto count_outcome(const FileOutcome& o) {
  return [&o](IndexProgressSnapshot& s) {
    s.processed_files = saturating::add(s.processed_files, 1);
    if (o.changed) s.changed_files = saturating::add(s.changed_files, 1);
    if (o.skipped) s.skipped_files = saturating::add(s.skipped_files, 1);
    s.chunks = saturating::add(s.chunks, o.chunk_count);
    s.current_path = o.path;
    s.phase = IndexPhase::Indexing;
    s.state = IndexJobState::Running;
    s.pause_reason.reset();
  };
}

// The run's per-file tasks over its policy, model and identity slot.
FileTaskFactory pipeline_tasks(const Services& services, const std::shared_ptr<IndexJob>& job,
                               std::shared_ptr<const IndexPolicy> policy, const std::string& model,
                               const std::shared_ptr<RunIdentitySlot>& identity) {
  return [services, job, policy = std::move(policy), model, identity](DiscoveredFile file) {
    return file_task(services, job, std::move(file), policy, model, identity);
  };
}

// The run's embedding model and identity, then the runtime event; the outcome that ends the run when
// the identity cannot be settled.
struct SettledIdentity {
  std::string model;
  std::shared_ptr<RunIdentitySlot> slot;
};
asio::awaitable<corvanti::Result<SettledIdentity, IndexRunOutcome>> settle_identity(const Services& services,
                                                                                    const IndexJobInput& input,
                                                                                    const IndexPolicyLimits& limits,
                                                                                    std::string_view default_mode) {
  auto resolved = co_await resolve_run_identity(services->db, input.workspace_id, input.request);
  if (!resolved) co_return corvanti::err(IndexRunOutcome::failed(resolved.error()));
  RunIdentity identity = std::move(resolved).value();
  co_await log_runtime_configuration(*services, input.workspace_id, identity.model,
                                     runtime_mode(input.request.mode, default_mode), limits);
  SettledIdentity settled{std::move(identity.model), std::make_shared<RunIdentitySlot>(std::move(identity.identity))};
  co_return settled;
}

// What the policy build and the walks take from the job, owned (a blocking task gets its own copy).
struct OwnedPolicyInputs {
  std::string workspace_id;
  std::vector<std::string> roots;
  std::vector<std::string> excludes;
  std::string policy_version;
  IndexPolicyLimits limits;

  PolicyInputs view() const { return PolicyInputs{workspace_id, roots, excludes, policy_version, limits}; }
};

OwnedPolicyInputs policy_inputs(const IndexJobInput& input, const IndexPolicyLimits& limits) {
  return OwnedPolicyInputs{input.workspace_id, input.roots, input.request.excludes.value_or(std::vector<std::string>{}),
                           input.request.policy_version.value_or(std::string()), limits};
}

bool is_changed_path_code(std::string_view text) {
  return text == kChangedPathInvalid || text == kChangedPathNotFile || text == kChangedPathOutsideRoots;
}

// The outcome of a walk (or policy build) that failed with `text`: when the walk stopped on a cancel
// or an invalidation, the job ends as the stop check says (Cancelled); any other failure is
// "discovery_failed".
IndexRunOutcome walk_failure(IndexJob& job, const workspace_registry::WorkspaceRegistry& workspaces,
                             std::string_view text) {
  if (text == kCancelledCode || text == kWorkspaceInvalidatedCode) {
    if (auto stop = job.stop_check(workspaces)) return std::move(*stop);
  }
  return IndexRunOutcome::failed(kDiscoveryFailed);
}

// The middle of both runs: the number of files to go published (phase "indexing"), the run's identity
// settled (`default_mode` for a request without a mode), then every file through its per-file task.
// Nothing when every file succeeded, else the outcome that ends the run.
asio::awaitable<std::optional<IndexRunOutcome>> index_files(const Services& services, const IndexJobInput& input,
                                                            const std::shared_ptr<IndexJob>& job,
                                                            std::vector<DiscoveredFile> files,
                                                            std::shared_ptr<const IndexPolicy> policy,
                                                            const IndexPolicyLimits& limits,
                                                            std::string_view default_mode, std::uint64_t total) {
  co_await job->publish([total](IndexProgressSnapshot& s) {
    s.phase = IndexPhase::Indexing;
    s.total_files = total;
  });
  auto settled = co_await settle_identity(services, input, limits, default_mode);
  if (!settled) co_return std::move(settled).error();
  co_return co_await run_files(*job, services->workspaces, std::move(files), limits.max_concurrency,
                               pipeline_tasks(services, job, std::move(policy), settled->model, settled->slot));
}

// The stop check after the files (and the deletions of a changed-path run), then phase "finalizing":
// the outcome that ends the run when the check stops it.
asio::awaitable<std::optional<IndexRunOutcome>> begin_finalizing(IndexJob& job,
                                                                 const workspace_registry::WorkspaceRegistry& workspaces) {
  if (auto stop = job.stop_check(workspaces)) co_return std::move(*stop);
  co_await job.publish([](IndexProgressSnapshot& s) {
    s.phase = IndexPhase::Finalizing;
    s.state = IndexJobState::Writing;
    s.current_path.reset();
  });
  co_return std::nullopt;
}

// The full run from the walk on.
asio::awaitable<IndexRunOutcome> run_full(const Services& services, const IndexJobInput& input,
                                          const std::shared_ptr<IndexJob>& job, const IndexPolicyLimits& limits) {
  // The walk.
  std::optional<corvanti::Result<DiscoveryResult, std::string>> walked;
  try {
    auto walk = [services, inputs = policy_inputs(input, limits), cancel = job->cancel_flag()] {
      return discover_files(services->workspaces, inputs.view(), *cancel);
    };
    walked.emplace(co_await runtime::run_blocking(std::move(walk)));
  } catch (...) {
    co_return IndexRunOutcome::failed(kDiscoveryWorkerFailed);
  }
  if (!*walked) co_return walk_failure(*job, services->workspaces, walked->error());
  DiscoveryResult discovery = std::move(*walked).value();
  walked.reset();

  // The stop check after the walk, then the files.
  if (auto stop = job->stop_check(services->workspaces)) co_return std::move(*stop);
  std::vector<std::string> kept = discovered_path_texts(discovery.files);
  const std::uint64_t total = discovery.files.size();
  auto policy = std::make_shared<const IndexPolicy>(std::move(discovery.policy));
  auto stopped = co_await index_files(services, input, job, std::move(discovery.files), policy, limits, kModeFull, total);
  if (stopped) co_return std::move(*stopped);

  // The stop check after the files, then the finalizing phase.
  stopped = co_await begin_finalizing(*job, services->workspaces);
  if (stopped) co_return std::move(*stopped);

  // The prune, limited to the run's roots when they are only some of the workspace's.
  std::optional<std::vector<std::string>> root_ids;
  if (input.subset_of_roots) {
    root_ids.emplace();
    for (const std::string& root : policy->roots) root_ids->push_back(root_id_for(root));
  }
  bool pruned = false;
  try {
    auto prune = [services, id = input.workspace_id, kept = std::move(kept), root_ids = std::move(root_ids)] {
      return rag_store::prune_manifest(services->db, id, kept, root_ids).ok();
    };
    pruned = co_await runtime::run_blocking(std::move(prune));
  } catch (...) {
    pruned = false;
  }
  if (!pruned) co_return IndexRunOutcome::failed(kManifestCleanupFailed);
  co_return IndexRunOutcome::completed();
}

// The changed-path branch up to the incremental body.
asio::awaitable<IndexRunOutcome> run_changed_paths(const Services& services, const IndexJobInput& input,
                                                   const std::shared_ptr<IndexJob>& job,
                                                   const IndexPolicyLimits& limits) {
  using Resolution = corvanti::Result<ChangedPathDiscovery, std::string>;
  std::optional<Resolution> resolved;
  try {
    auto resolve = [services, inputs = policy_inputs(input, limits), changed = *input.request.changed_paths,
                    cancel = job->cancel_flag()]() -> Resolution {
      auto policy = build_index_policy(services->workspaces, inputs.view(), *cancel);
      if (!policy) return corvanti::err(std::move(policy).error());
      auto found = discover_changed_paths(changed, inputs.roots, std::move(policy).value());
      if (!found) return corvanti::err(std::string(found.error()));
      return std::move(found).value();
    };
    resolved.emplace(co_await runtime::run_blocking(std::move(resolve)));
  } catch (...) {
    co_return IndexRunOutcome::failed(kDiscoveryWorkerFailed);
  }
  if (!*resolved) {
    const std::string& text = resolved->error();
    if (is_changed_path_code(text)) co_return IndexRunOutcome::failed(text);
    co_return walk_failure(*job, services->workspaces, text);
  }
  if (auto stop = job->stop_check(services->workspaces)) co_return std::move(*stop);
  co_return co_await run_incremental(services, input, std::move(*resolved).value(), job);
}

}  // namespace

asio::awaitable<std::optional<IndexRunOutcome>> run_files(IndexJob& job,
                                                          const workspace_registry::WorkspaceRegistry& workspaces,
                                                          std::vector<DiscoveredFile> files,
                                                          std::uint64_t max_concurrency, FileTaskFactory start) {
  TaskSet<FileResult> tasks(co_await asio::this_coro::executor);
  std::size_t cursor = 0;
  auto start_next = [&] {
    if (cursor >= files.size()) return;
    tasks.start(start(std::move(files[cursor])));
    ++cursor;
  };
  for (std::uint64_t k = 0; k < std::max<std::uint64_t>(max_concurrency, 1); ++k) start_next();
  while (tasks.in_flight() > 0) {
    std::optional<FileResult> result;
    try {
      result.emplace(co_await tasks.next());
    } catch (...) {
      log_unexpected("index file task failed", std::current_exception());
      co_return IndexRunOutcome::failed(kFileTaskFailed);
    }
    // Leaving early abandons the files still in flight (the task set's destructor).
    if (!*result) co_return std::move(*result).error();
    if (auto stop = job.stop_check(workspaces)) co_return std::move(*stop);
    co_await job.publish(count_outcome(result->value()));
    start_next();
  }
  co_return std::nullopt;
}

std::vector<std::string> discovered_path_texts(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const DiscoveredFile& f : files) out.push_back(text::is_valid_utf8(f.path) ? f.path : text::from_utf8_lossy(f.path));
  return out;
}

JobEnd job_end_for(const IndexRunOutcome& outcome, bool cancel_flag_set) {
  switch (outcome.kind) {
    case IndexRunOutcome::Kind::Cancelled:
      return JobEnd{IndexJobState::Cancelled, outcome.code};
    case IndexRunOutcome::Kind::Failed:
      return JobEnd{IndexJobState::Failed, outcome.code};
    case IndexRunOutcome::Kind::Completed:
      break;
  }
  if (cancel_flag_set) return JobEnd{IndexJobState::Cancelled, std::string(kCancelledCode)};
  return JobEnd{IndexJobState::Completed, std::nullopt};
}

asio::awaitable<void> finish_job(IndexJob& job, IndexJobState state, std::optional<std::string> code) {
  co_await job.publish([state, &code](IndexProgressSnapshot& s) {
    s.state = state;
    s.phase = IndexPhase::Terminal;
    s.pause_reason.reset();
    s.error_code = code;
  });
}

asio::awaitable<void> index_job_task(Services services, IndexJobInput input, std::shared_ptr<IndexJob> job) {
  IndexRunOutcome outcome = IndexRunOutcome::failed(kIndexRunFailed);
  try {
    outcome = co_await run_index_job(services, input, job);
  } catch (...) {
    log_unexpected("index run failed", std::current_exception());
    outcome = IndexRunOutcome::failed(kIndexRunFailed);
  }
  const JobEnd end = job_end_for(outcome, job->cancel_requested());
  try {
    co_await finish_job(*job, end.state, end.code);
  } catch (...) {
    log_unexpected("index job finish failed", std::current_exception());
  }
}

asio::awaitable<IndexRunOutcome> run_index_job(Services services, const IndexJobInput& input,
                                               std::shared_ptr<IndexJob> job) {
  // The stop check, then the discovery phase.
  if (auto stop = job->stop_check(services->workspaces)) co_return std::move(*stop);
  co_await job->publish([](IndexProgressSnapshot& s) {
    s.phase = IndexPhase::Discovery;
    s.state = IndexJobState::Running;
  });
  // The start checked these already; here only absence counts.
  auto limits = resolve_limits(input.request);
  if (!limits) co_return IndexRunOutcome::failed(kLimitsInvalidCode);
  if (!input.request.excludes) co_return IndexRunOutcome::failed(kExcludesRequiredCode);
  if (!input.request.policy_version) co_return IndexRunOutcome::failed(kPolicyVersionRequiredCode);
  // A non-empty list of changed paths picks the incremental body, whatever the mode says.
  if (input.request.changed_paths && !input.request.changed_paths->empty()) {
    co_return co_await run_changed_paths(services, input, job, *limits);
  }
  co_return co_await run_full(services, input, job, *limits);
}

asio::awaitable<IndexRunOutcome> run_incremental(Services services, const IndexJobInput& input,
                                                 ChangedPathDiscovery discovery, std::shared_ptr<IndexJob> job) {
  const IndexPolicyLimits limits = discovery.policy.limits;
  // The files.
  const std::uint64_t total = saturating::add(discovery.files.size(), discovery.deleted.size());
  auto policy = std::make_shared<const IndexPolicy>(std::move(discovery.policy));
  auto stopped = co_await index_files(services, input, job, std::move(discovery.files), std::move(policy), limits,
                                      kModeIncremental, total);
  if (stopped) co_return std::move(*stopped);
  // The vanished paths, one transaction each.
  for (const std::string& path : discovery.deleted) {
    if (auto stop = job->stop_check(services->workspaces)) co_return std::move(*stop);
    co_await job->publish([&path](IndexProgressSnapshot& s) {
      s.current_path = path;
      s.phase = IndexPhase::Persisting;
      s.state = IndexJobState::Writing;
    });
    bool deleted = false;
    try {
      auto remove = [services, id = input.workspace_id, paths = std::vector<std::string>{path}] {
        return rag_store::delete_paths_with_manifest(services->db, id, paths).ok();
      };
      deleted = co_await runtime::run_blocking(std::move(remove));
    } catch (...) {
      deleted = false;
    }
    if (!deleted) co_return IndexRunOutcome::failed(kChangedPathDeleteFailed);
    co_await job->publish([&path](IndexProgressSnapshot& s) {
      s.processed_files = saturating::add(s.processed_files, 1);
      s.changed_files = saturating::add(s.changed_files, 1);
      s.current_path = path;
      s.phase = IndexPhase::Indexing;
      s.state = IndexJobState::Running;
      s.pause_reason.reset();
    });
  }
  // The stop check after the deletions, then the finalizing phase.
  stopped = co_await begin_finalizing(*job, services->workspaces);
  if (stopped) co_return std::move(*stopped);
  co_return IndexRunOutcome::completed();
}

}  // namespace rag_indexer
