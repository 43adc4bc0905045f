#pragma once
// A clock that tests may replace: a module keeps one of these for the clock it reads, its `now()` is the
// real clock's unless a test has put a function in its place.

#include <functional>
#include <mutex>
#include <utility>

namespace clock_override {

template <class Clock>
class Override {
 public:
  using Fn = std::function<typename Clock::time_point()>;

  typename Clock::time_point now() {
    {
      std::lock_guard lock(mutex_);
      if (fn_) return fn_();
    }
    return Clock::now();
  }

  // Puts `fn` in place (an empty one: the real clock) and returns the function it replaced.
  Fn exchange(Fn fn) {
    std::lock_guard lock(mutex_);
    return std::exchange(fn_, std::move(fn));
  }

 private:
  std::mutex mutex_;
  Fn fn_;
};

}  // namespace clock_override
