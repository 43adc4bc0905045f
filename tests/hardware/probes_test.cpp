// The probes through the injected runner: recorded outputs of nvidia-smi, rocm-smi, PowerShell and
// wmic (malformed ones included) give the facts of each probe, the sources are tried in their order,
// failed commands count as absent, and the Linux sources (meminfo, cpufreq, statvfs) slot in after
// the Windows tools.

#include "hardware/hardware.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/logging.hpp"
#include "hardware/recorded_outputs.hpp"
#include "support/recorded_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using hardware::GpuCandidate;
using hardware::GpuVendor;
using test_support::exited;
using test_support::RecordedTools;
namespace tools = test_support::tools;

// A file of this text in the folder (created when missing); its path.
std::string write_file(const test_support::TempDir& dir, const std::string& name, const std::string& text) {
  // The folder is created first because a TempDir path may not exist yet. The stream is a
  // temporary, so the file is flushed and closed before its path is returned.
  std::filesystem::create_directories(dir.path());
  const auto path = dir.path() / name;
  std::ofstream(path) << text;
  return path.string();
}

// Output is kept only from runs that exit with 0. A nonzero exit drops it even when something was
// printed, a timed-out run drops its partial output, and an unknown command gives nothing.
TEST(ProbeCommands, RunCommandDecodesLossilyAndDropsFailedRuns) {
  RecordedTools t;
  t.output({"a", {}}, std::string("ok\xff\x00z", 5));
  t.reply({"b", {}}, exited(2, "printed anyway"));
  platform::process::Outcome killed = exited(0, "partial");
  killed.end = platform::process::Outcome::End::TimedOut;
  t.reply({"c", {}}, killed);
  // The 0xff byte, invalid as UTF-8, is replaced by three bytes, while the embedded NUL and the z
  // are kept, so 5 bytes become 7.
  EXPECT_EQ(hardware::run_command(t.sources(), "a", {}), std::optional<std::string>(std::string("ok\xef\xbf\xbd\0z", 7)));
  EXPECT_EQ(hardware::run_command(t.sources(), "b", {}), std::nullopt);
  EXPECT_EQ(hardware::run_command(t.sources(), "c", {}), std::nullopt);
  EXPECT_EQ(hardware::run_command(t.sources(), "missing", {}), std::nullopt);
  // Every command is given a 10 second limit.
  for (const auto& c : t.commands()) EXPECT_EQ(c.time_limit, 10s);
  // The registry script is passed whole, as one argument.
  EXPECT_EQ(tools::kRegistry.args[2].size(), 308u);
}

