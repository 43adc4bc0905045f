#pragma once
// How the engine client's completions reach their callers (internal to http_client.cpp and its
// parts): a `Waiter` holds a caller's completion handler, with work counted on the caller's executor,
// until the pool's loop completes it, posting it to that executor; `CallerContexts` takes the handlers
// back when the caller's context shuts down first.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ollama::client::detail {

namespace asio = boost::asio;

// The caller contexts that completions go to. A context can be destroyed while a request of its
// still waits for the engine thread (the application's event loops are when it ends with work under
// way). So every context that waits gets this service: when the context shuts down, it takes back
// the handlers still held for it (they are destroyed there, with the handlers the context holds
// itself, while it can still take their work counts back), and completions that come later find
// nothing to hand on. A hand-over into the context is made under the same lock, so a post the engine
// thread is making has returned before the context goes.
struct HeldBase {
  virtual ~HeldBase() = default;
  // Moves the handler and its work out, into an object that the caller destroys.
  virtual std::unique_ptr<HeldBase> take() = 0;
};

struct CallerState {
  std::mutex mutex;
  bool alive = true;
  std::vector<std::weak_ptr<HeldBase>> held;  // the waiters of this context
};

// Marks the context gone and takes back the handlers still held for it, for the caller to destroy
// outside the lock (a handler's destruction may run any code of the caller's).
inline std::vector<std::unique_ptr<HeldBase>> take_back(CallerState& state) {
  std::vector<std::unique_ptr<HeldBase>> taken;
  std::lock_guard lock(state.mutex);
  state.alive = false;
  for (auto& weak : state.held) {
    if (auto h = weak.lock()) taken.push_back(h->take());
  }
  state.held.clear();
  return taken;
}

class CallerContexts : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CallerContexts(asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<CallerState>& state() const { return state_; }

 private:
  void shutdown() override {
    // Destroyed here, outside the lock.
    auto taken = take_back(*state_);
  }
  const std::shared_ptr<CallerState> state_ = std::make_shared<CallerState>();
};

template <class Signature>
struct Held final : HeldBase {
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor work;
  std::unique_ptr<HeldBase> take() override {
    auto out = std::make_unique<Held>();
    out->handler.swap(handler);
    out->work = std::move(work);
    work = asio::any_io_executor();
    return out;
  }
};

// A completion handler waiting for the engine thread, with work counted on its executor so that the
// caller's io_context does not run out of work while it waits.
template <class Signature>
class Waiter {
 public:
  Waiter() = default;
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&& other) noexcept {
    if (this != &other) {
      drop();
      held_ = std::move(other.held_);
      caller_ = std::move(other.caller_);
    }
    return *this;
  }
  ~Waiter() { drop(); }

  // `ex` (work counted) is where the handler is completed.
  Waiter(asio::any_completion_handler<Signature> handler, asio::any_io_executor ex) : held_(std::make_shared<Held<Signature>>()) {
    held_->handler.swap(handler);
    held_->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    caller_ = asio::use_service<CallerContexts>(asio::query(ex, asio::execution::context)).state();
    std::lock_guard lock(caller_->mutex);
    auto& held = caller_->held;
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& w) { return w.expired(); }), held.end());
    held.push_back(held_);
  }

  explicit operator bool() const { return static_cast<bool>(held_); }
  asio::any_completion_handler<Signature>& handler() { return held_->handler; }

  template <class... Args>
  void complete(Args&&... args) {
    std::shared_ptr<Held<Signature>> held = std::move(held_);
    std::lock_guard lock(caller_->mutex);
    if (!caller_->alive || !held->handler) return;  // the context has gone, and its handler with it
    auto h = std::move(held->handler);
    held->handler = nullptr;
    auto ex = std::move(held->work);
    held->work = asio::any_io_executor();
    asio::post(ex, [h = std::move(h), ... a = std::forward<Args>(args)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(a)...);
    });
  }

 private:
  // A handler never completed (the transfer went first) is destroyed here, its work given back.
  void drop() {
    if (!held_) return;
    std::unique_ptr<HeldBase> taken;
    {
      std::lock_guard lock(caller_->mutex);
      if (caller_->alive) taken = held_->take();
    }
    held_.reset();
  }

  std::shared_ptr<Held<Signature>> held_;
  std::shared_ptr<CallerState> caller_;
};

}  // namespace ollama::client::detail
