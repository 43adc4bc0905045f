#pragma once
// The life of one index job after its start: the job task, the run it drives (a full walk of the
// job's roots, or the paths the client named as changed), and the terminal snapshot that always ends
// it.
//
// The job task (`index_job_task`) is started detached by the start operation once the job is
// registered and its first snapshot stored; nothing awaits or cancels it. It runs `run_index_job`
// and then writes exactly one terminal snapshot with `finish_job`, whatever the run's outcome (an
// unexpected exception included). The mapping of outcomes to terminal states:
//
//   outcome of the run     cancel flag at the end   terminal state (wire name)   error_code
//   Completed              clear                    Completed ("ready")           none
//   Completed              set                      Cancelled ("cancelled")       "cancelled"
//   Cancelled with C       either                   Cancelled ("cancelled")       C
//   Failed with C          either                   Failed ("error")              C
//
// The runs. Both keep at most `max_concurrency` files in flight (per-file tasks on the job task's
// strand), handle their results one at a time in the order in which they finish, and start a new
// file only after a result has been handled; with 1, files go strictly in list order. A file that
// stops (Cancelled or Failed) ends the run at once: the files still in flight are abandoned (they end
// at their next wait; a blocking step already under way finishes with state of its own and its result
// is dropped, so a chunk write under way still commits), files not started are not touched, and there
// is no prune and no deletion. A file's success that meets a stop check is not counted.
//
// The full run walks the roots, indexes every file found and then removes from the manifest, with
// their chunks, the paths the walk no longer found. A run over some of the workspace's roots only
// (the start named roots or root ids) prunes only the rows of those roots; other roots' files are
// left alone. The incremental run indexes the named files that exist and afterwards deletes, one
// transaction per path, the named paths that no longer exist; it never prunes.
//
// Every file-system and database step of the runs runs on the blocking pool, one at a time per
// awaiting task, with copies of what it needs. Every snapshot change goes through the job's publish
// step.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rag_indexer/changed_paths.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_job.hpp"
#include "rag_indexer/index_run_services.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/rag.hpp"

namespace workspace_registry {
class WorkspaceRegistry;
}

namespace rag_indexer {

// The codes with which a run ends besides those of the steps it calls.
inline constexpr std::string_view kLimitsInvalidCode = api_error::code::index_policy_limits_invalid;
inline constexpr std::string_view kExcludesRequiredCode = api_error::code::excludes_required;
inline constexpr std::string_view kPolicyVersionRequiredCode = api_error::code::policy_version_required;
inline constexpr std::string_view kDiscoveryWorkerFailed = "discovery_worker_failed";
inline constexpr std::string_view kDiscoveryFailed = "discovery_failed";
inline constexpr std::string_view kManifestCleanupFailed = "manifest_cleanup_failed";
inline constexpr std::string_view kChangedPathDeleteFailed = "changed_path_delete_failed";
// A per-file task that ended with an exception instead of a result.
inline constexpr std::string_view kFileTaskFailed = "file_task_failed";
// A run that ended with an exception instead of an outcome.
inline constexpr std::string_view kIndexRunFailed = "index_run_failed";

// What one job task owns for the job's lifetime.
struct IndexJobInput {
  wire_types::IndexStartRequest request;
  std::vector<std::string> roots;  // the job's roots, as the start resolved them, in order
  std::string workspace_id;        // trimmed
  // True when the roots are only some of the workspace's registered roots (a full run then prunes
  // only the manifest rows of these roots).
  bool subset_of_roots = false;
};

// Starts the per-file task of one file: the pipeline (index_file) with the run's policy, model and
// identity slot. What the task uses must be its own (it may be abandoned and outlive the run).
using FileTaskFactory = std::function<boost::asio::awaitable<FileResult>(DiscoveredFile)>;

// The file loop of both runs: at most `max_concurrency` (at least 1) tasks in flight, started in list
// order; results handled one at a time as they finish: a stop ends the loop at once with it (the
// tasks in flight abandoned), a success meets the stop check (its outcome ending the loop, the file
// not counted) and is then published (processed + 1, changed and skipped by its flags, chunks, the
// current path, phase "indexing", state Running, pause reason cleared), and only then does the next
// file start. Nothing when every file succeeded. Runs on the caller's executor, which must be a strand
// or a single-threaded loop.
boost::asio::awaitable<std::optional<IndexRunOutcome>> run_files(IndexJob& job,
                                                                 const workspace_registry::WorkspaceRegistry& workspaces,
                                                                 std::vector<DiscoveredFile> files,
                                                                 std::uint64_t max_concurrency, FileTaskFactory start);

// The terminal state and code of a run's outcome (the table above).
struct JobEnd {
  IndexJobState state = IndexJobState::Completed;
  std::optional<std::string> code;
  friend bool operator==(const JobEnd&, const JobEnd&) = default;
};
JobEnd job_end_for(const IndexRunOutcome& outcome, bool cancel_flag_set);

// The job task: the run, then the terminal snapshot. Never throws.
boost::asio::awaitable<void> index_job_task(std::shared_ptr<const IndexRunServices> services, IndexJobInput input,
                                            std::shared_ptr<IndexJob> job);

// The run: stop check, "discovery", limits, the checks of absent excludes and policy version, then
// the changed-path branch (a non-empty `changed_paths`) or the full run.
boost::asio::awaitable<IndexRunOutcome> run_index_job(std::shared_ptr<const IndexRunServices> services,
                                                      const IndexJobInput& input, std::shared_ptr<IndexJob> job);

// The incremental body over the resolved changed paths.
boost::asio::awaitable<IndexRunOutcome> run_incremental(std::shared_ptr<const IndexRunServices> services,
                                                        const IndexJobInput& input, ChangedPathDiscovery discovery,
                                                        std::shared_ptr<IndexJob> job);

// The job's terminal publish: state, phase "terminal", pause reason cleared, error code = `code`
// (cleared when none); the counters and current path stay. On a snapshot that is already terminal
// nothing changes, but the copy is still announced and persisted.
boost::asio::awaitable<void> finish_job(IndexJob& job, IndexJobState state, std::optional<std::string> code);

// Each file's path as text (invalid UTF-8 replaced by U+FFFD), in list order: the manifest keys of
// the files a walk found.
std::vector<std::string> discovered_path_texts(const std::vector<DiscoveredFile>& files);

}  // namespace rag_indexer
