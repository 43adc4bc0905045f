#pragma once
// The engine pools of the server's event loops (internal to http_client.cpp and its parts).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <vector>

#include "ollama/caller_handoff.hpp"
#include "ollama/curl_pool.hpp"
#include "ollama/engine_loop.hpp"
#include "ollama/http_client.hpp"

namespace ollama::client::detail {

// The shared engine pools of one caller loop, one per address rule, as the engine thread has them for
// the process: a service of the loop's io_context, made by `run_engine_calls_on` (whose caller says
// that one thread runs the loop). Used by callers on the loop's own thread: the pools' curl work then
// runs on the caller's loop, between its other handlers, with no hand-over to the engine thread and
// back. Callers elsewhere (the blocking pool, a loop not declared so) use the engine thread's pools.
//
// When the loop's io_context is destroyed (or shut down), its handlers waiting for the pools go first,
// then every transfer still running fails and its connection is closed, and the pooled connections,
// the watches and the timers are closed, before the loop's reactor and timers go (services are shut
// down newest first: the pools make sure those exist before them). A transfer outlives its loop only
// as an ended one.
class LoopPools : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopPools(asio::io_context& io)
      : service(io),
        // Made before this service, so shut down after it.
        waiters_(asio::use_service<CallerContexts>(io).state()) {
    // The reactor and the timer service, made before this service for the same reason.
    asio::posix::stream_descriptor descriptor(io);
    asio::steady_timer timer(io);
    loop_ = std::make_shared<CoreLoop>(io);
  }

  // The pools of the loop the caller is running on now, when they may be used from there; none
  // otherwise (an executor of any other kind included).
  static LoopPools* of_caller(const asio::any_io_executor& ex) {
    asio::io_context* io = nullptr;
    if (const auto* plain = ex.target<asio::io_context::executor_type>()) {
      io = &plain->context();
    } else if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      io = &strand->get_inner_executor().context();
    }
    if (!io || !asio::has_service<LoopPools>(*io)) return nullptr;
    auto& pools = asio::use_service<LoopPools>(*io);
    if (!pools.loop_->here()) return nullptr;
    return &pools;
  }

  // From the loop's own thread.
  const std::shared_ptr<ClientCore>& pool(const AddressPolicy& policy) {
    auto& pool = pools_[rule_index(policy)];
    if (!pool) pool = ClientCore::on_caller_loop(loop_);
    return pool;
  }

 private:
  void shutdown() override {
    // The loop's own waiters first (as CallerContexts would, after this service): the failures told
    // below then go only to readers on other loops.
    auto taken = take_back(*waiters_);
    // All the pools shut down inside one close of their loop: once it is closed, work handed over
    // from other threads runs at once on those threads, so no pool may still be running by then.
    // The transfers are let go after the loop's lock: the last reference to one may be all that keeps
    // its reader's coroutine, whose end hands work to these pools again.
    std::vector<std::shared_ptr<Transfer>> ended;
    loop_->close([&] {
      for (auto& pool : pools_) {
        if (pool) pool->shut_down(ended);
      }
    });
    ended.clear();
    // The handlers are destroyed here, outside every lock.
  }

  const std::shared_ptr<CallerState> waiters_;
  std::shared_ptr<CoreLoop> loop_;
  std::shared_ptr<ClientCore> pools_[3];
};

}  // namespace ollama::client::detail
