#pragma once
// Child processes: one runner for every program the backend starts (hardware probe tools, git).
//
// A program is started by name (found through PATH, never through a shell) with its arguments one by
// one, in its own process group, with standard input from /dev/null, standard output and standard
// error captured through pipes, no other inherited descriptor (Asio sockets are not close-on-exec)
// and SIGPIPE back at its default. Both pipes are drained with poll, so a child that fills one of them
// never blocks. The runner waits until the child has exited and both pipes are closed, or until the
// time limit: then the whole process group is killed (SIGKILL) and the child is reaped. Descendants
// that keep a pipe open after the child has exited get one second, then the group is killed too.
//
// `run` BLOCKS the calling thread for as long as the child runs: asynchronous callers use
// runtime::run_blocking.
//
// Tests replace the runner with recorded outputs through testing::ScopedRunner.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

using namespace std::chrono_literals;

struct Command {
  std::string program;                     // a name looked up in PATH, or a path
  std::vector<std::string> args;           // argv[1..], each passed as it is
  std::optional<std::string> working_dir;  // the child's working folder; none: the backend's
  std::chrono::milliseconds time_limit = 10s;
};

struct Outcome {
  enum class End {
    Exited,      // the child exited by itself; exit_code holds its status
    Signalled,   // a signal ended it (signal holds the number)
    TimedOut,    // the time limit passed: the group was killed and the child reaped
    NotStarted,  // the program could not be started (missing, not executable, ...)
  };
  End end = End::NotStarted;
  int exit_code = -1;
  int signal = 0;
  int start_errno = 0;   // for NotStarted
  std::string out;       // captured standard output (raw bytes; at most kCaptureLimit)
  std::string err;       // captured standard error (likewise)
  bool truncated = false;  // more output came than kCaptureLimit per stream; the rest was read and dropped

  bool succeeded() const { return end == End::Exited && exit_code == 0; }
};

// Each stream keeps at most this much of what the child writes.
inline constexpr std::size_t kCaptureLimit = 4u * 1024u * 1024u;

// Programs that have no source on this platform (the Windows management tools): the runner reports
// them as not started without looking for them.
bool is_unavailable_program(const std::string& program);

// Runs the command through the current runner (the real one unless a test replaced it). BLOCKS.
Outcome run(const Command& command);

// The real runner, whatever a test installed. BLOCKS.
Outcome run_child(const Command& command);

namespace testing {
// Replaces the runner of `run` while the object lives (tests only). The function is called on the
// thread that calls `run`, possibly several threads at once.
class ScopedRunner {
 public:
  using Fn = std::function<Outcome(const Command&)>;
  explicit ScopedRunner(Fn fn);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  Fn previous_;
};

// An outcome as a recorded run would give it: exit status and standard output.
Outcome exited(int code, std::string out);
// The outcome of a program that does not exist.
Outcome not_started();
}  // namespace testing

}  // namespace platform::process
