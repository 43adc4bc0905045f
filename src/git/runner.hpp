#pragma once
// The git command runner: every git operation of the backend starts the git command-line tool here,
// as a child process in a given folder, captures everything it writes, and gives up after a time limit.
//
// A command is an argument vector (never a shell), run with standard input from /dev/null, in its
// own process group, with the backend's environment minus every CORVANTI_* variable (the API token
// and the handshake key stay out of repository hooks and configured helpers) and with the command's
// own changes. Both streams are kept whole, with no size limit. On the time limit, or when the
// awaiting request is abandoned, the group gets SIGTERM (git removes its lock files), then SIGKILL
// 2 s later; the child is always reaped. Once git has exited, descendants that keep its pipes open
// (a hook's background job) get 1 s before the output is handed over and the group is ended. A
// descendant that has left the group (a hook's job started in a session of its own) is out of
// reach and keeps running.
//
// The runner blocks no event loop: the child is watched on the blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "git/read_guard.hpp"

namespace git {

using namespace std::chrono_literals;

// Each command's own limit; a route that runs three commands can take three times as long.
inline constexpr std::chrono::milliseconds kCommandTimeLimit = 30s;
// Between SIGTERM and SIGKILL when a command is given up.
inline constexpr std::chrono::milliseconds kTerminationGrace = 2s;

inline constexpr std::string_view kTimedOutMessage = "git command timed out";

// What a caller builds before running: the program (looked up in PATH), its arguments in order, the
// working folder, and changes to the child's environment ("NAME=value" sets a variable, "NAME"
// alone removes it).
struct PreparedCommand {
  std::string program = "git";
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::vector<std::string> env;
  friend bool operator==(const PreparedCommand&, const PreparedCommand&) = default;
};

// What a finished command left: its exit status (0 is success; a child ended by a signal counts as
// 128 plus the signal's number) and both streams as raw bytes.
struct CapturedOutput {
  int exit_status = 0;
  std::string out;
  std::string err;
  bool succeeded() const { return exit_status == 0; }
};

// The captured output whatever the exit status, or one of the two failure messages:
// "git command timed out", or "Failed to run git: <the system's error text>" (the program could not
// be started, e.g. git is not installed or the working folder is missing). When the awaiting
// coroutine is cancelled, the child is ended and reaped and the cancellation is thrown as
// boost::system::system_error(operation_aborted).
boost::asio::awaitable<corvanti::Result<CapturedOutput, std::string>> run_git(
    PreparedCommand command, std::chrono::milliseconds time_limit = kCommandTimeLimit);

// True when `git rev-parse --is-inside-work-tree` run in `path` exits with status 0, whatever it
// prints; false for any other status and for every runner failure (no git, a time-out).
boost::asio::awaitable<bool> is_inside_work_tree(std::string path,
                                                 std::chrono::milliseconds time_limit = kCommandTimeLimit);

// `git --literal-pathspecs add -- <files...>`: every file text unchanged and in order, never read as
// an option ("--") nor as pathspec magic (":/", ":(glob)..."). Builds; the caller sets the folder.
PreparedCommand git_add_command(std::vector<std::string> files);

// The listing of the settings that the read commands must override (git/read_guard.hpp), read
// whatever GIT_CONFIG says (which would point `git config`, and only it, at one file). It exits
// with 0, or with 1 when it found nothing; any other status is git's refusal (a broken
// configuration file, which the read command would refuse as well).
PreparedCommand read_settings_command();
bool read_settings_listed(const CapturedOutput& output);

// Why a read has no guard: the runner's failure message (`runner_failed`), or the read refused
// with `message`: git's refusal to list the repository's settings (its decoded standard error), or
// kTooManySubmodulesMessage.
struct ReadGuardFailure {
  bool runner_failed = false;
  std::string message;
};

// The guard of the read commands run in `folder`, from the settings of the repository and of each
// submodule that its status looks into (git/read_guard.hpp). A submodule whose settings or index git
// refuses to read is passed over: the status that git runs there fails on them as well, before it
// could start a filter. Each command has its own `time_limit`.
boost::asio::awaitable<corvanti::Result<ReadGuard, ReadGuardFailure>> read_guard_in(
    std::string folder, std::chrono::milliseconds time_limit = kCommandTimeLimit);

// The read commands of the routes, with the options of the guard: they run none of the
// repository's programs and leave the index as it is. Diffs are git's own (no external diff
// program, no text conversion: a file whose attributes make it binary shows as "Binary files ...
// differ").
PreparedCommand status_command(const ReadGuard& guard);        // `status --porcelain=v2 --branch`
PreparedCommand staged_diff_command(const ReadGuard& guard);   // `diff --cached`
PreparedCommand staged_names_command(const ReadGuard& guard);  // `diff --cached --name-only`
PreparedCommand commit_command(std::string message);  // `git commit -m <message>`
PreparedCommand head_command();                       // `git rev-parse HEAD`

// Output bytes as text: UTF-8 with every invalid sequence replaced by U+FFFD (valid text is moved,
// not copied).
std::string decode_output(std::string bytes);

}  // namespace git
