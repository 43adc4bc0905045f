// The git command runner on real repositories: captured output whatever the exit status, the two
// failure messages, the work-tree check, the staging command's arguments, the child's environment,
// large outputs on both streams, the time limit (git ends cleanly on SIGTERM: no index.lock left, no
// process of its group), a hook's background job that keeps a pipe, and a cancelled run.

#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "git/repo_fixture.hpp"
#include "routes/git.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_run.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::CapturedOutput;
using git::PreparedCommand;
using test_support::run_async;

using RunResult = corvanti::Result<CapturedOutput, std::string>;

PreparedCommand in(const fs::path& dir, std::vector<std::string> args, std::string program = "git") {
  PreparedCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.working_dir = dir.string();
  return c;
}

RunResult run(PreparedCommand command, std::chrono::milliseconds limit = git::kCommandTimeLimit) {
  return run_async(git::run_git(std::move(command), limit));
}

bool inside(const fs::path& dir, std::chrono::milliseconds limit = git::kCommandTimeLimit) {
  return run_async(git::is_inside_work_tree(dir.string(), limit));
}

class GitRunner : public ::testing::Test {
 protected:
  test_support::GitSandbox sandbox_;
};

TEST_F(GitRunner, TheProductsLimits) {
  // Each command of the routes has 30 s, and a command given up has 2 s between SIGTERM and SIGKILL.
  EXPECT_EQ(git::kCommandTimeLimit, 30s);
  EXPECT_EQ(git::kTerminationGrace, 2s);
  workspace_registry::WorkspaceRegistry registry;
  EXPECT_EQ(routes::git::Context{registry}.command_time_limit, 30s);
}

