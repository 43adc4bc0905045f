// The child-process runner with real children: exit codes and both streams, programs that do not
// start, the time limit (the whole group killed and reaped, at once or after SIGTERM and a grace),
// cancellation (from another thread and from a cancelled coroutine), descendants that keep a pipe,
// what the child inherits (descriptors, SIGPIPE, standard input, working folder, the environment less
// the dropped variables), the capture bound and the test seam.

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_async.hpp"
#include "support/async_run.hpp"
#include "support/proc_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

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

using test_support::process_running;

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

TEST(ProcessRunner, AProgramIsNeverFoundInTheChildsWorkingFolder) {
  // The working folder (a user's folder, a repository) holds a program of the name asked for, in
  // itself and in a subfolder; PATH entries that are empty or relative would name these folders once
  // the child is there. The program of that name in the absolute entries runs instead, or none.
  test_support::TempDir dir;
  const std::filesystem::path folder = std::filesystem::canonical(dir.path());
  auto plant = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    { FILE* f = std::fopen(file.c_str(), "w"); std::fputs("#!/bin/sh\necho from the folder\n", f); std::fclose(f); }
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  };
  for (const char* name : {"uname", "corvanti-only-here"}) {
    plant(folder / name);
    plant(folder / "bin" / name);
  }
  // A file of the name that is not executable, in an absolute entry before the real program.
  test_support::TempDir plain_dir;
  { FILE* f = std::fopen((plain_dir.path() / "uname").c_str(), "w"); std::fputs("echo plain\n", f); std::fclose(f); }
  const std::string plain = plain_dir.path().string();

  struct Case {
    const char* what;
    std::string path;
    std::string program;
    std::string out;  // "" when the program must not start
  } cases[] = {
      {"an empty entry first", ":/usr/bin:/bin", "uname", "Linux\n"},
      {"an empty entry between", "/nonexistent::/usr/bin:/bin", "uname", "Linux\n"},
      {"a dot", ".:/usr/bin:/bin", "uname", "Linux\n"},
      {"a relative folder", "bin:./bin:/usr/bin:/bin", "uname", "Linux\n"},
      {"only in the folder", ":.:bin:/usr/bin:/bin", "corvanti-only-here", ""},
      {"a file that is not executable", plain + ":/usr/bin:/bin", "uname", "Linux\n"},
      {"the folder named absolutely (the user's own choice)", folder.string() + ":/usr/bin:/bin", "uname",
       "from the folder\n"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    env.set("PATH", c.path);
    Outcome o = platform::process::run_child(command(c.program, {}, folder.string()));
    if (c.out.empty()) {
      EXPECT_EQ(o.end, End::NotStarted) << c.what << ": " << o.out;
      EXPECT_EQ(o.start_errno, ENOENT) << c.what;
    } else {
      EXPECT_EQ(o.end, End::Exited) << c.what;
      EXPECT_EQ(o.out, c.out) << c.what;
    }
  }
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

TEST(ProcessRunner, WithoutACaptureLimitEverythingIsKept) {
  Command c = shell("head -c 6291456 /dev/zero; head -c 5000000 /dev/zero >&2");
  c.capture_limit = std::nullopt;
  Outcome o = platform::process::run_child(c);
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.out.size(), 6291456u);
  EXPECT_EQ(o.err.size(), 5000000u);
  EXPECT_FALSE(o.truncated);
}

TEST(ProcessRunner, DroppedEnvironmentVariables) {
  test_support::ScopedEnv env;
  env.set("CORVANTI_SECRET_X", "s");
  env.set("CORVANTIX", "t");
  env.set("KEEP_CORVANTI_Y", "k");
  Command c = command("env");
  c.drop_env_prefixes = {"CORVANTI_"};
  const std::string out = platform::process::run_child(c).out;
  EXPECT_EQ(out.find("CORVANTI_SECRET_X"), std::string::npos);
  EXPECT_NE(out.find("\nCORVANTIX=t\n"), std::string::npos);
  EXPECT_NE(out.find("\nKEEP_CORVANTI_Y=k\n"), std::string::npos);
  // Without prefixes the child has the whole environment.
  EXPECT_NE(platform::process::run_child(command("env")).out.find("\nCORVANTI_SECRET_X=s\n"), std::string::npos);
}