// The sources are tried in order: PowerShell, wmic, /proc/meminfo, the corvanti_fallback_ram_mb
// variable, then 8192. The variable is unset first so that no value from the environment can
// decide a case.
TEST(ProbeRam, SourcesInOrder) {
  test_support::ScopedEnv env;
  env.unset("corvanti_fallback_ram_mb");
  {
    RecordedTools t;
    t.output(tools::kPowershellRam, std::string(recorded::kPowershellRam));
    t.output(tools::kWmicRam, "TotalPhysicalMemory=1048576\r\n");
    // PowerShell gives 17179869184 / 1048576 = 16384 MB, and wmic, whose figure would give 1 MB,
    // is never run.
    EXPECT_EQ(hardware::detect_total_ram_mb(t.sources()), 16384u);
    EXPECT_EQ(t.calls("wmic"), 0u);
  }
  {
    RecordedTools t;
    t.output(tools::kPowershellRam, "\r\nnot a number\r\n");  // no line reads: wmic next
    t.output(tools::kWmicRam, std::string(recorded::kWmicRam));
    // wmic's recorded bytes also give 16384 MB.
    EXPECT_EQ(hardware::detect_total_ram_mb(t.sources()), 16384u);
  }
  {
    // wmic: the key is compared on the untrimmed line; a rest that does not read is skipped.
    RecordedTools t;
    // The leading-space line is skipped and x does not read; the third value, trimmed, gives
    // 2097152 / 1048576 = 2 MB.
    t.output(tools::kWmicRam, " TotalPhysicalMemory=1\r\nTotalPhysicalMemory=x\r\nTotalPhysicalMemory= 2097152 \r\n");
    EXPECT_EQ(hardware::detect_total_ram_mb(t.sources()), 2u);
  }
  // Neither tool: /proc/meminfo, before the variable.
  test_support::TempDir dir;
  // 16318480 kB / 1024 = 15936.02, which truncates to 15936.
  const std::string meminfo = write_file(dir, "meminfo", "MemTotal:       16318480 kB\n");
  {
    RecordedTools t;
    t.files().meminfo = meminfo;
    env.set("corvanti_fallback_ram_mb", "4096");
    // meminfo wins even though the variable holds 4096.
    EXPECT_EQ(hardware::detect_total_ram_mb(t.sources()), 15936u);
  }
  // Nothing answers: the variable, read untrimmed, else 8192.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t mb;
  } cases[] = {{"4096", 4096}, {" 4096", 8192}, {"+4096", 4096}, {"4096 ", 8192}, {"abc", 8192},
               {"", 8192},     {std::nullopt, 8192}, {"\xff", 8192}, {"18446744073709551616", 8192}};
  for (const auto& c : cases) {
    // Each case gets a RecordedTools with no tool outputs and no files, so only the variable can
    // answer.
    RecordedTools t;
    if (c.value) {
      env.set("corvanti_fallback_ram_mb", *c.value);
    } else {
      env.unset("corvanti_fallback_ram_mb");
    }
    EXPECT_EQ(hardware::detect_total_ram_mb(t.sources()), c.mb) << c.value.value_or("(unset)");
  }
}

// Only the first line is read, split on commas. The first piece, trimmed, is the name, and the
// second must be a plain unsigned MB count; a leading plus is accepted and further pieces are
// ignored. A minus sign, an overflow, bytes after the digits or a missing comma reject the line,
// so in the two-GPU output the 3060 on line one wins.
TEST(ProbeNvidia, GpuDriverAndTheirMalformedOutputs) {
  struct Case {
    std::string out;
    std::optional<hardware::NvidiaGpu> gpu;
  } cases[] = {
      {std::string(recorded::kNvidiaTwoGpus), hardware::NvidiaGpu{"NVIDIA GeForce RTX 3060", 12288}},
      {std::string(recorded::kNvidiaNotAvailable), std::nullopt},
      {" , 0", hardware::NvidiaGpu{"", 0}},
      {"A,+8,extra,pieces", hardware::NvidiaGpu{"A", 8}},
      {"no comma", std::nullopt},
      {"A, -1", std::nullopt},
      {"A, 18446744073709551616", std::nullopt},
      {"A, 12\xef\xbf\xbd", std::nullopt},
      {"", std::nullopt},
      {"\nA, 1", std::nullopt},  // only the first line counts
      {std::string("A\0B, 7", 6), hardware::NvidiaGpu{std::string("A\0B", 3), 7}},
  };
  for (const auto& c : cases) {
    RecordedTools t;
    t.output(tools::kNvidiaGpu, c.out);
    EXPECT_EQ(hardware::detect_nvidia_gpu(t.sources()), c.gpu) << c.out;
  }
  {
    // With no recorded output the tool counts as missing, so both probes give nothing.
    RecordedTools t;  // the tool is missing
    EXPECT_EQ(hardware::detect_nvidia_gpu(t.sources()), std::nullopt);
    EXPECT_EQ(hardware::detect_nvidia_driver(t.sources()), std::nullopt);
  }
  // The driver comes from the trimmed first line and is written twice into the label. A blank
  // first line gives nothing, even when a later line holds a version.
  for (auto [out, driver] : std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
           {recorded::kNvidiaDriver, "CUDA 551.86 (driver 551.86)"},
           {" 551.86 \r\n", "CUDA 551.86 (driver 551.86)"},
           {"  \n551.86", std::nullopt},
           {"", std::nullopt}}) {
    RecordedTools t;
    t.output(tools::kNvidiaDriver, std::string(out));
    EXPECT_EQ(hardware::detect_nvidia_driver(t.sources()), driver) << out;
  }
}

