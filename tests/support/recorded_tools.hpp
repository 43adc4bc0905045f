#pragma once
// Recorded outputs of the hardware probe tools, handed to the probes as their sources.
//
//   test_support::RecordedTools tools;                      // every program "missing"
//   tools.output(tools::kNvidiaGpu, "NVIDIA GeForce RTX 3060, 12288\n");
//   tools.reply(tools::kRocmVersion, test_support::exited(1, ""));
//   ... run the probes on tools.sources() (or a cache or backend made with them) ...
//   EXPECT_EQ(tools.calls("nvidia-smi"), 2u);
//
// A command is matched by its program and its exact arguments; an unmatched command reports the
// program as not started. A handler for a program (any arguments) can compute the outcome, or block
// (a tool that never exits). The sources also point the Linux files (meminfo, cpufreq) at missing
// files unless told otherwise (files()), so that the probes see only what the test recorded. The
// runner of sources() answers from the recordings for as long as any copy of it lives.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hardware/probe_sources.hpp"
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

// An outcome as a recorded run would give it: exit status and standard output.
platform::process::Outcome exited(int code, std::string out);
// The outcome of a program that does not exist.
platform::process::Outcome not_started();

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
  // Forgets every recording and handler: every program is missing again (the commands seen stay).
  void clear();

  // The probe sources: the recordings' runner and the files as they are when this is called.
  hardware::ProbeSources sources() const;
  platform::system_info::Sources& files() { return files_; }

 private:
  struct Book;  // the recordings, the handlers and the commands seen, under one lock
  std::shared_ptr<Book> book_;
  platform::system_info::Sources files_;
};

}  // namespace test_support
