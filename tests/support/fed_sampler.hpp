#pragma once
// The CPU-load monitor on readings the test gives it one at a time.
//
//   test_support::FedSampler fed;
//   auto readings = std::make_shared<hardware_profiler::BusyReadings>();
//   test_support::MonitorRun monitor(fed, readings);   // the monitor task on a thread of its own, 1 ms pauses
//   ASSERT_TRUE(fed.wait_calls(1));          // it waits for its first reading
//   fed.feed(85.0f);
//   ASSERT_TRUE(fed.wait_calls(2));          // the reading has been stored and judged
//
// Each refresh of the sampler waits until the test feeds a reading (blocking the monitor's own thread,
// which runs nothing else); `wait_calls(n)` returns once the sampler has been called n times, so every
// reading fed before has been handled.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "hardware/hardware_profiler.hpp"
#include "support/async_test.hpp"

namespace test_support {

class FedSampler {
 public:
  hardware_profiler::Sampler sampler() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !readings_.empty() || closed_; });
      if (readings_.empty()) return std::numeric_limits<float>::quiet_NaN();
      const float r = readings_.front();
      readings_.pop_front();
      return r;
    };
  }
  void feed(float reading) {
    std::lock_guard lock(mutex_);
    readings_.push_back(reading);
    changed_.notify_all();
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  // Every later refresh returns at once (with a reading that is not a number).
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<float> readings_;
  int calls_ = 0;
  bool closed_ = false;
};

class MonitorRun {
 public:
  // `created` (optional) counts the samplers the monitor creates.
  MonitorRun(FedSampler& fed, std::shared_ptr<hardware_profiler::BusyReadings> readings, int* created = nullptr)
      : fed_(fed), work_(boost::asio::make_work_guard(io_)) {
    hardware_profiler::MonitorSettings settings;
    settings.make_sampler = [&fed, created] {
      if (created) ++*created;
      return fed.sampler();
    };
    settings.first_pause = std::chrono::milliseconds(1);
    settings.period = std::chrono::milliseconds(1);
    task_ = spawn_task(io_.get_executor(), run(std::move(readings), std::move(settings)), stop_.slot());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MonitorRun() {
    boost::asio::post(io_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    fed_.close();
    wait_for([&] { return task_->done.load(); }, std::chrono::seconds(10));
    work_.reset();
    thread_.join();
  }
  MonitorRun(const MonitorRun&) = delete;
  MonitorRun& operator=(const MonitorRun&) = delete;

  // True when the task ended by its cancellation (after the destructor's stop).
  bool ended() const { return task_->done.load(); }

 private:
  static boost::asio::awaitable<bool> run(std::shared_ptr<hardware_profiler::BusyReadings> readings,
                                          hardware_profiler::MonitorSettings settings) {
    co_await hardware_profiler::run_cpu_monitor(std::move(readings), std::move(settings));
    co_return true;
  }

  FedSampler& fed_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::cancellation_signal stop_;
  std::shared_ptr<SpawnedTask<bool>> task_;
  std::thread thread_;
};

}  // namespace test_support
