#pragma once
// A set of coroutines started by one owner on its own executor, whose results the owner takes one at a
// time in the order in which they finish; the set of the per-file tasks of an index run.
//
//   TaskSet<FileResult> tasks(co_await asio::this_coro::executor);
//   tasks.start(index_file(...));          // runs at once, beside the owner
//   auto done = co_await tasks.next();     // the next result to finish (in_flight() must be > 0)
//   tasks.abandon();                       // stop every task still in flight
//
// - Every task runs on the set's executor, which must be the owner's and must not run two handlers at
//   once (a strand, or a single-threaded io_context): the set's state is touched only there.
// - Results are kept in finishing order until taken; `next` waits when none is there.
// - `abandon` (and destroying the set) emits a terminal cancellation into every task still in flight:
//   each ends at the operation it is waiting for, or at its next wait when it is inside work that does
//   not take cancellation (a step on the blocking pool runs to its end, and its result is dropped with
//   the task's). Nothing waits for them: whatever a task uses must be owned by the task itself (its
//   arguments, shared pointers), never borrowed from the owner.
// - A task that ends with an exception gives the exception to `next`; an abandoned task's result or
//   exception is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace rag_indexer {

template <class T>
class TaskSet {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit TaskSet(executor_type ex) : shared_(std::make_shared<Shared>(std::move(ex))) {}
  ~TaskSet() { abandon(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on the set's executor.
  void start(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    const std::uint64_t id = shared_->next_id++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    shared_->in_flight.emplace(id, signal);
    auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    asio::co_spawn(shared_->ex, boxed(std::move(task)),
                   asio::bind_cancellation_slot(signal->slot(), [shared = shared_, id, signal](std::exception_ptr e,
                                                                                             std::optional<T> value) {
                     shared->finished(id, e, std::move(value));
                     // The signal is the task's cancellation slot until the task's frames are gone,
                     // which happens after this handler returns: keep it for one more turn.
                     asio::post(shared->ex, [signal] {});
                   }));
  }

  // Tasks started and neither taken by `next` nor abandoned.
  std::size_t in_flight() const { return shared_->in_flight.size() + shared_->done.size(); }

  // The result of the next task to finish (its exception rethrown). Requires in_flight() > 0.
  boost::asio::awaitable<T> next() {
    namespace asio = boost::asio;
    while (shared_->done.empty()) {
      asio::steady_timer timer(shared_->ex, asio::steady_timer::time_point::max());
      shared_->waiter = &timer;
      struct Forget {
        Shared* s;
        ~Forget() { s->waiter = nullptr; }
      } forget{shared_.get()};
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Done d = std::move(shared_->done.front());
    shared_->done.pop_front();
    if (d.error) std::rethrow_exception(d.error);
    co_return std::move(*d.value);
  }

  // Stops every task in flight and forgets every result not yet taken.
  void abandon() {
    auto in_flight = std::move(shared_->in_flight);
    shared_->in_flight.clear();
    shared_->done.clear();
    for (auto& [id, signal] : in_flight) signal->emit(boost::asio::cancellation_type::terminal);
  }

 private:
  struct Done {
    std::exception_ptr error;
    std::optional<T> value;
  };
  struct Shared {
    explicit Shared(executor_type e) : ex(std::move(e)) {}
    void finished(std::uint64_t id, std::exception_ptr e, std::optional<T> value) {
      // An abandoned task is no longer listed: its result goes nowhere.
      if (in_flight.erase(id) == 0) return;
      done.push_back(Done{e, std::move(value)});
      if (waiter) waiter->cancel();
    }
    executor_type ex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> in_flight;
    std::deque<Done> done;
    boost::asio::steady_timer* waiter = nullptr;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace rag_indexer