// The name and memory come from the card query and the driver from a separate version query;
// 17163091968 bytes / 1048576 = 16368 MB.
TEST(ProbeRocm, CardMemoryAndDriver) {
  {
    RecordedTools t;
    t.output(tools::kRocmCard, std::string(recorded::kRocmCard));
    t.output(tools::kRocmVersion, std::string(recorded::kRocmVersion));
    EXPECT_EQ(hardware::detect_rocm_gpu(t.sources()),
              (hardware::RocmGpu{"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", 16368, "ROCm 6.3.6"}));
  }
  {
    // A memory line without a card: absent, and the version is not asked.
    RecordedTools t;
    t.output(tools::kRocmCard, std::string(recorded::kRocmMemoryOnly));
    EXPECT_EQ(hardware::detect_rocm_gpu(t.sources()), std::nullopt);
    // Only the card query ran: one rocm-smi call.
    EXPECT_EQ(t.calls("rocm-smi"), 1u);
  }
  // The last Card series line wins, and without a memory line the VRAM is 0. An unreadable later
  // memory line leaves 2097152 / 1048576 = 2 MB. The label is "ROCm", a space and the version cut
  // at its next colon; with no Driver version line, or a failed version command even if it printed
  // one, it is just "ROCm".
  struct Case {
    std::string card;
    std::optional<std::string> version;  // none: the version command fails
    hardware::RocmGpu gpu;
  } cases[] = {
      {"Card series: A\nCard series: B\n", std::string(recorded::kRocmVersionWithoutDriver), {"B", 0, "ROCm"}},
      {"Card series: A\nVRAM Total Memory (B): 2097152\nVRAM Total Memory (B): x\n", std::nullopt, {"A", 2, "ROCm"}},
      {"Card series:\nVRAM Total Memory (B): 1048576", "Driver version", {"", 1, "ROCm "}},
      {"Card series: A", "GPU[0] : Driver version: 6.2.4:extra\nDriver version: 9", {"A", 0, "ROCm 6.2.4"}},
  };
  for (const auto& c : cases) {
    RecordedTools t;
    t.output(tools::kRocmCard, c.card);
    if (c.version) {
      t.output(tools::kRocmVersion, *c.version);
    } else {
      t.reply(tools::kRocmVersion, exited(1, "Driver version: 1"));
    }
    EXPECT_EQ(hardware::detect_rocm_gpu(t.sources()), c.gpu) << c.card;
  }
}

