#pragma once
// The CPU-load reading that the indexer, the background embedding batch and GET /system-health look at.

#include <string_view>

namespace hardware_profiler {

// A snapshot of the CPU-load monitor's readings.
struct SystemBusyStatus {
  bool system_busy = false;
  float cpu_usage = 0.0f;  // percent, two decimals

  std::string_view status() const { return "ok"; }
  std::string_view state() const { return system_busy ? "SYSTEM_BUSY" : "NORMAL"; }
};

// The current readings; never waits, never fails.
SystemBusyStatus busy_status();

}  // namespace hardware_profiler
