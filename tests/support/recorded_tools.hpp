#pragma once
// Recorded outputs of the hardware probe tools, injected through the process runner's seam.
//
//   test_support::RecordedTools tools;                      // every program "missing" from now on
//   tools.output(tools::kNvidiaGpu, "NVIDIA GeForce RTX 3060, 12288\n");
//   tools.reply(tools::kRocmVersion, platform::process::testing::exited(1, ""));
//   ... run the probes ...
//   EXPECT_EQ(tools.calls("nvidia-smi"), 2u);
//
// A command is matched by its program and its exact arguments; an unmatched command reports the
// program as not started. A handler for a program (any arguments) can compute the outcome, or block
// (a tool that never exits). The object also points the Linux sources (meminfo, cpufreq) at missing
// files unless told otherwise, so that the probes see only what the test recorded.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/system_info.hpp"

namespace test_support {

namespace tools {

struct Invocation {
  std::string program;
  std::vector<std::string> args;
};

// The exact command lines of the probes.
extern const Invocation kPowershellRam;
extern const Invocation kWmicRam;
extern const Invocation kNvidiaGpu;
extern const Invocation kNvidiaDriver;
extern const Invocation kNvidiaStatus;
extern const Invocation kRocmCard;
extern const Invocation kRocmVersion;
extern const Invocation kRegistry;
extern const Invocation kCimNames;
extern const Invocation kWmicVideo;
extern const Invocation kPowershellClock;
extern const Invocation kWmicClock;

}  // namespace tools

class RecordedTools {
 public:
  struct Options {
    bool real_meminfo = false;  // keep /proc/meminfo as a RAM source
    bool real_cpufreq = false;  // keep cpufreq as a clock source
  };
  RecordedTools() : RecordedTools(Options{}) {}
  explicit RecordedTools(Options options);
  ~RecordedTools();
  RecordedTools(const RecordedTools&) = delete;
  RecordedTools& operator=(const RecordedTools&) = delete;

  // The command exits 0 with this standard output.
  void output(const tools::Invocation& command, std::string out);
  void reply(const tools::Invocation& command, platform::process::Outcome outcome);
  // Every command of the program (after the recorded ones) is answered by the handler.
  void handle(const std::string& program, std::function<platform::process::Outcome(const platform::process::Command&)> fn);

  std::size_t calls(const std::string& program) const;
  std::vector<platform::process::Command> commands() const;
  // Forgets the commands seen so far (those a backend's start-up ran, for example).
  void forget_commands();

 private:
  platform::process::Outcome run(const platform::process::Command& command);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::vector<std::string>>, platform::process::Outcome> recorded_;
  std::map<std::string, std::function<platform::process::Outcome(const platform::process::Command&)>> handlers_;
  std::vector<platform::process::Command> seen_;
  std::optional<platform::system_info::testing::ScopedSources> sources_;
  std::optional<platform::process::testing::ScopedRunner> runner_;
};

}  // namespace test_support