TEST_F(GitRunner, CapturedOutputWhateverTheExitStatus) {
  const auto repo = sandbox_.make_repo("repo");
  // Exit status 1 (or 128), writing only to standard error: captured output, not a failure.
  auto bad = run(in(repo, {"rev-parse", "--verify", "-q", "no-such-ref"}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_status, 1);
  EXPECT_FALSE(bad->succeeded());
  EXPECT_EQ(bad->out, "");
  auto fatal = run(in(repo, {"no-such-subcommand"}));
  ASSERT_TRUE(fatal);
  EXPECT_NE(fatal->exit_status, 0);
  EXPECT_EQ(fatal->out, "");
  EXPECT_NE(fatal->err.find("no-such-subcommand"), std::string::npos) << fatal->err;
  // Standard output as raw bytes, nothing trimmed.
  auto ok = run(in(repo, {"rev-parse", "--is-inside-work-tree"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_status, 0);
  EXPECT_EQ(ok->out, "true\n");
  // A child ended by a signal has a non-zero status.
  auto signalled = run(in(repo, {"-c", "kill -KILL $$", "sh"}, "sh"));
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->exit_status, 128 + 9);
}

TEST_F(GitRunner, TheFailureMessages) {
  const auto repo = sandbox_.make_repo("repo");
  // git missing from the search path.
  {
    test_support::TempDir empty;
    test_support::ScopedEnv path;
    path.set("PATH", empty.path().string());
    auto missing = run(in(repo, {"status"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to run git: No such file or directory");
    EXPECT_FALSE(inside(repo));
  }
  // A working folder that does not exist, or is a file.
  auto no_dir = run(in(sandbox_.root() / "not-there", {"status"}));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Failed to run git: No such file or directory");
  test_support::GitSandbox::write(sandbox_.root() / "plain-file", "x");
  auto not_dir = run(in(sandbox_.root() / "plain-file", {"status"}));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "Failed to run git: Not a directory");
  // The time limit.
  auto slow = run(in(repo, {"-c", "sleep 30"}, "sh"), 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "git command timed out");
}

TEST_F(GitRunner, TheWorkTreeCheck) {
  const auto repo = sandbox_.make_repo("repo");
  fs::create_directories(repo / "sub");
  fs::create_directories(sandbox_.root() / "plain");
  EXPECT_TRUE(inside(repo));
  EXPECT_TRUE(inside(repo / "sub"));
  EXPECT_FALSE(inside(sandbox_.root() / "plain"));
  EXPECT_FALSE(inside(sandbox_.root() / "missing"));
  // Inside .git git prints "false" but exits with 0: that counts as inside.
  EXPECT_EQ(sandbox_.git_out(repo / ".git", {"rev-parse", "--is-inside-work-tree"}), "false\n");
  EXPECT_TRUE(inside(repo / ".git"));
  // A check that times out counts as outside. (A fake git that never answers.)
  test_support::TempDir bin;
  test_support::GitSandbox::write(bin.path() / "git", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(bin.path() / "git", fs::perms::owner_all);
  test_support::ScopedEnv path;
  path.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  EXPECT_FALSE(inside(repo, 200ms));
}

TEST_F(GitRunner, TheStagingCommandNeverReadsAFileAsAnOption) {
  const PreparedCommand add = git::git_add_command({"a.txt", "-n.txt", "--output=x", ":(glob)*"});
  EXPECT_EQ(add.program, "git");
  EXPECT_EQ(add.args, (std::vector<std::string>{"--literal-pathspecs", "add", "--", "a.txt", "-n.txt", "--output=x",
                                                ":(glob)*"}));
  EXPECT_FALSE(add.working_dir);

  const auto repo = sandbox_.make_repo("repo");
  for (const char* name : {"a.txt", "-n.txt", "--output=x", "*"}) test_support::GitSandbox::write(repo / name, "x\n");
  PreparedCommand staged = git::git_add_command({"a.txt", "-n.txt", "--output=x"});
  staged.working_dir = repo.string();
  auto r = run(std::move(staged));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 0) << r->err;
  EXPECT_EQ(sandbox_.git_out(repo, {"diff", "--cached", "--name-only"}), "--output=x\n-n.txt\na.txt\n");
  // Pathspec magic is taken literally: ":(glob)*" names no file, so nothing more is staged.
  PreparedCommand magic = git::git_add_command({":(glob)*"});
  magic.working_dir = repo.string();
  auto m = run(std::move(magic));
  ASSERT_TRUE(m);
  EXPECT_NE(m->exit_status, 0);
  EXPECT_EQ(m->err, "fatal: pathspec ':(glob)*' did not match any files\n");
  EXPECT_EQ(sandbox_.git_out(repo, {"diff", "--cached", "--name-only"}), "--output=x\n-n.txt\na.txt\n");
}

TEST_F(GitRunner, AGitInTheRepositoryIsNeverRun) {
  // The repository ships an executable named git at its top and in bin/; the backend's PATH has an
  // empty and a relative entry before the real git, which would name those files once git runs
  // there. The real git runs.
  const auto repo = sandbox_.make_repo("repo");
  const auto marker = sandbox_.root() / "planted-git-ran";
  for (const auto& planted : {repo / "git", repo / "bin" / "git"}) {
    test_support::GitSandbox::write(planted, "#!/bin/sh\ntouch '" + marker.string() + "'\necho planted\n");
    fs::permissions(planted, fs::perms::owner_all);
  }
  test_support::ScopedEnv path;
  path.set("PATH", std::string(":bin:") + std::getenv("PATH"));
  EXPECT_TRUE(inside(repo));
  auto r = run(in(repo, {"rev-parse", "--is-inside-work-tree"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "true\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRunner, TheChildsEnvironmentHasNoCorvantiVariable) {
  sandbox_.env().set("CORVANTI_BACKEND_TOKEN", "secret-token");
  sandbox_.env().set("CORVANTI_REMOTE_HANDSHAKE_SECRET", "secret-key");
  sandbox_.env().set("NOT_CORVANTI_X", "kept");
  auto r = run(in(sandbox_.root(), {}, "env"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find("CORVANTI_BACKEND_TOKEN"), std::string::npos);
  EXPECT_EQ(r->out.find("secret"), std::string::npos);
  EXPECT_NE(r->out.find("\nNOT_CORVANTI_X=kept\n"), std::string::npos);
  EXPECT_NE(r->out.find("\nGIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);
}

TEST_F(GitRunner, TheCommandsOwnEnvironmentChanges) {
  // "NAME=value" sets (in place of an inherited value), "NAME" alone removes.
  sandbox_.env().set("GIT_CONFIG", "/somewhere");
  sandbox_.env().set("REPLACED", "inherited");
  PreparedCommand command = in(sandbox_.root(), {}, "env");
  command.env = {"GIT_CONFIG", "REPLACED=ours", "ADDED=", "NOT_SET_ANYWHERE"};
  auto r = run(std::move(command));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find("GIT_CONFIG="), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("inherited"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\nREPLACED=ours\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\nADDED=\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("NOT_SET_ANYWHERE"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\nGIT_CONFIG_NOSYSTEM=1\n"), std::string::npos) << r->out;
}

TEST_F(GitRunner, LargeOutputsOnBothStreamsAreKeptWhole) {
  // 6 MiB on standard output (past the probes' capture bound) and 1 MiB on standard error, written
  // interleaved: a runner that read one pipe after the other would stall the child.
  auto r = run(in(sandbox_.root(),
                  {"-c", "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' e >&2; "
                         "head -c 393216 /dev/zero | tr '\\0' o; i=$((i+1)); done"},
                  "sh"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->out, std::string(6u << 20, 'o'));
  EXPECT_EQ(r->err, std::string(1u << 20, 'e'));
}

TEST_F(GitRunner, ACommitPastItsLimitEndsCleanly) {
  const auto repo = sandbox_.staged_repo("repo");
  // The hook records its process group (git's), then sleeps far past the limit.
  const auto group_file = sandbox_.root() / "hook-group";
  test_support::GitSandbox::hook(repo, "pre-commit",
                                 "cut -d' ' -f5 /proc/$$/stat > '" + group_file.string() + "'\nsleep 45");
  const auto started = std::chrono::steady_clock::now();
  PreparedCommand commit = git::commit_command("m");
  commit.working_dir = repo.string();
  auto r = run(std::move(commit), 2s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git command timed out");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + git::kTerminationGrace + 2s);
  // git removed its lock on SIGTERM; the hook and its sleep went with the group.
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  const long group = std::stol(test_support::first_line(group_file));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::group_running(group); }, 5s));
  // The repository is usable at once: nothing was committed, a.txt is still staged.
  EXPECT_EQ(sandbox_.git_out(repo, {"status", "--porcelain"}), "A  a.txt\n");
}

TEST_F(GitRunner, AnAddPastItsLimitLeavesNoIndexLock) {
  // A clean filter that takes far too long: git holds index.lock while it runs. Killed outright, git
  // would leave the lock behind and every later command in the repository would fail.
  const auto repo = sandbox_.make_repo("repo");
  const auto group_file = sandbox_.root() / "filter-group";
  sandbox_.git(repo, {"config", "filter.slow.clean",
                      "cut -d' ' -f5 /proc/$$/stat > '" + group_file.string() + "'; sleep 45; cat"});
  test_support::GitSandbox::write(repo / ".gitattributes", "*.txt filter=slow\n");
  test_support::GitSandbox::write(repo / "a.txt", "a\n");
  PreparedCommand add = git::git_add_command({"a.txt"});
  add.working_dir = repo.string();
  auto r = run(std::move(add), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git command timed out");
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  const long group = std::stol(test_support::first_line(group_file));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::group_running(group); }, 5s));
}

TEST_F(GitRunner, AHookThatIgnoresSigtermIsKilledAfterTheGrace) {
  const auto repo = sandbox_.staged_repo("repo");
  // The hook ignores SIGTERM before it says where it runs; the run is given up once it has.
  const auto group_file = sandbox_.root() / "hook-group";
  test_support::GitSandbox::hook(repo, "pre-commit",
                                 "trap '' TERM\ncut -d' ' -f5 /proc/$$/stat > '" + group_file.string() +
                                     "'\nwhile :; do sleep 1; done");
  PreparedCommand commit = git::commit_command("m");
  commit.working_dir = repo.string();
  std::chrono::steady_clock::time_point given_up;
  auto outcome = test_support::run_cancelled(git::run_git(std::move(commit)), [&] {
    test_support::eventually([&] { return !test_support::first_line(group_file).empty(); }, 30s);
    given_up = std::chrono::steady_clock::now();
  });
  const auto took = std::chrono::steady_clock::now() - given_up;
  EXPECT_TRUE(outcome.aborted());
  // git itself ends on SIGTERM; the hook holds standard error until SIGKILL, 2 s later.
  EXPECT_GE(took, git::kTerminationGrace);
  EXPECT_LT(took, git::kTerminationGrace + 3s);
  const long group = std::stol(test_support::first_line(group_file));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::group_running(group); }, 5s));
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
}

TEST_F(GitRunner, AHooksBackgroundJobHoldingStandardErrorDoesNotHoldTheCommit) {
  const auto repo = sandbox_.staged_repo("repo");
  test_support::GitSandbox::hook(repo, "pre-commit", "echo from-hook >&2\nsleep 30 >&2 &");
  const auto started = std::chrono::steady_clock::now();
  PreparedCommand commit = git::commit_command("m");
  commit.working_dir = repo.string();
  auto r = run(std::move(commit));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 0) << r->err;
  EXPECT_EQ(r->err, "from-hook\n");
  EXPECT_NE(r->out.find("[main (root-commit) "), std::string::npos) << r->out;
  // About a second for the pipes, not the 30 s limit.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(sandbox_.git_out(repo, {"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(GitRunner, ACancelledRunEndsTheChild) {
  const auto pid_file = sandbox_.root() / "pid";
  auto outcome = test_support::run_cancelled(
      git::run_git(in(sandbox_.root(), {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}, "sh")),
      [&] { test_support::eventually([&] { return !test_support::first_line(pid_file).empty(); }); });
  EXPECT_TRUE(outcome.aborted());
  const long pid = std::stol(test_support::first_line(pid_file));
  // Reaped before the cancellation came back.
  EXPECT_FALSE(test_support::process_running(pid));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