// The registry comes first: each line is a description and a byte size. The sizes become MB, the
// choice among adapters picks the result, and the vendor gives its backend.
TEST(ProbeWindowsGpu, RegistryThenAdapterNamesThenWmic) {
  logging::Capture capture;
  {
    RecordedTools t;
    t.output(tools::kRegistry, std::string(recorded::kRegistry));
    t.output(tools::kCimNames, "Other\r\n");
    // Standard error is captured because detection writes each candidate there.
    testing::internal::CaptureStderr();
    auto gpu = hardware::detect_gpu_windows(t.sources());
    const std::string err = testing::internal::GetCapturedStderr();
    // 12884901888 / 1048576 = 12288 MB. The zero-size Intel line is not a candidate, and the 1024
    // MB integrated one loses.
    EXPECT_EQ(gpu, (hardware::WindowsGpu{"NVIDIA GeForce RTX 4070", 12288, "CUDA"}));
    // Every candidate is reported first, on standard error and as an event.
    EXPECT_EQ(err,
              "[Corvanti][Hardware] qwMemorySize candidate: 12884901888 bytes (12288 MB) for GPU 'NVIDIA GeForce RTX "
              "4070'\n[Corvanti][Hardware] qwMemorySize candidate: 1073741824 bytes (1024 MB) for GPU 'Intel(R) UHD "
              "Graphics 770'\n");
    EXPECT_EQ(capture.count("[hardware] qwMemorySize candidate: 12884901888 bytes (12288 MB) for GPU 'NVIDIA GeForce "
                            "RTX 4070'",
                            logging::Level::Info),
              1u);
    // The registry answered, so wmic is never run and the adapter-name output, Other, plays no
    // part.
    EXPECT_EQ(t.calls("wmic"), 0u);
  }
  {
    // An adapter description with control characters is reported escaped, and kept as it is.
    RecordedTools t;
    // The description holds an escape sequence and a carriage return; 8589934592 bytes are 8192
    // MB.
    t.output(tools::kRegistry, "NVIDIA\x1b[0m RTX\r2070,8589934592\n");
    testing::internal::CaptureStderr();
    auto gpu = hardware::detect_gpu_windows(t.sources());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gpu, (hardware::WindowsGpu{"NVIDIA\x1b[0m RTX\r2070", 8192, "CUDA"}));
    EXPECT_EQ(err, "[Corvanti][Hardware] qwMemorySize candidate: 8589934592 bytes (8192 MB) for GPU "
                   "'NVIDIA\\u{1b}[0m RTX\\r2070'\n");
    EXPECT_EQ(capture.count("for GPU 'NVIDIA\\u{1b}[0m RTX\\r2070'", logging::Level::Info), 1u);
  }
  {
    // Only small or integrated adapters: the largest, reported with 0 MB and no backend.
    RecordedTools t;
    // Both adapters are integrated, so none qualifies; Intel's 1024 MB beats AMD's 512 MB on size.
    t.output(tools::kRegistry, "Intel(R) UHD Graphics 770,1073741824\nAMD Radeon(TM) Graphics,536870912\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hardware::detect_gpu_windows(t.sources()), (hardware::WindowsGpu{"Intel(R) UHD Graphics 770", 0, std::nullopt}));
    testing::internal::GetCapturedStderr();
  }
  {
    // No registry candidate (commas in descriptions, zero sizes): the adapter names.
    RecordedTools t;
    t.output(tools::kRegistry, "NVIDIA, Inc GeForce,123\nnocomma 5\nX,0\n");
    t.output(tools::kCimNames, std::string(recorded::kCimNames));
    // The adapter name is trimmed and, having no size, is reported with 0 MB; its Unknown vendor
    // gives no backend.
    EXPECT_EQ(hardware::detect_gpu_windows(t.sources()),
              (hardware::WindowsGpu{"Microsoft Basic Display Adapter", 0, std::nullopt}));
    // The comma line is rejected before any report, so no candidate line for 123 bytes is logged.
    EXPECT_EQ(capture.count("qwMemorySize candidate: 123 "), 0u);
  }
  {
    // Neither PowerShell source: wmic.
    RecordedTools t;
    // Adapter names that are only blanks count as absent.
    t.output(tools::kCimNames, " \r\n\r\n");
    t.output(tools::kWmicVideo, std::string(recorded::kWmicVideo));
    // In the wmic records the 4095 MB adapter counts as 0 MB and the other is integrated. None
    // qualifies, so the larger, Intel at 1024 MB, is returned with 0 MB.
    EXPECT_EQ(hardware::detect_gpu_windows(t.sources()), (hardware::WindowsGpu{"Intel(R) UHD Graphics 630", 0, std::nullopt}));
  }
  {
    RecordedTools t;
    // When no tool answers there is no GPU at all.
    EXPECT_EQ(hardware::detect_gpu_windows(t.sources()), std::nullopt);
  }
}

