#pragma once
// The shared record of one index job: its live progress snapshot, the channel on which every new copy
// is announced, and its cancel flag. Shared by reference counting (std::shared_ptr<IndexJob>) among
// the job registry, the job task, its run, every per-file task and any reader that looked it up.
//
// - Every change of the live snapshot goes through `publish`: under the job's snapshot lock the change
//   is applied while the job is unfinished (sequence + 1, saturating), and a copy taken; then, with
//   the lock released, the copy is announced on the channel and persisted. Once the snapshot is
//   terminal nothing changes any more, yet late publishes still announce and persist the unchanged
//   copy. A persist failure is only logged (WARN "failed to persist index snapshot"); the caller
//   never learns of it and its work goes on.
// - The snapshot lock is an asynchronous lock held only to apply a change and copy the snapshot:
//   nothing is read, written or awaited under it. `try_copy` tries it without waiting.
// - The channel keeps the copy with the highest sequence: copies announced out of order (sends happen
//   after the lock is released) never replace a newer one, so a subscriber never sees a sequence
//   twice or going backwards.
// - The cancel flag is set, never cleared, and read without a lock by any task at any time; it is
//   shared on its own, so that a blocking task can hold it without the job.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async_semaphore.hpp"
#include "common/index_signals.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/index_snapshot_store.hpp"
#include "rag_indexer/watch_channel.hpp"

namespace workspace_registry {
class WorkspaceRegistry;
}

namespace rag_indexer {

// How a run body, or a per-file task that stops its run, ended. Codes are fixed lower-snake-case
// texts ("cancelled", "workspace_invalidated", "discovery_failed", ...); Completed carries none.
struct IndexRunOutcome {
  enum class Kind { Cancelled, Failed, Completed };
  Kind kind = Kind::Completed;
  std::string code;

  static IndexRunOutcome cancelled(std::string_view code) { return {Kind::Cancelled, std::string(code)}; }
  static IndexRunOutcome failed(std::string_view code) { return {Kind::Failed, std::string(code)}; }
  static IndexRunOutcome completed() { return {}; }
  friend bool operator==(const IndexRunOutcome&, const IndexRunOutcome&) = default;
};

inline constexpr std::string_view kCancelledCode = "cancelled";
inline constexpr std::string_view kWorkspaceInvalidatedCode = "workspace_invalidated";

// The stop check on its own, for work that holds the cancel flag without the job (a blocking task):
// Cancelled "cancelled" when the flag is set, else, when the workspace is no longer registered, sets
// the flag and gives Cancelled "workspace_invalidated"; nothing otherwise.
std::optional<IndexRunOutcome> stop_check(const std::shared_ptr<std::atomic<bool>>& cancel, std::string_view workspace_id,
                                          const workspace_registry::WorkspaceRegistry& workspaces);

// True when `incoming` may replace `held` on a job's channel: a higher sequence, or (at the top of the
// sequence range only) the same sequence with other content.
bool is_newer_snapshot(const IndexProgressSnapshot& held, const IndexProgressSnapshot& incoming);

class IndexJob {
 public:
  using CancelFlag = index_signals::IndexCancelFlag;
  using Receiver = WatchReceiver<IndexProgressSnapshot>;

  // A job holding its first snapshot (invalid UTF-8 in its texts replaced), persisting through
  // `store`.
  IndexJob(IndexProgressSnapshot first, std::shared_ptr<const IndexSnapshotStore> store);
  static std::shared_ptr<IndexJob> create(IndexProgressSnapshot first, std::shared_ptr<const IndexSnapshotStore> store) {
    return std::make_shared<IndexJob>(std::move(first), std::move(store));
  }
  IndexJob(const IndexJob&) = delete;
  IndexJob& operator=(const IndexJob&) = delete;

  // The job's ids, fixed when it was created.
  const std::string& workspace_id() const { return workspace_id_; }
  const std::string& run_id() const { return run_id_; }

  // ---- the snapshot ----

  // The publish step: `change` (void(IndexProgressSnapshot&)) is applied only while the job is
  // unfinished; the sequence is counted here (one per change) and the ids stay the job's, whatever the
  // change did to them. Announces and persists a copy either way. Returns once the persist has ended.
  template <class Change>
  boost::asio::awaitable<void> publish(Change change) {
    IndexProgressSnapshot copy;
    {
      auto permit = co_await lock_->acquire();
      if (!is_terminal(snapshot_.state)) {
        const std::uint64_t sequence = snapshot_.sequence;
        change(snapshot_);
        settle_change(sequence);
      }
      copy = snapshot_;
    }
    co_await announce(std::move(copy));
  }

  // A copy of the live snapshot (taken under the snapshot lock).
  boost::asio::awaitable<IndexProgressSnapshot> copy() const;
  // A copy when the snapshot lock is free at once; nothing while a publish holds it.
  std::optional<IndexProgressSnapshot> try_copy() const;

  // A receiving side of the job's channel, holding the latest announced copy.
  Receiver subscribe() const { return progress_.subscribe(); }
  // The latest announced copy.
  IndexProgressSnapshot latest() const { return progress_.current(); }
  // The receiving sides of the channel that are alive (each counts once more while it waits).
  std::size_t subscriber_references() const { return progress_.receiver_references(); }

  // ---- cancellation ----

  const CancelFlag& cancel_flag() const { return cancel_; }
  bool cancel_requested() const { return cancel_->load(); }
  // Sets the cancel flag only (workspace invalidation).
  void raise_cancel() { cancel_->store(true); }

  // The cancel request of a job found unfinished: sets the flag, then (under the snapshot lock)
  // Cancelling with the pause reason cleared and the next sequence, unless the job has ended meanwhile
  // (its terminal snapshot is left as it is); publishes the snapshot either way. Returns the snapshot
  // as it stands afterwards.
  boost::asio::awaitable<IndexProgressSnapshot> request_cancel();

  // The test a run makes at its fixed points: the stop check above with the job's flag and workspace.
  std::optional<IndexRunOutcome> stop_check(const workspace_registry::WorkspaceRegistry& workspaces) {
    return rag_indexer::stop_check(cancel_, workspace_id_, workspaces);
  }

 private:
  // After a change made to a snapshot of sequence `before`: the ids and the sequence restored, the
  // sequence counted, the texts made valid UTF-8.
  void settle_change(std::uint64_t before);
  boost::asio::awaitable<void> announce(IndexProgressSnapshot copy);

  IndexProgressSnapshot snapshot_;  // guarded by lock_ (declared first: the ids are taken from it)
  const std::string workspace_id_;
  const std::string run_id_;
  std::shared_ptr<const IndexSnapshotStore> store_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  // The snapshot lock: one permit.
  std::shared_ptr<async_semaphore::Semaphore> lock_ = async_semaphore::Semaphore::create(1);
  WatchSender<IndexProgressSnapshot> progress_;
};

}  // namespace rag_indexer
