#include "git/runner.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "common/runtime.hpp"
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

PreparedCommand in_folder(PreparedCommand command, const std::string& folder) {
  command.working_dir = folder;
  return command;
}

// As git runs itself in a submodule's folder: GIT_DIR=.git (the ".git" folder, or the git directory
// that the ".git" file names) and none of the variables that tie a git to one repository, but the
// settings given on the command line.
PreparedCommand in_submodule(PreparedCommand command, const std::string& folder) {
  for (const char* name : {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_OBJECT_DIRECTORY", "GIT_WORK_TREE",
                           "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS",
                           "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"}) {
    command.env.emplace_back(name);
  }
  command.env.emplace_back("GIT_DIR=.git");
  return in_folder(std::move(command), folder);
}

// `ls-files` over the whole index (the ":/" pathspec is read as magic whatever the environment says).
PreparedCommand index_entries_command(const ReadGuard& guard) {
  std::vector<std::string> all = guard.args;
  for (auto& arg : index_entries_args()) all.push_back(std::move(arg));
  PreparedCommand command = git_with(std::move(all));
  command.env = guard.env;
  for (const char* name : {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}) {
    command.env.emplace_back(name);
  }
  return command;
}

// The folders of the gitlinks `paths` (relative to the top of the work tree, `top`) that git looks
// into: every folder on the way from `top` a folder, not a link (git takes a link there for a
// changed entry), and a ".git" of any kind inside. At most `limit` of them.
std::vector<std::string> checked_out(const std::string& top, const std::vector<std::string>& paths,
                                     std::size_t limit) {
  std::vector<std::string> found;
  for (const auto& path : paths) {
    if (found.size() == limit) break;
    std::string at = top;
    bool folders = true;
    for (std::size_t start = 0; folders && start <= path.size();) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      at += '/';
      at.append(path, start, slash - start);
      struct stat st {};
      folders = ::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      start = slash + 1;
    }
    struct stat st {};
    if (folders && ::lstat((at + "/.git").c_str(), &st) == 0) found.push_back(std::move(at));
  }
  return found;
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

boost::asio::awaitable<corvanti::Result<ReadGuard, ReadGuardFailure>> read_guard_in(
    std::string folder, std::chrono::milliseconds time_limit) {
  PreparedCommand list_settings = in_folder(read_settings_command(), folder);
  auto settings = co_await run_git(std::move(list_settings), time_limit);
  if (!settings) co_return corvanti::err(ReadGuardFailure{true, std::move(settings).error()});
  if (!read_settings_listed(*settings)) {
    co_return corvanti::err(ReadGuardFailure{false, decode_output(std::move(settings->err))});
  }
  // The index listings run with the guard of the repository's own settings (a file-system monitor
  // of a submodule's settings would run while its index is read).
  const ReadGuard guard = read_guard(settings->out);

  // The repository, then each submodule found, in the order found; each one's index names the next.
  std::vector<std::string> repositories = {std::move(folder)};
  std::vector<std::string> submodule_listings;
  std::size_t submodules = 0;
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    // As git runs in this repository's folder (the top one's as given).
    auto here = [dir = repositories[i], i](PreparedCommand command) {
      return i == 0 ? in_folder(std::move(command), dir) : in_submodule(std::move(command), dir);
    };
    PreparedCommand list_index = here(index_entries_command(guard));
    auto entries = co_await run_git(std::move(list_index), time_limit);
    if (!entries) co_return corvanti::err(ReadGuardFailure{true, std::move(entries).error()});
    if (!entries->succeeded()) continue;
    std::vector<std::string> paths = gitlink_paths(entries->out);
    if (paths.empty()) continue;
    // The gitlinks lie below the top of the work tree, which need not be the folder.
    PreparedCommand show_top = here(git_with({"rev-parse", "--show-toplevel"}));
    auto top = co_await run_git(std::move(show_top), time_limit);
    if (!top) co_return corvanti::err(ReadGuardFailure{true, std::move(top).error()});
    if (!top->succeeded() || !top->out.ends_with('\n')) continue;
    top->out.pop_back();
    const std::size_t limit = kMaxSubmodules - submodules + 1;
    auto check = [&top = top->out, &paths, limit] { return checked_out(top, paths, limit); };
    auto found = co_await runtime::run_blocking(std::move(check));
    for (auto& submodule : found) {
      if (++submodules > kMaxSubmodules) {
        co_return corvanti::err(ReadGuardFailure{false, std::string(kTooManySubmodulesMessage)});
      }
      PreparedCommand list_submodule = in_submodule(git_with(submodule_settings_args()), submodule);
      auto listed = co_await run_git(std::move(list_submodule), time_limit);
      if (!listed) co_return corvanti::err(ReadGuardFailure{true, std::move(listed).error()});
      if (!read_settings_listed(*listed)) continue;
      submodule_listings.push_back(std::move(listed->out));
      repositories.push_back(std::move(submodule));
    }
  }
  co_return read_guard(settings->out, submodule_listings);
}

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