// wmic prints Key=Value records separated by blank lines. AdapterRAM bytes become MB, the name
// gives the vendor, and values at the 32-bit ceiling count as not reported: 4094 and 4096 MB
// become 0.
TEST(ProbeWindowsGpu, WmicRecords) {
  struct Case {
    std::string out;
    std::vector<GpuCandidate> candidates;
  } cases[] = {
      {std::string(recorded::kWmicVideo),
       {{"Some Adapter", 0, GpuVendor::Unknown}, {"Intel(R) UHD Graphics 630", 1024, GpuVendor::Intel}}},
      // 4094 and 4096 MB count as not reported; 4097 does not.
      {"AdapterRAM=4292870144\nName=A\n\nAdapterRAM=4294967296\nName=B\n\nAdapterRAM=4296015872\nName=C",
       {{"A", 0, GpuVendor::Unknown}, {"B", 0, GpuVendor::Unknown}, {"C", 4097, GpuVendor::Unknown}}},
      // A second name in one record closes the first, which keeps its RAM; the second starts without.
      {"Name=NVIDIA A\nAdapterRAM=8589934592\nName=NVIDIA B\n",
       {{"NVIDIA A", 8192, GpuVendor::Nvidia}, {"NVIDIA B", 0, GpuVendor::Nvidia}}},
      // "Name=" without a value leaves the record nameless; unreadable RAM keeps the earlier figure.
      {"Name=\nAdapterRAM=1\n\nAdapterRAM=2097152\nAdapterRAM=-1\nName=X\n", {{"X", 2, GpuVendor::Unknown}}},
      {"name=lower\nNAME=upper\n", {}},
      {"", {}},
  };
  // Keys are case-sensitive, so name= and NAME= lines form no record, and empty output gives no
  // candidates.
  for (const auto& c : cases) EXPECT_EQ(hardware::wmic_video_candidates(c.out), c.candidates) << c.out;
}

// PowerShell's first line gives 3600 MHz.
TEST(ProbeCpu, ClockCoresAndArchitecture) {
  {
    RecordedTools t;
    t.output(tools::kPowershellClock, std::string(recorded::kPowershellClock));
    EXPECT_EQ(hardware::detect_cpu_clock_mhz(t.sources()), 3600u);
  }
  {
    // wmic's first MaxClockSpeed= line decides alone, even when it does not read.
    RecordedTools t;
    // PowerShell's first line, x, does not read, so wmic is asked; the 4294967296 on PowerShell's
    // second line plays no part.
    t.output(tools::kPowershellClock, "x\r\n4294967296\r\n");
    t.output(tools::kWmicClock, std::string(recorded::kWmicClockBadFirst));
    EXPECT_EQ(hardware::detect_cpu_clock_mhz(t.sources()), std::nullopt);
  }
  {
    RecordedTools t;
    // The leading blank line is skipped and the value trimmed.
    t.output(tools::kWmicClock, "\r\nMaxClockSpeed= 2900 \r\n");
    EXPECT_EQ(hardware::detect_cpu_clock_mhz(t.sources()), 2900u);
  }
  test_support::TempDir dir;
  // cpufreq holds kHz: 4500000 / 1000 = 4500 MHz.
  const std::string freq = write_file(dir, "cpuinfo_max_freq", "4500000\n");
  {
    // No tool answers: cpufreq.
    RecordedTools t;
    // wmic output without the key counts as no answer.
    t.output(tools::kWmicClock, "Other=1\r\n");
    t.files().cpufreq_max = freq;
    EXPECT_EQ(hardware::detect_cpu_clock_mhz(t.sources()), 4500u);
  }
  {
    RecordedTools t;
    EXPECT_EQ(hardware::detect_cpu_clock_mhz(t.sources()), std::nullopt);
  }
  // The core count is the platform's logical processor count, at least 1.
  EXPECT_EQ(hardware::detect_cpu_cores(), platform::system_info::logical_processors());
  EXPECT_GE(hardware::detect_cpu_cores(), 1u);
}

