/*
 * Runs the CPU monitor as a coroutine that takes one reading from a sampler each period, stores
 * the usage in the shared BusyReadings, and feeds the reading to BusyTracker, whose hysteresis
 * decides when the busy flag flips. The usage is stored on every sample, but the busy flag is
 * stored and logged only when it flips. start_cpu_monitor detaches the coroutine on an executor.
 * Readers on any thread use relaxed atomic loads, since the two values are independent words.
 */
#include "hardware/hardware_profiler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "common/logging.hpp"
#include "common/runtime.hpp"  // spawn_detached
#include "platform/system_info.hpp"
#include "wire_types/json/writer.hpp"

namespace hardware_profiler {

namespace {

// Looked up on first use only; a function-local static is initialized once even when first calls
// race.
const std::shared_ptr<spdlog::logger>& profiler_log() {
  static const auto logger = logging::get_target("hardware_profiler");
  return logger;
}

// A float field of an event, as its shortest text ("80.0", "12.125").
std::string float_field(float v) {
  char buf[wire_types::kFloatBuffer];
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  return std::string(buf, wire_types::format_f32(v, buf));
}

// The shared_ptr lets the returned std::function be copied while every copy advances one sampler,
// so each reading measures the time since the previous call.
Sampler proc_stat_sampler() {
  auto sampler = std::make_shared<platform::system_info::CpuSampler>();
  return [sampler] { return sampler->refresh(); };
}

// The timer is bound to the awaiting coroutine's own executor.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

SystemBusyStatus BusyReadings::status() const {
  SystemBusyStatus s;
  s.system_busy = system_busy_.load(std::memory_order_relaxed);
  if (s.system_busy) s.state = "SYSTEM_BUSY";
  // Hundredths back to percent: a stored 1213 reads as 12.13.
  s.cpu_usage = static_cast<float>(cpu_usage_hundredths_.load(std::memory_order_relaxed)) / 100.0f;
  return s;
}

void BusyReadings::store_usage(float usage_pct) {
  cpu_usage_hundredths_.store(to_hundredths(usage_pct), std::memory_order_relaxed);
}

// Clamping before the multiply keeps the product at most 100000, so the cast to uint32 cannot
// overflow. For example, 12.125 becomes 1212.5 and rounds to 1213, and -3 stores 0.
std::uint32_t to_hundredths(float usage_pct) {
  if (std::isnan(usage_pct)) return 0;
  const float clamped = std::clamp(usage_pct, 0.0f, 1000.0f);
  return static_cast<std::uint32_t>(std::round(clamped * 100.0f));
}

BusyTracker::Change BusyTracker::on_sample(float u) {
  if (busy_) {
    if (u < kIdleThresholdPct) {
      busy_ = false;
      pending_ = false;
      return Change::Recovered;
    }
    return Change::None;
  }
  // Two readings over 80 in a row are needed. 85 then 90 turns busy on the 90, but 85, 70, 90 only
  // leaves the pending mark set, because 70 cleared it.
  if (u > kBusyThresholdPct) {
    if (pending_) {
      busy_ = true;
      pending_ = false;
      return Change::BecameBusy;
    }
    pending_ = true;
    return Change::None;
  }
  pending_ = false;
  return Change::None;
}

asio::awaitable<void> run_cpu_monitor(std::shared_ptr<BusyReadings> readings, MonitorSettings settings) {
  profiler_log()->info(
      "[hardware_profiler] [PROFILER_START] cpu monitor online stage=PROFILER_START poll_secs={} "
      "busy_threshold_pct={} consecutive_busy_needed={} idle_threshold_pct={}",
      kPollSecs, float_field(kBusyThresholdPct), kConsecutiveBusyNeeded, float_field(kIdleThresholdPct));

  // The sampler's first reading (made when it is created) is the baseline of the next one. A reading
  // is one short read of /proc/stat, made inside the task.
  std::function<Sampler()> make = settings.make_sampler ? settings.make_sampler : proc_stat_sampler;
  // Creating the sampler before the pauses makes its creation reading the baseline. The first
  // sample, after first_pause plus one period (3.2 s by default), therefore covers the whole time
  // since start-up.
  Sampler sampler = make();
  co_await pause(settings.first_pause);

  BusyTracker tracker;
  for (;;) {
    co_await pause(settings.period);
    const float u = sampler();
    // Stored on every sample, whether or not the tracker reports a change.
    readings->store_usage(u);
    switch (tracker.on_sample(u)) {
      case BusyTracker::Change::BecameBusy:
        profiler_log()->warn(
            "[hardware_profiler] [SYSTEM_BUSY] cpu high; agent validate/index may slow stage=SYSTEM_BUSY cpu_usage={} "
            "agent_hint=defer_heavy_index_or_agent_validate",
            float_field(u));
        readings->store_busy(true);
        break;
      case BusyTracker::Change::Recovered:
        profiler_log()->info("[hardware_profiler] [NORMAL] cpu recovered stage=NORMAL cpu_usage={}", float_field(u));
        readings->store_busy(false);
        break;
      case BusyTracker::Change::None:
        break;
    }
  }
}

void start_cpu_monitor(asio::any_io_executor ex, std::shared_ptr<BusyReadings> readings, MonitorSettings settings) {
  // The readings pointer is moved into the coroutine, which keeps it alive for as long as the task
  // runs.
  runtime::spawn_detached(ex, run_cpu_monitor(std::move(readings), std::move(settings)), "cpu_monitor");
}

}  // namespace hardware_profiler
