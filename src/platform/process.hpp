#pragma once
// Child processes: one runner for every program the backend starts (hardware probe tools, git).
//
// A program is started by name (found through PATH, never through a shell) with its arguments one by
// one. For a command with a working folder the name is looked up by the backend itself, in the
// absolute entries of PATH only, so that an empty or relative entry never finds a program in that
// folder. The child runs in its own process group, with standard input from /dev/null, standard
// output and standard error captured through pipes, no other inherited descriptor (Asio sockets are
// not close-on-exec) and SIGPIPE back at its default. Both pipes are drained with poll, so a child that fills one of them
// never blocks. The runner waits until the child has exited and both pipes are closed, or until the
// time limit or a cancellation: then the whole process group is ended and the child is reaped.
// Descendants that keep a pipe open after the child has exited get one second, then the group is
// ended too. Ending the group is SIGKILL at once, or, for a command with a termination grace, SIGTERM
// first (so that the programs can remove their lock files) and SIGKILL once the grace has passed
// while the child or a holder of its pipes is still there. The child is always reaped.
//
// `run` and `run_child` BLOCK the calling thread for as long as the child runs: asynchronous callers
// use platform/process_async.hpp (or runtime::run_blocking).
//
// Callers that tests must be able to run against recorded outputs (the hardware probes) take a
// `Runner`: the product passes `run`, tests a function of their own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

using namespace std::chrono_literals;

// Each stream keeps at most this much of what the child writes, unless the command says otherwise.
inline constexpr std::size_t kCaptureLimit = 4u * 1024u * 1024u;

struct Command {
  std::string program;                     // a name looked up in PATH, or a path
  std::vector<std::string> args;           // argv[1..], each passed as it is
  std::optional<std::string> working_dir;  // the child's working folder; none: the backend's
  std::chrono::milliseconds time_limit = 10s;
  // The child's environment is the backend's without the variables whose names begin with one of these.
  std::vector<std::string> drop_env_prefixes = {};
  // The most each stream keeps (the rest is read and dropped); none: everything is kept.
  std::optional<std::size_t> capture_limit = kCaptureLimit;
  // How the group is ended. Zero: SIGKILL at once. Otherwise SIGTERM first, then SIGKILL for what is
  // left of the group once the child has exited and its pipes are closed, or after this long at the latest.
  std::chrono::milliseconds termination_grace = std::chrono::milliseconds(0);
  // Changes to the child's environment after the dropping: "NAME=value" sets the variable (in place
  // of an inherited one of that name), "NAME" alone removes it.
  std::vector<std::string> set_env = {};
};

// A request to give up a run, from another thread: the runner then ends the child's group as at the
// time limit. Once requested it stays requested. The object must outlive the run it is given to.
class Cancellation {
 public:
  Cancellation();  // throws std::system_error when no wake-up descriptor can be made
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void request();  // safe from any thread, any number of times
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  int wait_fd() const { return fd_; }  // readable once requested

 private:
  std::atomic<bool> requested_{false};
  int fd_ = -1;
};

struct Outcome {
  enum class End {
    Exited,      // the child exited by itself; exit_code holds its status
    Signalled,   // a signal ended it (signal holds the number)
    TimedOut,    // the time limit passed: the group was ended and the child reaped
    Cancelled,   // the run was cancelled: likewise
    NotStarted,  // the program could not be started (missing, not executable, ...)
  };
  End end = End::NotStarted;
  int exit_code = -1;
  int signal = 0;
  int start_errno = 0;   // for NotStarted
  std::string out;       // captured standard output (raw bytes; at most the command's capture limit)
  std::string err;       // captured standard error (likewise)
  bool truncated = false;  // more output came than the capture limit of a stream; the rest was read and dropped

  bool succeeded() const { return end == End::Exited && exit_code == 0; }
};

// Programs that have no source on this platform (the Windows management tools): the runner reports
// them as not started without looking for them.
bool is_unavailable_program(const std::string& program);

// Runs the command (run_child without a cancellation). BLOCKS.
Outcome run(const Command& command);

// The runner. BLOCKS. With a cancellation, a request made before or during the run ends it
// (Outcome::End::Cancelled unless the child had already exited by itself).
Outcome run_child(const Command& command, const Cancellation* cancellation = nullptr);

// A runner as a value: `run` in the product. It may be called on several threads at once.
using Runner = std::function<Outcome(const Command&)>;

}  // namespace platform::process
