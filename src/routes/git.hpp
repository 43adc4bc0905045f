#pragma once
// The git routes: GET /git/status and GET /git/diff read the git state of a folder of a registered
// workspace, POST /git/commit stages files and commits in it. Each request validates its folder and
// ties it to the workspace of the x-corvanti-workspace header, then runs its git commands one after
// the other through the runner (git/runner.hpp) and answers with their output as JSON. Nothing is
// kept between requests and nothing is logged.
//
// Workspace prologue, shared by the three routes (after the mutate guard on commit), each failure a
// 400 "validation_failed" with the check's message: path_validation::validate_path on the path; the
// workspace header present and not blank ("X-Corvanti-Workspace required; call POST
// /workspaces/register first"); the folder, resolved on disk, inside a root of that workspace
// (check_path_in_workspace). git runs in the resolved folder, the one that was checked.
//
// A runner failure at any step ("git command timed out", "Failed to run git: ...") is 500
// "git_failed"; a client that goes away ends the git process it waits for.
//
// Status and diff read without running the repository's programs: they first list the settings
// that name such programs (`git config`) and run with the options that switch them off
// (git/read_guard.hpp); a listing that git refuses is answered as the read command's own refusal.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/git.hpp"
#include "wire_types/json/record.hpp"
#include "wire_types/queries.hpp"

namespace workspace_registry {
class WorkspaceRegistry;
}

namespace routes::git {

using ::git::git_add_command;
using ::git::is_inside_work_tree;
using ::git::run_git;
using wire_types::GitCommitRequest;
using wire_types::GitPathQuery;

inline constexpr std::size_t kMaxCommitMessageBytes = 10000;

using GitFileStatus = ::git::FileStatus;

struct GitStatusResponse {
  std::string branch;
  std::vector<GitFileStatus> staged;
  std::vector<GitFileStatus> unstaged;
  std::vector<std::string> untracked;
  bool clean = true;
  bool no_repo = false;
};
inline constexpr auto wire_record(wire_types::For<GitStatusResponse>) {
  using namespace wire_types::decl;
  using R = GitStatusResponse;
  return record<R>("GitStatusResponse", required("branch", &R::branch), required("staged", &R::staged),
                   required("unstaged", &R::unstaged), required("untracked", &R::untracked),
                   required("clean", &R::clean), required("no_repo", &R::no_repo));
}

struct GitDiffResponse {
  std::string diff;
  std::vector<std::string> files;
  bool no_repo = false;
};
inline constexpr auto wire_record(wire_types::For<GitDiffResponse>) {
  using namespace wire_types::decl;
  using R = GitDiffResponse;
  return record<R>("GitDiffResponse", required("diff", &R::diff), required("files", &R::files),
                   required("no_repo", &R::no_repo));
}

struct GitCommitResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> commit_hash;  // written as null when absent
};
inline constexpr auto wire_record(wire_types::For<GitCommitResponse>) {
  using namespace wire_types::decl;
  using R = GitCommitResponse;
  return record<R>("GitCommitResponse", required("success", &R::success), required("message", &R::message),
                   optional("commit_hash", &R::commit_hash));
}

// What the handlers use: the workspace registry and each git command's time limit.
struct Context {
  const workspace_registry::WorkspaceRegistry& registry;
  std::chrono::milliseconds command_time_limit = ::git::kCommandTimeLimit;
};

template <class T>
using Reply = corvanti::Result<T, api_error::ApiError>;

// Prologue; then outside a work tree (or with no usable git) the empty reply with "no_repo" true;
// otherwise `git status --porcelain=v2 --branch` read by git::parse_porcelain_v2, "clean" true
// exactly when the three lists are empty. Its non-zero exit is 500 "git_status_failed" with its
// standard error.
boost::asio::awaitable<Reply<GitStatusResponse>> git_status(const Context& context, const http::Headers& headers,
                                                            GitPathQuery query);

// Prologue; outside a work tree {"diff":"","files":[],"no_repo":true}; otherwise the output of
// `git diff --cached` (a non-zero exit: 500 "git_diff_failed" with its standard error) and the
// non-empty lines of `git diff --cached --name-only` (whose exit status is not examined).
boost::asio::awaitable<Reply<GitDiffResponse>> git_diff(const Context& context, const http::Headers& headers,
                                                        GitPathQuery query);

// The mutate guard, the prologue, the message (at most 10000 bytes, then no NUL byte), each file
// inside the workspace once joined onto the folder (a file that is itself a symbolic link counts by
// the folder it lies in: git stages the link, not its target). Then, with files, `git
// --literal-pathspecs add -- <files>`; `git commit -m <message>`; `git rev-parse HEAD`. git refusing
// the add or the commit is {"success":false,"message":<its standard error>,"commit_hash":null};
// success gives the commit's standard output and the trimmed head commit.
boost::asio::awaitable<Reply<GitCommitResponse>> git_commit(const Context& context, const http::Headers& headers,
                                                            GitCommitRequest body);

// GET /git/status, GET /git/diff and POST /git/commit, with the query or body decoded before the
// handler runs. The registry must outlive the router.
http::Router router(const workspace_registry::WorkspaceRegistry& registry,
                    std::chrono::milliseconds command_time_limit = ::git::kCommandTimeLimit);

}  // namespace routes::git
