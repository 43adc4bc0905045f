#include "platform/system_info.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "common/saturating.hpp"

namespace platform::system_info {

namespace {

// The whole of a small file (procfs files have no size to ask for); none when it cannot be read.
// At most 1 MiB is read: the files asked for here are a few kB.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > (1u << 20)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    break;
  }
  ::close(fd);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ASCII digits only (at least one), fitting 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  std::size_t start = 0;
  while (start <= meminfo.size()) {
    const std::size_t end = std::min(meminfo.find('\n', start), meminfo.size());
    std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view kKey = "MemTotal:";
    if (!line.starts_with(kKey)) continue;
    line = trim_blanks(line.substr(kKey.size()));
    if (!line.ends_with("kB")) return std::nullopt;
    line = trim_blanks(line.substr(0, line.size() - 2));
    auto kb = parse_digits(line);
    if (!kb) return std::nullopt;
    std::uint64_t bytes;
    if (__builtin_mul_overflow(*kb, std::uint64_t{1024}, &bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_ram_bytes(const Sources& sources) {
  auto text = read_small_file(sources.meminfo);
  if (!text) return std::nullopt;
  return parse_meminfo_total(*text);
}

std::uint32_t logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 1;
  if (n > static_cast<long>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

std::optional<std::uint32_t> parse_cpufreq_khz(std::string_view text) {
  auto khz = parse_digits(trim_blanks(text));
  if (!khz) return std::nullopt;
  const std::uint64_t mhz = *khz / 1000;
  if (mhz > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(mhz);
}

std::optional<std::uint32_t> cpu_max_clock_mhz(const Sources& sources) {
  auto text = read_small_file(sources.cpufreq_max);
  if (!text) return std::nullopt;
  return parse_cpufreq_khz(*text);
}

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct statvfs st{};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{saturating::mul(st.f_bavail, unit), saturating::mul(st.f_blocks, unit)};
}

std::optional<CpuTimes> parse_proc_stat(std::string_view stat) {
  const std::size_t end = std::min(stat.find('\n'), stat.size());
  std::string_view line = stat.substr(0, end);
  if (!line.starts_with("cpu") || line.size() < 4 || !is_blank(line[3])) return std::nullopt;
  line.remove_prefix(3);
  // user nice system idle iowait irq softirq steal [guest guest_nice]: guest time is already part of
  // user and nice, so only the first eight count.
  std::uint64_t fields[8] = {};
  std::size_t count = 0;
  while (count < 8) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    std::size_t len = 0;
    while (len < line.size() && !is_blank(line[len])) ++len;
    auto v = parse_digits(line.substr(0, len));
    if (!v) return std::nullopt;
    fields[count++] = *v;
    line.remove_prefix(len);
  }
  if (count < 4) return std::nullopt;  // very old kernels list only user, nice, system and idle
  CpuTimes t;
  for (std::size_t i = 0; i < count; ++i) {
    t.total = saturating::add(t.total, fields[i]);
    if (i != 3 && i != 4) t.busy = saturating::add(t.busy, fields[i]);
  }
  return t;
}

std::optional<CpuTimes> read_cpu_times(const Sources& sources) {
  auto text = read_small_file(sources.proc_stat);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

CpuSampler::CpuSampler(Sources sources) : sources_(std::move(sources)), last_(read_cpu_times(sources_)) {}

float CpuSampler::refresh() {
  auto now = read_cpu_times(sources_);
  auto previous = std::exchange(last_, now);
  if (!now || !previous || now->total <= previous->total || now->busy < previous->busy) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  const double total = static_cast<double>(now->total - previous->total);
  const double busy = static_cast<double>(now->busy - previous->busy);
  return static_cast<float>(100.0 * busy / total);
}

}  // namespace platform::system_info
