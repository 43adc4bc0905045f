#include "hardware/hardware_profiler.hpp"

namespace hardware_profiler {

// Until the CPU-load monitor runs, the machine always reads as not busy.
SystemBusyStatus busy_status() { return SystemBusyStatus{}; }

}  // namespace hardware_profiler