// The models folder is OLLAMA_MODELS as set; otherwise HOME, then USERPROFILE, each followed by
// .ollama/models; otherwise the current folder.
TEST(ProbeDisk, TheModelFolderAndItsVolume) {
  test_support::ScopedEnv env;
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".ollama" / "models");
  env.set("HOME", dir.path().string());
  env.unset("OLLAMA_MODELS");
  EXPECT_EQ(hardware::ollama_models_dir(), dir.path().string() + "/.ollama/models");
  auto disk = hardware::detect_disk_space();
  ASSERT_TRUE(disk);
  const auto space = std::filesystem::space(dir.path());
  // capacity >> 20 divides bytes by 1048576 to give MB.
  EXPECT_EQ(disk->total_mb, space.capacity >> 20);
  EXPECT_LE(disk->free_mb, disk->total_mb);

  env.set("OLLAMA_MODELS", (dir.path() / "missing").string());
  // A folder that does not exist gives no disk figures.
  EXPECT_EQ(hardware::detect_disk_space(), std::nullopt);
  env.set("OLLAMA_MODELS", " " + dir.path().string());  // used as set, not trimmed
  EXPECT_EQ(hardware::detect_disk_space(), std::nullopt);

  env.unset("OLLAMA_MODELS");
  env.unset("HOME");
  env.set("USERPROFILE", "/profile/");
  // The trailing slash of /profile/ is not doubled in the join.
  EXPECT_EQ(hardware::ollama_models_dir(), "/profile/.ollama/models");
  env.unset("USERPROFILE");
  EXPECT_EQ(hardware::ollama_models_dir(), "./.ollama/models");
  env.set("HOME", "\xff");
  // A HOME value that is not accepted falls through to the current folder.
  EXPECT_EQ(hardware::ollama_models_dir(), "./.ollama/models");
}

// The sources, in turn, are nvidia-smi's three-column status query, its two-column query,
// rocm-smi, and then the registry reported as wmi. Free memory is total minus used, floored at 0.
TEST(ProbeGpuStatus, EachSourceInTurn) {
  using hardware::GpuStatus;
  struct Case {
    const char* label;
    std::optional<std::string> status_csv;  // none: nvidia-smi missing
    std::optional<std::string> two_column_csv;
    std::optional<std::string> rocm;
    std::optional<std::string> registry;
    GpuStatus expected;
    std::size_t nvidia_calls;
  } cases[] = {
      {"used above total", std::string(recorded::kNvidiaStatusOverfull), std::nullopt, std::nullopt, std::nullopt,
       {true, "NVIDIA RTX A2000", 6138, 7000, 0, "nvidia-smi"}, 1},
      {"used below total", "A, 8192, 1024", std::nullopt, std::nullopt, std::nullopt,
       {true, "A", 8192, 1024, 7168, "nvidia-smi"}, 1},
      {"two pieces: the two-column query", "A, 8192", "B, 4096", std::nullopt, std::nullopt,
       {true, "B", 4096, 0, 4096, "nvidia-smi"}, 2},
      {"a number that does not read: rocm", "A, [N/A], 1", "B, 4096", std::string(recorded::kRocmCard), std::nullopt,
       {true, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", 16368, std::nullopt, std::nullopt, "rocm-smi"}, 1},
      {"no line: rocm, not the second query", "", "B, 4096", std::nullopt, "X,4294967296",
       {true, "X", 4096, std::nullopt, std::nullopt, "wmi"}, 1},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {false, std::nullopt, 0, std::nullopt, std::nullopt, "unavailable"}, 1},
  };
  // Only the sources a row provides are recorded; the rest count as missing.
  for (const auto& c : cases) {
    RecordedTools t;
    if (c.status_csv) t.output(tools::kNvidiaStatus, *c.status_csv);
    if (c.two_column_csv) t.output(tools::kNvidiaGpu, *c.two_column_csv);
    if (c.rocm) t.output(tools::kRocmCard, *c.rocm);
    if (c.registry) t.output(tools::kRegistry, *c.registry);
    testing::internal::CaptureStderr();
    // 6138 - 7000 floors to 0 free, and 8192 - 1024 = 7168. The two-column query gives used 0 and
    // free equal to total. A [N/A] figure or an empty first line goes to rocm-smi without the
    // second query, and rocm reports no used or free. The registry's 4294967296 bytes are 4096 MB.
    EXPECT_EQ(hardware::gpu_status(t.sources()), c.expected) << c.label;
    testing::internal::GetCapturedStderr();
    // nvidia-smi counts as called once even when missing, and twice only when the status line has
    // two pieces.
    EXPECT_EQ(t.calls("nvidia-smi"), c.nvidia_calls) << c.label;
  }
}

}  // namespace
