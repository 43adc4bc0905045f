#include "rag_indexer/index_job.hpp"

#include "common/saturating.hpp"
#include "rag_indexer/index_warnings.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace asio = boost::asio;

bool is_newer_snapshot(const IndexProgressSnapshot& held, const IndexProgressSnapshot& incoming) {
  if (incoming.sequence != held.sequence) return incoming.sequence > held.sequence;
  return incoming.sequence == saturating::kMax && incoming != held;
}

namespace {

IndexProgressSnapshot with_valid_texts(IndexProgressSnapshot s) {
  make_texts_valid(s);
  return s;
}

}  // namespace

IndexJob::IndexJob(IndexProgressSnapshot first, std::shared_ptr<const IndexSnapshotStore> store)
    : snapshot_(with_valid_texts(std::move(first))),
      workspace_id_(snapshot_.workspace_id),
      run_id_(snapshot_.run_id),
      store_(std::move(store)),
      progress_(snapshot_) {}

void IndexJob::settle_change(std::uint64_t before) {
  if (snapshot_.workspace_id != workspace_id_) snapshot_.workspace_id = workspace_id_;
  if (snapshot_.run_id != run_id_) snapshot_.run_id = run_id_;
  make_texts_valid(snapshot_);
  snapshot_.sequence = saturating::add(before, 1);
}

asio::awaitable<void> IndexJob::announce(IndexProgressSnapshot copy) {
  progress_.send_if(copy, is_newer_snapshot);
  auto persisted = co_await store_->persist_snapshot(std::move(copy));
  if (!persisted) warn_persist_failed(persisted.error());
}

asio::awaitable<IndexProgressSnapshot> IndexJob::copy() const {
  auto permit = co_await lock_->acquire();
  co_return snapshot_;
}

std::optional<IndexProgressSnapshot> IndexJob::try_copy() const {
  auto permit = lock_->try_acquire();
  if (!permit) return std::nullopt;
  return snapshot_;
}

asio::awaitable<IndexProgressSnapshot> IndexJob::request_cancel() {
  // The flag first, before the wait for the snapshot: the run may see it before the snapshot says
  // "cancelling", and a request that goes away during the wait has still raised it.
  cancel_->store(true);
  IndexProgressSnapshot copy;
  {
    auto permit = co_await lock_->acquire();
    // A run that has ended meanwhile keeps its terminal snapshot, which is published once more.
    if (!is_terminal(snapshot_.state)) {
      snapshot_.state = IndexJobState::Cancelling;
      snapshot_.pause_reason.reset();
      settle_change(snapshot_.sequence);
    }
    copy = snapshot_;
  }
  IndexProgressSnapshot result = copy;
  co_await announce(std::move(copy));
  co_return result;
}

std::optional<IndexRunOutcome> stop_check(const std::shared_ptr<std::atomic<bool>>& cancel, std::string_view workspace_id,
                                          const workspace_registry::WorkspaceRegistry& workspaces) {
  if (cancel->load()) return IndexRunOutcome::cancelled(kCancelledCode);
  if (!workspaces.is_registered(workspace_id)) {
    cancel->store(true);
    return IndexRunOutcome::cancelled(kWorkspaceInvalidatedCode);
  }
  return std::nullopt;
}

}  // namespace rag_indexer
