// The CPU-load monitor: the stored hundredths, the busy state with its hysteresis, the monitor task on
// an injected sampler with its events, and the JSON form of the reading.

#include "hardware/hardware_profiler.hpp"


#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "common/logging.hpp"
#include "support/fed_sampler.hpp"

namespace {

using namespace std::chrono_literals;
using hardware_profiler::BusyTracker;
using Change = BusyTracker::Change;
// A quiet NaN stands for a failed reading in the tables below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The usage is multiplied by 100 and rounded half up, so 12.125 gives 1213, 0.005 gives 1 and
// 0.004 gives 0. The result is clamped to 0 through 100000: negatives, negative infinity and NaN
// give 0, while 1000, 1500 and infinity give 100000.
TEST(CpuReading, Hundredths) {
  struct Case {
    float usage;
    std::uint32_t hundredths;
  } cases[] = {{12.125f, 1213}, {42.5f, 4250}, {-3.0f, 0},        {1500.0f, 100000}, {1000.0f, 100000},
               {0.004f, 0},     {0.005f, 1},   {kNaN, 0},          {std::numeric_limits<float>::infinity(), 100000},
               {-std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(hardware_profiler::to_hundredths(c.usage), c.hundredths) << c.usage;
}

// A sample is high only above 80, and it takes two high samples in a row to turn busy; once busy,
// only a sample below 50 recovers. Any sample that is not high, NaN included, clears the pending
// mark. NaN leaves the busy state as it was, so 90, 90, NaN stays busy until the 10.
TEST(CpuReading, TheBusyStateFollowsItsHysteresis) {
  struct Case {
    const char* label;
    std::vector<float> samples;
    std::vector<Change> changes;
    bool busy_after;
  } cases[] = {
      {"two high samples", {85, 85}, {Change::None, Change::BecameBusy}, true},
      {"a dip resets the pending mark", {85, 70, 85}, {Change::None, Change::None, Change::None}, false},
      {"... and the next high one makes it busy", {85, 70, 85, 85},
       {Change::None, Change::None, Change::None, Change::BecameBusy}, true},
      {"exactly 80 is not high", {80, 80, 80}, {Change::None, Change::None, Change::None}, false},
      {"exactly 50 keeps it busy", {90, 90, 50, 60}, {Change::None, Change::BecameBusy, Change::None, Change::None},
       true},
      {"below 50 recovers", {90, 90, 49.99f}, {Change::None, Change::BecameBusy, Change::Recovered}, false},
      {"not a number keeps a busy machine busy", {90, 90, kNaN, 10},
       {Change::None, Change::BecameBusy, Change::None, Change::Recovered}, false},
      {"not a number clears the pending mark", {90, kNaN, 90}, {Change::None, Change::None, Change::None}, false},
      {"recovered means not pending", {90, 90, 10, 90}, {Change::None, Change::BecameBusy, Change::Recovered, Change::None},
       false},
  };
  for (const auto& c : cases) {
    // A fresh tracker for each case, so no pending mark carries over between rows.
    BusyTracker t;
    std::vector<Change> changes;
    for (float s : c.samples) changes.push_back(t.on_sample(s));
    EXPECT_EQ(changes, c.changes) << c.label;
    EXPECT_EQ(t.busy(), c.busy_after) << c.label;
  }
}

TEST(CpuReading, JsonForm) {
  hardware_profiler::SystemBusyStatus s;
  // A default status reads NORMAL, not busy, with 0.0 usage.
  EXPECT_EQ(wire_types::to_compact(s).value(), R"({"status":"ok","system_busy":false,"state":"NORMAL","cpu_usage":0.0})");
  s.system_busy = true;
  s.state = "SYSTEM_BUSY";
  // Usage is stored from hundredths, so 9125 becomes 91.25 and 1213 becomes 12.13, and the JSON
  // prints exactly those figures rather than longer float expansions.
  s.cpu_usage = 9125 / 100.0f;
  EXPECT_EQ(wire_types::to_compact(s).value(),
            R"({"status":"ok","system_busy":true,"state":"SYSTEM_BUSY","cpu_usage":91.25})");
  s.cpu_usage = 1213 / 100.0f;
  EXPECT_EQ(wire_types::to_compact(s).value(),
            R"({"status":"ok","system_busy":true,"state":"SYSTEM_BUSY","cpu_usage":12.13})");
}

// MonitorRun drives the monitor on the fed sampler. Each feed answers one sampler call, and
// wait_calls(n) returns once the nth call has begun, by which point the sample before it has been
// applied to readings.
TEST(CpuMonitor, PublishesEachSampleAndLogsTheTransitions) {
  logging::Capture capture;
  test_support::FedSampler fed;
  int created = 0;
  const auto readings = std::make_shared<hardware_profiler::BusyReadings>();
  auto monitor = std::make_unique<test_support::MonitorRun>(fed, readings, &created);

  // Before the first sample: not busy, 0.
  ASSERT_TRUE(fed.wait_calls(1));
  EXPECT_EQ(readings->status(), hardware_profiler::SystemBusyStatus{});
  // The start line is logged once, with the poll period and both thresholds.
  EXPECT_EQ(capture.count("[hardware_profiler] [PROFILER_START] cpu monitor online stage=PROFILER_START poll_secs=3 "
                          "busy_threshold_pct=80.0 consecutive_busy_needed=2 idle_threshold_pct=50.0",
                          logging::Level::Info),
            1u);

  // Each step gives the fed reading, the expected busy flag and the usage published from
  // hundredths. 12.125 shows as 12.13 and 1500 is clamped to 1000. NaN gives 0, and the machine,
  // already recovered, stays not busy.
  struct Step {
    float reading;
    bool busy;
    float usage;
  } steps[] = {{85.0f, false, 85.0f}, {85.0f, true, 85.0f}, {60.0f, true, 60.0f},
               {12.125f, false, 12.13f}, {1500.0f, false, 1000.0f}, {kNaN, false, 0.0f}};
  int calls = 1;
  for (const auto& s : steps) {
    fed.feed(s.reading);
    // Waiting for the next call means this step's sample is already stored when the reads below
    // run.
    ASSERT_TRUE(fed.wait_calls(++calls));
    const auto status = readings->status();
    EXPECT_EQ(readings->system_busy(), s.busy) << s.reading;
    EXPECT_EQ(status.system_busy, s.busy) << s.reading;
    EXPECT_EQ(status.state, s.busy ? "SYSTEM_BUSY" : "NORMAL") << s.reading;
    EXPECT_FLOAT_EQ(status.cpu_usage, s.usage) << s.reading;
  }
  // The counter handed to MonitorRun ends at 1 after all six samples.
  EXPECT_EQ(created, 1);
  // Six samples log only one busy warning and one recovery. The recovery line carries the raw
  // reading, cpu_usage=12.125, where the status shows 12.13.
  EXPECT_EQ(capture.count("[hardware_profiler] [SYSTEM_BUSY] cpu high; agent validate/index may slow stage=SYSTEM_BUSY "
                          "cpu_usage=85.0 agent_hint=defer_heavy_index_or_agent_validate",
                          logging::Level::Warn),
            1u);
  EXPECT_EQ(capture.count("[hardware_profiler] [NORMAL] cpu recovered stage=NORMAL cpu_usage=12.125", logging::Level::Info),
            1u);
  // Every profiler message is logged under the hardware_profiler target.
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("[hardware_profiler]")) {
      EXPECT_EQ(e.target, "hardware_profiler");
    }
  }

  // Cancelled, the task ends.
  monitor.reset();
  // Destroying the run cancels the task, and the readings return to the default status.
  EXPECT_EQ(readings->status(), hardware_profiler::SystemBusyStatus{});
}

// start_cpu_monitor takes the sampler through settings.make_sampler, with 1 ms pauses so that
// samples follow one another quickly.
TEST(CpuMonitor, TheMonitorStartUpFeedsTheReadingsItIsGiven) {
  test_support::FedSampler fed;
  const auto readings = std::make_shared<hardware_profiler::BusyReadings>();
  hardware_profiler::MonitorSettings settings;
  settings.make_sampler = [&fed] { return fed.sampler(); };
  settings.first_pause = 1ms;
  settings.period = 1ms;
  // The context runs on its own thread because each sampler call blocks until the test feeds it.
  boost::asio::io_context io(1);
  hardware_profiler::start_cpu_monitor(io.get_executor(), readings, std::move(settings));
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(fed.wait_calls(1));
  EXPECT_EQ(readings->status(), hardware_profiler::SystemBusyStatus{});
  fed.feed(85.0f);
  fed.feed(91.25f);
  // Two high samples in a row, 85 then 91.25, make the machine busy by the third call.
  ASSERT_TRUE(fed.wait_calls(3));
  EXPECT_TRUE(readings->system_busy());
  EXPECT_EQ(readings->status().state, "SYSTEM_BUSY");
  fed.feed(10.0f);
  // 10 is below 50, so the machine recovers.
  ASSERT_TRUE(fed.wait_calls(4));
  EXPECT_FALSE(readings->status().system_busy);
  // The context is stopped and the fed sampler closed before the join, so the runner thread can
  // leave io.run.
  io.stop();
  fed.close();
  runner.join();
}

}  // namespace
