#pragma once
// The event loops that the engine client's connection pools run on (internal to http_client.cpp and
// its parts): the engine I/O thread, an io_context of its own that runs only curl's sockets and
// timers, and `CoreLoop`, the loop of one pool, with the hand-over of work to it from other threads.

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ollama::client::detail {

namespace asio = boost::asio;

// curl's global set-up, once, before the first multi handle is made.
void curl_ready();

// The engine I/O thread's io_context: created on first use and never destroyed, so that clients that
// live as long as the process stay usable to the end.
asio::io_context& engine_io();

// The event loop a connection pool (a `ClientCore`) runs on: the engine I/O thread's, or the caller
// loop whose `LoopPools` hold it. All of a pool's work with curl runs there. Work handed to it from
// another thread is posted while the loop lives; once the loop has shut down (and its pools with it,
// see `ClientCore::shut_down`), the pool does nothing more with curl, and such work runs at once on
// the thread that hands it over: it can only tell a reader what the shutdown left. Work that was
// posted but never run (the loop had stopped) runs when the loop's context destroys it.
class CoreLoop {
 public:
  explicit CoreLoop(asio::io_context& io)
      : io_(io), executor_(io.get_executor()), scheduler_(&asio::use_service<asio::detail::scheduler>(io)) {}
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;

  // Only while the loop lives (from its own thread).
  asio::io_context& io() const { return io_; }
  // The loop's executor, a value that may be copied after the loop has gone (nothing of it is read).
  asio::io_context::executor_type executor() const { return executor_; }
  // Whether the calling thread is running this loop now. Safe after the loop has gone: the thread's
  // own record of the loops it runs is searched for the loop's address (nothing of the loop is read).
  // Asio 1.81's internals: its public running_in_this_thread() reads the io_context, which may be gone.
  bool here() const { return asio::detail::call_stack<asio::detail::thread_context,
                                                      asio::detail::thread_info_base>::contains(scheduler_) != nullptr; }

  template <class F>
  void post(F&& f) {
    {
      std::lock_guard lock(mutex_);
      if (alive_) {
        asio::post(io_, Handed<std::decay_t<F>>(*this, std::forward<F>(f)));
        return;
      }
    }
    f();
  }

  // Ends the loop's life for its pools: `last` runs under the lock, so that work handed over
  // meanwhile from other threads waits for it and then runs at once (work that `last` itself hands
  // over runs at once too: the lock is the thread's own).
  template <class F>
  void close(F&& last) {
    std::lock_guard lock(mutex_);
    alive_ = false;
    last();
  }

 private:
  // Work handed to the loop. A loop that stops before it runs work handed to it (its thread has
  // left run()) destroys that work uncalled when the loop is destroyed, after its pools have shut
  // down: the work then runs there, as work handed over after the shutdown does (so that a reader on
  // another loop whose wait had been handed over is told what the shutdown left, instead of being
  // dropped unanswered). Work destroyed uncalled while the loop lives is only dropped.
  template <class F>
  class Handed {
   public:
    Handed(CoreLoop& loop, F f) : loop_(&loop), f_(std::move(f)) {}
    Handed(Handed&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : loop_(other.loop_), f_(std::move(other.f_)) {
      other.f_.reset();
    }
    Handed& operator=(Handed&&) = delete;
    ~Handed() {
      if (f_ && loop_->closed()) (*f_)();
    }
    void operator()() {
      F f = std::move(*f_);
      f_.reset();
      f();
    }

   private:
    CoreLoop* loop_;  // lives until the loop's context has destroyed its handlers
    std::optional<F> f_;
  };

  bool closed() {
    std::lock_guard lock(mutex_);
    return !alive_;
  }

  std::recursive_mutex mutex_;
  bool alive_ = true;
  asio::io_context& io_;
  const asio::io_context::executor_type executor_;
  asio::detail::thread_context* scheduler_;  // the loop's address in the threads' records (see here)
};

// The engine thread's loop.
const std::shared_ptr<CoreLoop>& engine_loop();

}  // namespace ollama::client::detail
