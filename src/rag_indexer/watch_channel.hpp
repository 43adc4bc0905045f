#pragma once
// A latest-value channel for Asio coroutines: one sending side holds a value, any number of receiving
// sides read it and wait for a newer one.
//
// - The channel keeps only the latest value, so a slow receiver skips intermediate values instead of
//   queueing them; sending never waits and needs no receiver.
// - Every accepted value gets the next version. A receiver starts at the version current when it
//   subscribed, `changed()` completes once a newer version is held (at once when there already is
//   one), and `borrow_and_update()` copies the latest value and marks its version seen.
// - When the sending side is destroyed, waiting receivers wake and `changed()` answers false (after
//   any newer value has been taken).
// - Thread-safe: senders and receivers may be on different threads and executors; a waiting receiver
//   is resumed by a post to its own executor, never inside the sending call. A wait whose coroutine is
//   cancelled through its cancellation slot ends with the exception of `operation_aborted` and leaves
//   the channel as if it had never waited.
// - No Asio channel underneath (a cancelled waiting receive breaks Asio 1.81's channels).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace rag_indexer {

namespace watch_detail {

// The versions and the waiting receivers of one channel. The mutex also guards the channel's value.
class Core {
 public:
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::mutex& mutex() { return mutex_; }
  std::uint64_t version_locked() const { return version_; }
  bool closed_locked() const { return closed_; }

  // Counts a new value (the caller has stored it under `lock`), releases the lock and wakes every
  // waiter.
  void bump_and_wake(std::unique_lock<std::mutex>& lock);
  // Marks the sending side gone and wakes every waiter.
  void close();

  // True once a version above `seen` is held; false when the sender is gone without one.
  static boost::asio::awaitable<bool> wait_newer(std::shared_ptr<Core> self, std::uint64_t seen);

  struct Waiter;
  struct StartWait;

 private:
  void wake_all(std::unique_lock<std::mutex>& lock);
  void leave(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  Core core;
  T value;  // guarded by core.mutex()
};

}  // namespace watch_detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the latest value, without marking it seen.
  T current() const {
    std::lock_guard lock(state_->core.mutex());
    return state_->value;
  }

  // A copy of the latest value; its version counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->core.mutex());
    seen_ = state_->core.version_locked();
    return state_->value;
  }

  // True when a value newer than the last one seen is held.
  bool has_changed() const {
    std::lock_guard lock(state_->core.mutex());
    return state_->core.version_locked() > seen_;
  }

  // Waits for a value newer than the last one seen: true once there is one, false when the sending
  // side is gone and nothing newer came. Does not mark anything seen.
  boost::asio::awaitable<bool> changed() const { return watch_detail::Core::wait_newer(core(), seen_); }

 private:
  template <class>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<watch_detail::State<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<watch_detail::Core> core() const { return {state_, &state_->core}; }

  std::shared_ptr<watch_detail::State<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<watch_detail::State<T>>(std::move(initial))) {}
  ~WatchSender() { state_->core.close(); }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  // Replaces the value and wakes the receivers.
  void send(T value) {
    send_if(std::move(value), [](const T&, const T&) { return true; });
  }

  // Replaces the value and wakes the receivers when `accept(held, value)` is true; otherwise the held
  // value stays and nobody wakes. Returns whether the value was taken. `accept` runs under the
  // channel's lock: it must not block or touch the channel.
  template <class Accept>
  bool send_if(T value, Accept accept) {
    std::unique_lock lock(state_->core.mutex());
    if (!accept(static_cast<const T&>(state_->value), static_cast<const T&>(value))) return false;
    state_->value = std::move(value);
    state_->core.bump_and_wake(lock);
    return true;
  }

  // A copy of the held value.
  T current() const {
    std::lock_guard lock(state_->core.mutex());
    return state_->value;
  }

  // The receiving sides alive now (a receiver counts once more while it waits).
  std::size_t receiver_references() const { return static_cast<std::size_t>(state_.use_count() - 1); }

  // A receiving side that holds the current value as seen and wakes for each later one.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->core.mutex());
    return WatchReceiver<T>(state_, state_->core.version_locked());
  }

 private:
  std::shared_ptr<watch_detail::State<T>> state_;
};

}  // namespace rag_indexer