TEST(ProcessRunner, WithAGraceTheGroupGetsSigtermFirst) {
  // A child that cleans up on SIGTERM gets to do it, and its exit ends the wait at once.
  Command clean = shell("trap 'echo cleaned; exit 1' TERM; echo started; sleep 300 & wait", 200ms);
  clean.termination_grace = 5s;
  auto started = std::chrono::steady_clock::now();
  Outcome o = platform::process::run_child(clean);
  EXPECT_EQ(o.end, End::TimedOut);
  EXPECT_EQ(o.out, "started\ncleaned\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // A child that ignores SIGTERM is killed once the grace has passed, with its descendants.
  Command stubborn = shell("trap '' TERM; sleep 300 & echo $!; while :; do sleep 1; done", 200ms);
  stubborn.termination_grace = 1s;
  started = std::chrono::steady_clock::now();
  o = platform::process::run_child(stubborn);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.end, End::TimedOut);
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 5s);
  const pid_t grandchild = static_cast<pid_t>(std::stol(o.out));
  EXPECT_TRUE(test_support::eventually([&] { return !process_running(grandchild); }, 5s));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // Descendants that keep a pipe after the child has exited: SIGTERM too, once the drain has passed.
  Command held = shell("sleep 300 & echo $!", 20s);
  held.termination_grace = 2s;
  started = std::chrono::steady_clock::now();
  o = platform::process::run_child(held);
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 1s);
  EXPECT_TRUE(test_support::eventually([&] { return !process_running(static_cast<pid_t>(std::stol(o.out))); }, 5s));
}

TEST(ProcessRunner, ACancelledRunEndsItsGroup) {
  test_support::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  auto read_pid = [&]() -> pid_t {
    FILE* f = std::fopen(pid_file.c_str(), "r");
    if (!f) return 0;
    long pid = 0;
    const int n = std::fscanf(f, "%ld", &pid);
    std::fclose(f);
    return n == 1 ? static_cast<pid_t>(pid) : 0;
  };

  // From another thread.
  platform::process::Cancellation cancel;
  std::thread canceller([&] {
    test_support::eventually([&] { return read_pid() != 0; });
    cancel.request();
  });
  Outcome o = platform::process::run_child(shell("echo $$ > '" + pid_file + "'; exec sleep 300", 60s), &cancel);
  canceller.join();
  EXPECT_EQ(o.end, End::Cancelled);
  EXPECT_FALSE(process_running(read_pid()));
  // A cancellation requested before the run starts nothing.
  Outcome again = platform::process::run_child(shell("echo ran"), &cancel);
  EXPECT_EQ(again.end, End::Cancelled);
  EXPECT_EQ(again.out, "");

  // From a cancelled coroutine: the outcome still comes back once the child has been reaped.
  std::filesystem::remove(pid_file);
  auto task = test_support::run_cancelled(
      platform::process::run_async(shell("echo $$ > '" + pid_file + "'; exec sleep 300", 60s)),
      [&] { test_support::eventually([&] { return read_pid() != 0; }); });
  ASSERT_TRUE(task.value) << "the outcome was not delivered";
  EXPECT_EQ(task.value->end, End::Cancelled);
  EXPECT_FALSE(process_running(read_pid()));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // And without a cancellation, run_async gives what run_child gives.
  EXPECT_EQ(test_support::run_async(platform::process::run_async(shell("echo async; exit 4"))).exit_code, 4);
}

TEST(ProcessRunner, ARunnerValueStandsInForTheRealOne) {
  std::vector<Command> seen;
  platform::process::Runner runner = [&](const Command& c) {
    seen.push_back(c);
    platform::process::Outcome o;
    o.end = End::Exited;
    o.exit_code = 0;
    o.out = "recorded";
    return o;
  };
  EXPECT_EQ(runner(command("nvidia-smi", {"--x"})).out, "recorded");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].program, "nvidia-smi");
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"--x"});
  EXPECT_EQ(seen[0].time_limit, 10s);
  // The product's runner is the real one.
  runner = platform::process::run;
  EXPECT_EQ(runner(shell("echo real")).out, "real\n");
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
