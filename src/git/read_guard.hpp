#pragma once
// Reading a repository without running its programs. A repository's own configuration and
// attributes can name commands that git starts while it only reads: hooks (post-index-change when
// status refreshes the index), a file-system monitor, clean filters and long-running filter
// processes (status compares a file's content through them), external diff programs and text
// conversions (diff), the inline diff of a submodule (a git diff run inside the submodule, with the
// submodule's own configuration and none of our options), and the transport of a lazy fetch (a
// partial clone fetches missing objects while diffing; an "ext::" remote is a command line, and the
// other transports run configured helpers).
//
// The read commands (status, the two staged diffs) therefore run with global options that switch
// these off: no pager, no optional locks (the index is not rewritten), hooks from /dev/null, no
// file-system monitor, every transport refused. Some of these settings are named by the
// repository (a filter driver "x" is `filter.x.*`), so they are first listed with `git config`
// (read_settings_args) and the listing gives the options that override them (read_guard):
//   - filter drivers whose clean, smudge or process command is set in the repository's own
//     configuration (the local or work-tree file, or a file they include) lose their commands and
//     are no longer required; drivers of the user's and the system's configuration (git-lfs) stay,
//     since without them the content git compares would be wrong;
//   - every transport named in a `protocol.<name>.allow` setting is refused;
//   - a submodule diff format of "diff" becomes "log" (the same commits, listed in-process).
// The overrides travel in GIT_CONFIG_PARAMETERS, so the git processes that git itself starts (the
// status of a submodule, a lazy fetch) keep them.
//
// A submodule has settings of its own, which the git started in it reads: the status of the
// superproject runs a status in every checked-out submodule (and that one in its own submodules),
// and a driver or transport named only there must be overridden as well. The submodules are the
// gitlinks of the index (`git ls-files --stage`, gitlink_paths) whose folder, below the top of the
// work tree, holds a ".git" (a folder, or a file naming the git directory wherever it lies), as git
// itself finds them; each one's filter and protocol settings are listed in its folder with
// GIT_DIR=.git, as git runs there (submodule_settings_args), and its own submodules are looked for
// the same way, below the top of its work tree (which its settings may place elsewhere). The walk
// follows no link and stops at kMaxSubmodules: past that the read is refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace git {

struct ReadGuard {
  std::vector<std::string> args;  // global options, given before the subcommand
  std::vector<std::string> env;   // "NAME=value" entries of the child's environment that the options read
  friend bool operator==(const ReadGuard&, const ReadGuard&) = default;
};

// The arguments of the `git config` command whose output read_guard reads: every filter and
// protocol setting and the submodule diff format, each with its scope, NUL-separated.
std::vector<std::string> read_settings_args();

// The same listing in a submodule, without the submodule diff format (only the superproject's
// counts).
std::vector<std::string> submodule_settings_args();

// The arguments of `git ls-files --stage -z` over the whole index, whatever the working folder,
// with paths from the top of the work tree.
std::vector<std::string> index_entries_args();

// The paths of the gitlinks in such a listing, each once, in the order listed.
std::vector<std::string> gitlink_paths(std::string_view listing);

// The most submodules, nested ones included, whose settings a read looks for.
inline constexpr std::size_t kMaxSubmodules = 256;
inline constexpr std::string_view kTooManySubmodulesMessage = "more than 256 submodules to check\n";

// The options for a listing of read_settings_args and those of submodule_settings_args in the
// submodules (exit status 0; empty when it found nothing).
ReadGuard read_guard(std::string_view listing, const std::vector<std::string>& submodule_listings = {});

}  // namespace git
