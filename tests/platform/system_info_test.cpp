// The Linux sources of the machine's facts: the readers of /proc/meminfo, cpufreq and /proc/stat
// (tables, bad input included), the CPU sampler over injected counters, and the real figures of this
// machine checked against the system's own calls.

#include "platform/system_info.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"

namespace {

namespace si = platform::system_info;

TEST(SystemInfoReaders, Meminfo) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       16318480 kB\nMemFree:  1 kB\n", 16318480ull * 1024},
      {"MemFree: 5 kB\nMemTotal: 4 kB", 4096},
      {"MemTotal:\t8 kB\r\n", 8192},
      {"MemTotal: 8 MB\n", std::nullopt},
      {"MemTotal: kB\n", std::nullopt},
      {"MemTotal: -8 kB\n", std::nullopt},
      {"MemTotal: 18014398509481984 kB\n", std::nullopt},  // bytes beyond 64 bits
      {"memtotal: 8 kB\n", std::nullopt},
      {"", std::nullopt},
      {std::string("MemTotal: 8\0 kB\n", 16), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(si::parse_meminfo_total(c.text), c.bytes) << c.text;
}

TEST(SystemInfoReaders, CpufreqAndProcStat) {
  EXPECT_EQ(si::parse_cpufreq_khz("3600000\n"), 3600u);
  EXPECT_EQ(si::parse_cpufreq_khz("999"), 0u);
  EXPECT_EQ(si::parse_cpufreq_khz("abc"), std::nullopt);
  EXPECT_EQ(si::parse_cpufreq_khz(""), std::nullopt);
  EXPECT_EQ(si::parse_cpufreq_khz("99999999999999999"), std::nullopt);

  auto t = si::parse_proc_stat("cpu  10 20 30 400 50 6 7 8 100 200\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 10u + 20 + 30 + 6 + 7 + 8);  // guest time is already inside user and nice
  EXPECT_EQ(t->total, t->busy + 400 + 50);
  EXPECT_TRUE(si::parse_proc_stat("cpu 1 2 3 4"));
  for (std::string_view bad : {"", "cpu0 1 2 3 4", "cpu 1 2 3", "cpu 1 x 3 4", "intr 1 2 3 4", "cpux 1 2 3 4"}) {
    EXPECT_FALSE(si::parse_proc_stat(bad)) << bad;
  }
}

class Files : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.path());
    const auto p = dir.path() / name;
    std::ofstream(p) << text;
    return p.string();
  }
  test_support::TempDir dir;
};

TEST_F(Files, TheSamplerMeasuresTheBusyShareSinceThePreviousRefresh) {
  const std::string stat = write("stat", "cpu 100 0 100 800 0 0 0 0\n");
  si::Sources sources;
  sources.proc_stat = stat;
  si::CpuSampler sampler(sources);  // baseline
  write("stat", "cpu 150 0 150 900 0 0 0 0\n");  // 100 busy ticks of 200
  EXPECT_FLOAT_EQ(sampler.refresh(), 50.0f);
  write("stat", "cpu 150 0 150 900 0 0 0 0\n");  // nothing moved
  EXPECT_TRUE(std::isnan(sampler.refresh()));
  write("stat", "cpu 250 0 150 900 0 0 0 0\n");
  EXPECT_FLOAT_EQ(sampler.refresh(), 100.0f);
  write("stat", "garbage\n");
  EXPECT_TRUE(std::isnan(sampler.refresh()));
  write("stat", "cpu 250 0 150 1000 0 0 0 0\n");  // after an unreadable one: a new baseline
  EXPECT_TRUE(std::isnan(sampler.refresh()));
  write("stat", "cpu 250 0 150 1100 0 0 0 0\n");
  EXPECT_FLOAT_EQ(sampler.refresh(), 0.0f);
}

TEST_F(Files, MissingSourcesGiveNothing) {
  const std::string none = (dir.path() / "none").string();
  const si::Sources sources{none, none, none};
  EXPECT_EQ(si::total_ram_bytes(sources), std::nullopt);
  EXPECT_EQ(si::cpu_max_clock_mhz(sources), std::nullopt);
  EXPECT_EQ(si::read_cpu_times(sources), std::nullopt);
  EXPECT_EQ(si::disk_space((dir.path() / "none").string()), std::nullopt);
  EXPECT_EQ(si::disk_space(""), std::nullopt);
}

TEST(SystemInfoOnThisMachine, RealFiguresMatchTheSystemsOwnCalls) {
  struct sysinfo info{};
  ASSERT_EQ(::sysinfo(&info), 0);
  const std::uint64_t ram = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  ASSERT_TRUE(si::total_ram_bytes());
  EXPECT_EQ(*si::total_ram_bytes() >> 20, ram >> 20);

  EXPECT_EQ(si::logical_processors(), static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(si::logical_processors(), 1u);

  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path());
  auto disk = si::disk_space(dir.path().string());
  ASSERT_TRUE(disk);
  const auto space = std::filesystem::space(dir.path());
  EXPECT_EQ(disk->total_bytes, space.capacity);
  // Free space moves while other processes write; a few MB of slack.
  EXPECT_NEAR(static_cast<double>(disk->free_bytes >> 20), static_cast<double>(space.available >> 20), 64.0);

  // cpufreq is absent in many virtual machines; when present it is a plausible clock.
  if (auto mhz = si::cpu_max_clock_mhz()) {
    EXPECT_GT(*mhz, 100u);
    EXPECT_LT(*mhz, 20000u);
  }
  auto times = si::read_cpu_times();
  ASSERT_TRUE(times);
  EXPECT_GT(times->total, 0u);
}

}  // namespace
