#include "common/async_semaphore.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cassert>
#include <optional>
#include <utility>

namespace async_semaphore {

namespace {

using boost::system::error_code;

// The completion of one wait, type-erased. `complete` posts the awaiting coroutine's resumption to its
// own executor; until then the object keeps that executor's outstanding work counted, so the
// io_context does not run out of work while somebody waits.
class Completion {
 public:
  virtual ~Completion() = default;
  // An empty permit with no error means "timed out".
  virtual void complete(error_code ec, OwnedPermit permit) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec, OwnedPermit permit) override {
    auto work = std::move(work_);
    // If the posted function is destroyed without running (its io_context went away), the permit
    // inside it is given back by its destructor: a granted permit is never lost.
    asio::post(work, [handler = std::move(handler_), ec, permit = std::move(permit)]() mutable {
      std::move(handler)(ec, std::move(permit));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

}  // namespace

// One queued wait. Every field is guarded by the semaphore's mutex, the timer included: it is armed,
// cancelled and (through the waiter's lifetime) destroyed only while nobody else can touch it.
struct Semaphore::Waiter {
  // True only while the waiter is in the queue; whoever takes it out (a release, its timer, its
  // cancellation) resolves it, so it is resolved exactly once.
  bool queued = false;
  std::unique_ptr<Completion> completion;
  std::optional<asio::steady_timer> timer;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

struct Semaphore::StartWait {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Semaphore> self, Clock::time_point deadline) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->completion = std::make_unique<CompletionFor<Handler>>(std::move(handler));
    std::weak_ptr<Waiter> weak_waiter = waiter;
    std::weak_ptr<Semaphore> weak_self = self;

    // The slot is connected before the waiter becomes visible to other threads: once it is queued, a
    // release on another thread may resume the coroutine, which clears the slot.
    if (slot.is_connected()) {
      slot.assign([weak_waiter, weak_self](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto sem = weak_self.lock();
        auto w = weak_waiter.lock();
        if (sem && w) sem->leave(w, Outcome::aborted);
      });
    }

    std::unique_lock lock(self->mutex_);
    if (self->available_ > 0) {
      // A permit came free between the caller's attempt and now; the waiter never enters the queue
      // (so a cancellation arriving before the resumption finds nothing to do).
      --self->available_;
      lock.unlock();
      auto completion = std::move(waiter->completion);
      completion->complete({}, OwnedPermit(std::move(self)));
      return;
    }
    self->waiters_.push_back(waiter);
    waiter->position = std::prev(self->waiters_.end());
    waiter->queued = true;
    if (deadline != Clock::time_point::max()) {
      waiter->timer.emplace(executor, deadline);
      waiter->timer->async_wait([weak_waiter, weak_self](const error_code&) {
        // Whatever the timer's own result, the waiter's state decides: a waiter that was granted
        // or cancelled meanwhile is left alone.
        auto sem = weak_self.lock();
        auto w = weak_waiter.lock();
        if (sem && w) sem->leave(w, Outcome::timed_out);
      });
    }
  }
};

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::make_shared<Semaphore>(Key{}, permits);
}

Semaphore::~Semaphore() {
  // Every waiting coroutine keeps the semaphore alive, so nobody can be queued here.
  assert(waiters_.empty());
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool Semaphore::take_free_permit() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

OwnedPermit Semaphore::try_acquire() {
  if (!take_free_permit()) return {};
  return OwnedPermit(shared_from_this());
}

// The waits are coroutines that own a reference to the semaphore from the moment they are created, so
// an awaitable that has not been awaited yet does not depend on the caller keeping the semaphore.
asio::awaitable<OwnedPermit> Semaphore::wait(std::shared_ptr<Semaphore> self) {
  if (self->take_free_permit()) co_return OwnedPermit(std::move(self));
  const StartWait start;
  OwnedPermit permit = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                     void(error_code, OwnedPermit)>(
      start, asio::use_awaitable, self, Clock::time_point::max());
  assert(permit);
  co_return std::move(permit);
}

asio::awaitable<AcquireResult> Semaphore::wait_until(std::shared_ptr<Semaphore> self,
                                                     Clock::time_point deadline) {
  if (self->take_free_permit()) co_return OwnedPermit(std::move(self));
  if (deadline <= Clock::now()) co_return corvanti::err(TimedOut{});
  const StartWait start;
  OwnedPermit permit = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                     void(error_code, OwnedPermit)>(
      start, asio::use_awaitable, self, deadline);
  if (!permit) co_return corvanti::err(TimedOut{});
  co_return std::move(permit);
}

asio::awaitable<OwnedPermit> Semaphore::acquire() { return wait(shared_from_this()); }

asio::awaitable<AcquireResult> Semaphore::acquire_until(Clock::time_point deadline) {
  return wait_until(shared_from_this(), deadline);
}

void Semaphore::release(std::shared_ptr<Semaphore> from) noexcept {
  Semaphore& sem = *from;
  std::unique_ptr<Completion> completion;
  {
    std::lock_guard lock(sem.mutex_);
    if (sem.waiters_.empty()) {
      ++sem.available_;
      return;
    }
    // Hand the permit to the first waiter: it leaves the queue now, so a time-out or cancellation
    // arriving later finds it resolved and does nothing.
    std::shared_ptr<Waiter> first = std::move(sem.waiters_.front());
    sem.waiters_.pop_front();
    first->queued = false;
    if (first->timer) first->timer->cancel();
    completion = std::move(first->completion);
  }
  completion->complete({}, OwnedPermit(std::move(from)));
}

void Semaphore::leave(const std::shared_ptr<Waiter>& waiter, Outcome outcome) {
  std::unique_ptr<Completion> completion;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;
    waiter->queued = false;
    waiters_.erase(waiter->position);
    if (outcome == Outcome::aborted && waiter->timer) waiter->timer->cancel();
    completion = std::move(waiter->completion);
  }
  // Nothing was taken: the free permits and the other waiters are as if this one had never come.
  const error_code ec = outcome == Outcome::aborted ? error_code(asio::error::operation_aborted)
                                                    : error_code();
  completion->complete(ec, OwnedPermit());
}

}  // namespace async_semaphore
