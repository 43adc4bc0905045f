#pragma once
// Facts about this machine from the Linux sources: total RAM (/proc/meminfo), logical processors
// (sysconf), the CPU's maximum clock (cpufreq), the space of a volume (statvfs) and the machine-wide
// CPU load (/proc/stat deltas).
//
// Every reader returns nothing when its source is missing or does not read; none of them fails
// otherwise. The file readers BLOCK for a file read (procfs and sysfs answer at once, but callers on
// I/O threads still go through runtime::run_blocking), with one exception: the CPU sampler's refresh,
// a single read of /proc/stat that the kernel answers from memory, is made inside the CPU-load
// monitor's task every 3 s. The file readers take the files they read as a `Sources` (the real ones
// by default); tests point them at files of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system_info {

// The files the readers read.
struct Sources {
  std::string meminfo = "/proc/meminfo";
  std::string cpufreq_max = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
  std::string proc_stat = "/proc/stat";
};

// The "MemTotal:" line of /proc/meminfo ("MemTotal:  16318480 kB") in bytes; none when the line is
// missing, is not a whole number of kB, or does not fit 64 bits.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);
std::optional<std::uint64_t> total_ram_bytes(const Sources& sources = {});

// Logical processors online; at least 1.
std::uint32_t logical_processors();

// cpuinfo_max_freq (kHz, a whole number) in MHz, rounded down; none when it does not read or fit.
std::optional<std::uint32_t> parse_cpufreq_khz(std::string_view text);
// The maximum clock of the first processor from cpufreq; none where cpufreq is not exposed.
std::optional<std::uint32_t> cpu_max_clock_mhz(const Sources& sources = {});

struct DiskSpace {
  std::uint64_t free_bytes = 0;   // available to an unprivileged caller
  std::uint64_t total_bytes = 0;  // size of the volume
};
// The volume that holds `path`; none when statvfs fails (the path does not exist, for example).
std::optional<DiskSpace> disk_space(const std::string& path);

// The time counters of the "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;   // user, nice, system, irq, softirq, steal
  std::uint64_t total = 0;  // busy plus idle and iowait
};
std::optional<CpuTimes> parse_proc_stat(std::string_view stat);
std::optional<CpuTimes> read_cpu_times(const Sources& sources = {});

// Machine-wide CPU usage over all logical processors, in percent, averaged since the previous refresh.
// The first refresh (made by the constructor) is only the baseline. A refresh returns NaN when the
// counters did not move or could not be read.
class CpuSampler {
 public:
  explicit CpuSampler(Sources sources = {});
  float refresh();

 private:
  Sources sources_;
  std::optional<CpuTimes> last_;
};

}  // namespace platform::system_info
