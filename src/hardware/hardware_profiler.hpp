#pragma once
// The CPU-load monitor and its reading, which the indexer, the background embedding batch and
// GET /system-health look at.
//
// One task samples the machine-wide CPU usage every 3 s and publishes two readings (`BusyReadings`,
// an object of the process context that the task shares), written only by it and read by anyone
// without a lock: the CPU usage (the last usage in hundredths of a percent) and SYSTEM_BUSY
// (true after two consecutive samples above 80 %, false again at the first sample below 50 %). Until
// the first sample (about 3.2 s after the start) the machine reads as not busy with a usage of 0.
//
// Events go to the short target "hardware_profiler": the start (INFO), idle to busy (WARN), busy to
// idle (INFO).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wire_types/json/record.hpp"

namespace hardware_profiler {

namespace asio = boost::asio;

// A snapshot of the readings. JSON: {"status":"ok","system_busy":..,"state":..,"cpu_usage":..} with
// cpu_usage written as the shortest text of its 32-bit value.
struct SystemBusyStatus {
  std::string status = "ok";
  bool system_busy = false;
  std::string state = "NORMAL";  // "SYSTEM_BUSY" while busy
  float cpu_usage = 0.0f;        // percent, two decimals
  friend bool operator==(const SystemBusyStatus&, const SystemBusyStatus&) = default;
};

inline constexpr auto wire_record(wire_types::For<SystemBusyStatus>) {
  using namespace wire_types::decl;
  using R = SystemBusyStatus;
  return record<R>("SystemBusyStatus", required("status", &R::status), required("system_busy", &R::system_busy),
                   required("state", &R::state), required("cpu_usage", &R::cpu_usage));
}

// The CPU usage and SYSTEM_BUSY: single words, plain (relaxed) stores and loads; readers never
// need the two as a consistent pair.
class BusyReadings {
 public:
  // The current readings: two atomic loads; never waits, never fails.
  SystemBusyStatus status() const;
  bool system_busy() const { return system_busy_.load(std::memory_order_relaxed); }

  // The monitor's stores: a usage in percent (stored as to_hundredths gives it) and the busy state.
  void store_usage(float usage_pct);
  void store_busy(bool busy) { system_busy_.store(busy, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> cpu_usage_hundredths_{0};
  std::atomic<bool> system_busy_{false};
};

inline constexpr std::uint64_t kPollSecs = 3;
inline constexpr float kBusyThresholdPct = 80.0f;
inline constexpr std::uint64_t kConsecutiveBusyNeeded = 2;
inline constexpr float kIdleThresholdPct = 50.0f;

// The stored form of a reading: clamped to 0..1000 %, times 100 in float arithmetic, rounded half away
// from zero; not a number stores 0.
std::uint32_t to_hundredths(float usage_pct);

// The busy state with its hysteresis, fed one raw reading at a time.
class BusyTracker {
 public:
  enum class Change { None, BecameBusy, Recovered };
  // Over 80 twice in a row while idle: busy; under 50 while busy: idle; not a number keeps a busy
  // machine busy and clears the pending mark of an idle one.
  Change on_sample(float usage_pct);
  bool busy() const { return busy_; }
  bool pending() const { return pending_; }

 private:
  bool busy_ = false;
  bool pending_ = false;
};

// Where the readings come from: a function that returns the usage in percent since its previous call.
// It is called inside the monitor task, so it must return quickly.
using Sampler = std::function<float()>;

struct MonitorSettings {
  std::function<Sampler()> make_sampler;  // empty: the /proc/stat sampler
  std::chrono::milliseconds first_pause{200};
  std::chrono::milliseconds period{kPollSecs * 1000};
};

// The monitor task, publishing to `readings` (which it keeps alive): never returns (until its
// coroutine is cancelled).
asio::awaitable<void> run_cpu_monitor(std::shared_ptr<BusyReadings> readings, MonitorSettings settings = {});

// Starts the monitor on `readings` as a detached task on `ex`. Start-up calls it once, on the
// context's readings.
void start_cpu_monitor(asio::any_io_executor ex, std::shared_ptr<BusyReadings> readings,
                       MonitorSettings settings = {});

}  // namespace hardware_profiler
