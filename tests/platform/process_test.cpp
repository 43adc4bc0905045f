// The child-process runner with real children: exit codes and both streams, programs that do not
// start, the time limit (the whole group killed and reaped), descendants that keep a pipe, what the
// child inherits (descriptors, SIGPIPE, standard input, working folder), the capture bound and the
// test seam.

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::Outcome;
using End = Outcome::End;

Command command(std::string program, std::vector<std::string> args = {},
                std::optional<std::string> dir = std::nullopt) {
  return Command{std::move(program), std::move(args), std::move(dir), 10s};
}

Command shell(std::string script, std::chrono::milliseconds limit = 10s) {
  return Command{"sh", {"-c", std::move(script)}, std::nullopt, limit};
}

// True while the process runs (a zombie that nobody has reaped yet counts as ended).
bool process_running(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z' &&
         stat[close_paren + 2] != 'X';
}

TEST(ProcessRunner, ExitCodesAndBothStreams) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf 'a\\nb'", 0, "a\nb", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"exit 0", 0, "", ""},
  };
  for (const auto& c : cases) {
    Outcome o = platform::process::run_child(shell(c.script));
    EXPECT_EQ(o.end, End::Exited) << c.script;
    EXPECT_EQ(o.exit_code, c.code) << c.script;
    EXPECT_EQ(o.succeeded(), c.code == 0) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
  }
  // Output with NUL and invalid bytes comes back as it was written.
  EXPECT_EQ(platform::process::run_child(shell("printf 'x\\000\\377y'")).out, std::string("x\0\xffy", 4));
  // Arguments are passed one by one, never through a shell.
  Outcome echo = platform::process::run_child(command("printf", {"%s|", "a b", "$HOME", "'q'"}));
  EXPECT_EQ(echo.out, "a b|$HOME|'q'|");
}

TEST(ProcessRunner, ProgramsThatDoNotStart) {
  for (const char* program : {"corvanti-no-such-tool", "/nonexistent/bin/x", "powershell", "wmic"}) {
    Outcome o = platform::process::run_child(command(program));
    EXPECT_EQ(o.end, End::NotStarted) << program;
    EXPECT_NE(o.start_errno, 0) << program;
    EXPECT_FALSE(o.succeeded()) << program;
  }
  // A file that is not executable.
  test_support::TempDir dir;
  const auto plain = dir.path() / "plain";
  std::filesystem::create_directories(dir.path());
  { FILE* f = std::fopen(plain.c_str(), "w"); std::fputs("echo hi\n", f); std::fclose(f); }
  EXPECT_EQ(platform::process::run_child(command(plain.string())).end, End::NotStarted);
}

TEST(ProcessRunner, AChildPastItsLimitIsKilledWithItsGroupAndReaped) {
  // The child starts a grandchild and both would sleep far past the limit; the grandchild's pid comes
  // out first so that the test can look for it afterwards.
  const auto started = std::chrono::steady_clock::now();
  Outcome o = platform::process::run_child(shell("sleep 300 & echo $!; sleep 300", 300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.end, End::TimedOut);
  EXPECT_FALSE(o.succeeded());
  EXPECT_LT(took, 5s);
  const pid_t grandchild = static_cast<pid_t>(std::stol(o.out));
  // Killed with the group (it is not our child: it goes away once init has reaped it).
  bool gone = false;
  for (int i = 0; i < 5000 && !gone; ++i) {
    gone = !process_running(grandchild);
    if (!gone) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(gone);
  // Our child was reaped: no zombie is left for us to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessRunner, AChildThatClosesItsOutputButKeepsRunningStillMeetsTheLimit) {
  Outcome o = platform::process::run_child(shell("exec >&- 2>&-; sleep 300", 300ms));
  EXPECT_EQ(o.end, End::TimedOut);
}

TEST(ProcessRunner, DescendantsThatKeepAPipeOpenDoNotHoldTheRunner) {
  // The child exits at once; its background descendant keeps standard output open.
  const auto started = std::chrono::steady_clock::now();
  Outcome o = platform::process::run_child(shell("echo first; sleep 300 &", 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "first\n");
}

TEST(ProcessRunner, WhatTheChildInherits) {
  // A descriptor of ours without close-on-exec (as Asio's sockets are) is not inherited.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo inherited || echo closed";
  EXPECT_EQ(platform::process::run_child(shell(probe)).out, "closed\n");
  ::close(fd);

  // SIGPIPE is back at its default although the backend ignores it.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  Outcome piped = platform::process::run_child(shell("kill -PIPE $$; echo survived"));
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(piped.end, End::Signalled);
  EXPECT_EQ(piped.signal, SIGPIPE);

  // Standard input is empty; the working folder is the one asked for.
  EXPECT_EQ(platform::process::run_child(shell("cat; echo end")).out, "end\n");
  test_support::TempDir dir;
  Command pwd = command("pwd", {}, dir.path().string());
  EXPECT_EQ(platform::process::run_child(pwd).out,
            std::filesystem::canonical(dir.path()).string() + "\n");

  // The child leads a process group of its own.
  Outcome group = platform::process::run_child(shell("cut -d' ' -f5 /proc/$$/stat; echo $$"));
  auto nl = group.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << group.out;
  EXPECT_EQ(group.out.substr(0, nl), group.out.substr(nl + 1, group.out.size() - nl - 2));
}

TEST(ProcessRunner, CaptureIsBoundedButTheChildIsDrainedToItsEnd) {
  // 6 MiB on standard output, then a line on standard error.
  Outcome o = platform::process::run_child(shell("head -c 6291456 /dev/zero; echo done >&2"));
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out.size(), platform::process::kCaptureLimit);
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.err, "done\n");
}

TEST(ProcessRunner, TheSeamReplacesTheRunnerWhileItLives) {
  std::vector<Command> seen;
  {
    platform::process::testing::ScopedRunner fake([&](const Command& c) {
      seen.push_back(c);
      return platform::process::testing::exited(0, "recorded");
    });
    EXPECT_EQ(platform::process::run(command("nvidia-smi", {"--x"})).out, "recorded");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].program, "nvidia-smi");
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"--x"});
  EXPECT_EQ(seen[0].time_limit, 10s);
  // Gone again: the real runner.
  EXPECT_EQ(platform::process::run(shell("echo real")).out, "real\n");
}

}  // namespace
