#include "git/runner.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "platform/process_async.hpp"

namespace git {

namespace {

using platform::process::Outcome;

PreparedCommand git_with(std::vector<std::string> args) {
  PreparedCommand command;
  command.args = std::move(args);
  return command;
}

PreparedCommand guarded(const ReadGuard& guard, std::initializer_list<std::string> args) {
  std::vector<std::string> all = guard.args;
  all.insert(all.end(), args);
  PreparedCommand command = git_with(std::move(all));
  command.env = guard.env;
  return command;
}

}  // namespace

boost::asio::awaitable<corvanti::Result<CapturedOutput, std::string>> run_git(PreparedCommand command,
                                                                                std::chrono::milliseconds time_limit) {
  platform::process::Command child;
  child.program = std::move(command.program);
  child.args = std::move(command.args);
  child.working_dir = std::move(command.working_dir);
  child.time_limit = time_limit;
  child.drop_env_prefixes = {"CORVANTI_"};
  child.set_env = std::move(command.env);
  child.capture_limit = std::nullopt;
  child.termination_grace = kTerminationGrace;

  Outcome outcome = co_await platform::process::run_async(std::move(child));
  switch (outcome.end) {
    case Outcome::End::Exited:
    case Outcome::End::Signalled: {
      CapturedOutput captured;
      captured.exit_status = outcome.end == Outcome::End::Exited ? outcome.exit_code : 128 + outcome.signal;
      captured.out = std::move(outcome.out);
      captured.err = std::move(outcome.err);
      co_return captured;
    }
    case Outcome::End::TimedOut:
      co_return corvanti::err(std::string(kTimedOutMessage));
    case Outcome::End::Cancelled:
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    case Outcome::End::NotStarted:
      break;
  }
  co_return corvanti::err("Failed to run git: " + std::system_category().message(outcome.start_errno));
}

boost::asio::awaitable<bool> is_inside_work_tree(std::string path, std::chrono::milliseconds time_limit) {
  PreparedCommand command = git_with({"rev-parse", "--is-inside-work-tree"});
  command.working_dir = std::move(path);
  auto result = co_await run_git(std::move(command), time_limit);
  co_return result && result->succeeded();
}

PreparedCommand git_add_command(std::vector<std::string> files) {
  std::vector<std::string> args = {"--literal-pathspecs", "add", "--"};
  args.reserve(args.size() + files.size());
  for (auto& file : files) args.push_back(std::move(file));
  return git_with(std::move(args));
}

PreparedCommand read_settings_command() {
  PreparedCommand command = git_with(read_settings_args());
  command.env = {"GIT_CONFIG"};
  return command;
}

bool read_settings_listed(const CapturedOutput& output) { return output.exit_status == 0 || output.exit_status == 1; }

PreparedCommand status_command(const ReadGuard& guard) {
  return guarded(guard, {"status", "--porcelain=v2", "--branch"});
}
PreparedCommand staged_diff_command(const ReadGuard& guard) {
  return guarded(guard, {"diff", "--cached", "--no-ext-diff", "--no-textconv"});
}
PreparedCommand staged_names_command(const ReadGuard& guard) {
  return guarded(guard, {"diff", "--cached", "--no-ext-diff", "--no-textconv", "--name-only"});
}
PreparedCommand commit_command(std::string message) { return git_with({"commit", "-m", std::move(message)}); }
PreparedCommand head_command() { return git_with({"rev-parse", "HEAD"}); }

std::string decode_output(std::string bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  return text::from_utf8_lossy(bytes);
}

}  // namespace git
