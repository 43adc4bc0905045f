#pragma once
// Runs a program (by default the built corvanti-backend) as a child process for start-up tests: with
// an environment of the test's choosing, its standard output and error captured, waits for a line or
// for the exit with a deadline, and kills it.
//
//   test_support::Subprocess::Options options;
//   options.env = {{"CORVANTI_BACKEND_TOKEN", "t"}, {"corvanti_port", "0"}};
//   test_support::Subprocess backend(std::move(options));
//   auto line = backend.wait_for_stdout("listening on");
//   backend.kill();

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class Subprocess {
 public:
  struct Options {
    std::string program = CORVANTI_BACKEND_EXE;
    std::vector<std::string> args;
    // Changes to the inherited environment: a value sets the variable (any bytes), nothing unsets it.
    std::map<std::string, std::optional<std::string>> env;
    // Start from an empty environment instead of the inherited one (PATH and HOME are kept).
    bool clean_env = false;
  };

  explicit Subprocess(Options options);
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Waits until a line of standard output / error contains `text`; returns that line (without "\n").
  std::optional<std::string> wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::string> wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int signal = 9);

  // Everything written so far (complete once the child has exited and wait_exit returned).
  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  struct Pipe {
    int fd = -1;
    std::string text;
    bool closed = false;
  };
  void read_loop(Pipe& pipe);
  std::optional<std::string> wait_for_line(Pipe& pipe, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Pipe out_, err_;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_, wait_thread_;
};

// A TCP port on 127.0.0.1 kept for this process: bound to port 0 and held, never listening, so only a
// server that binds it with SO_REUSEADDR (the backend) can take it.
std::uint16_t free_port();

// A loopback port bound for the rest of this process and never listening; with `shareable`, bound
// with SO_REUSEADDR so that a server binding it the same way can still take it (free_port), else
// connecting to it stays refused (closed_port).
std::uint16_t hold_loopback_port(bool shareable);

}  // namespace test_support
