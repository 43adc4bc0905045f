#include "routes/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "path_validation/field_checks.hpp"
#include "path_validation/path_validation.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"
#include "server_core/workspace_registry.hpp"

namespace routes::git {

namespace asio = boost::asio;
using api_error::ApiError;
using corvanti::err;
using ::git::CapturedOutput;
using ::git::decode_output;
using ::git::PreparedCommand;

namespace {

ApiError validation_failed(std::string message) {
  return ApiError(api_error::code::validation_failed, std::move(message));
}
ApiError server_error(std::string_view code, std::string message) {
  return ApiError{500, code, std::move(message), std::nullopt};
}

// The folder as the file system reaches it (links followed), or as given when it does not resolve.
std::string resolved_folder(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// The working folder of the request's git commands, once the path, the header and the containment
// check have passed; the workspace id comes back too for the checks of a commit's files.
struct Folder {
  std::string path;
  std::string workspace_id;
};

asio::awaitable<Reply<Folder>> workspace_folder(const Context& context, const http::Headers& headers,
                                                const std::string& path) {
  auto validated = path_validation::validate_path(path);
  if (!validated) co_return err(validation_failed(std::move(validated).error()));
  auto workspace_id = workspace_registry::required_workspace_header(headers);
  if (!workspace_id) co_return err(std::move(workspace_id).error());

  // Resolving and checking touch the file system. git then runs in the very folder that was checked,
  // not in the text given (where a link swapped in meanwhile could lead elsewhere).
  auto task = [&registry = context.registry, id = *workspace_id, given = std::move(validated).value()]()
      -> corvanti::Result<std::string, std::string> {
    std::string folder = resolved_folder(given);
    if (auto inside = registry.check_path_in_workspace(id, folder); !inside) return err(std::move(inside).error());
    return folder;
  };
  auto folder = co_await runtime::run_blocking(std::move(task));
  if (!folder) co_return err(validation_failed(std::move(folder).error()));
  co_return Folder{std::move(folder).value(), std::move(*workspace_id)};
}

// A file to stage lies inside the workspace: joined onto the folder, it must resolve inside one of
// the workspace's roots. A file that is itself a symbolic link is staged as the link, so it only
// needs the folder it lies in to be inside.
corvanti::Status<std::string> file_in_workspace(const workspace_registry::WorkspaceRegistry& registry,
                                                const std::string& workspace_id, const std::string& folder,
                                                const std::string& file) {
  const std::string joined = file.starts_with('/') ? file : folder + "/" + file;
  auto inside = registry.check_path_in_workspace(workspace_id, joined);
  if (inside || joined.find('\0') != std::string::npos) return inside;
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return inside;
  const std::size_t slash = joined.rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : joined.substr(0, slash);
  if (registry.check_path_in_workspace(workspace_id, parent)) return corvanti::ok_unit;
  return inside;
}

asio::awaitable<corvanti::Result<CapturedOutput, std::string>> run_in(const Context& context, PreparedCommand command,
                                                                      const std::string& folder) {
  command.working_dir = folder;
  co_return co_await run_git(std::move(command), context.command_time_limit);
}

ApiError git_failed(std::string message) { return server_error(api_error::code::git_failed, std::move(message)); }

// The non-empty lines of the text, each without its "\n" or "\r\n".
std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// The prologue, then the work-tree check: the folder, or nothing when it lies outside any work tree
// (or no git can be run there).
asio::awaitable<Reply<std::optional<std::string>>> repository_folder(const Context& context,
                                                                     const http::Headers& headers,
                                                                     const std::string& path) {
  auto folder = co_await workspace_folder(context, headers, path);
  if (!folder) co_return err(std::move(folder).error());
  if (!co_await is_inside_work_tree(folder->path, context.command_time_limit)) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(folder->path));
}

// The options that keep the read commands from running the repository's programs, from the
// settings of the repository and of its submodules; a listing that git refuses is answered as the
// read command's own refusal would be (500 with `failed_code` and git's standard error), and so is
// a repository with more submodules than are looked into.
asio::awaitable<Reply<::git::ReadGuard>> read_guard_for(const Context& context, const std::string& folder,
                                                        std::string_view failed_code) {
  auto guard = co_await ::git::read_guard_in(folder, context.command_time_limit);
  if (guard) co_return std::move(guard).value();
  ::git::ReadGuardFailure failure = std::move(guard).error();
  if (failure.runner_failed) co_return err(git_failed(std::move(failure.message)));
  co_return err(server_error(std::string(failed_code), std::move(failure.message)));
}

GitCommitResponse refused(std::string err_bytes) {
  return GitCommitResponse{false, decode_output(std::move(err_bytes)), std::nullopt};
}

}  // namespace

asio::awaitable<Reply<GitStatusResponse>> git_status(const Context& context, const http::Headers& headers,
                                                     GitPathQuery query) {
  auto folder = co_await repository_folder(context, headers, query.path);
  if (!folder) co_return err(std::move(folder).error());
  GitStatusResponse reply;
  if (!*folder) {
    reply.no_repo = true;
    co_return reply;
  }
  auto guard = co_await read_guard_for(context, **folder, api_error::code::git_status_failed);
  if (!guard) co_return err(std::move(guard).error());
  auto status = co_await run_in(context, ::git::status_command(*guard), **folder);
  if (!status) co_return err(git_failed(std::move(status).error()));
  if (!status->succeeded()) {
    co_return err(server_error(api_error::code::git_status_failed, decode_output(std::move(status->err))));
  }

  ::git::StatusSummary summary = ::git::parse_porcelain_v2(decode_output(std::move(status->out)));
  reply.branch = std::move(summary.branch);
  reply.staged = std::move(summary.staged);
  reply.unstaged = std::move(summary.unstaged);
  reply.untracked = std::move(summary.untracked);
  reply.clean = reply.staged.empty() && reply.unstaged.empty() && reply.untracked.empty();
  co_return reply;
}

asio::awaitable<Reply<GitDiffResponse>> git_diff(const Context& context, const http::Headers& headers,
                                                 GitPathQuery query) {
  auto folder = co_await repository_folder(context, headers, query.path);
  if (!folder) co_return err(std::move(folder).error());
  GitDiffResponse reply;
  if (!*folder) {
    reply.no_repo = true;
    co_return reply;
  }
  auto guard = co_await read_guard_for(context, **folder, api_error::code::git_diff_failed);
  if (!guard) co_return err(std::move(guard).error());
  auto diff = co_await run_in(context, ::git::staged_diff_command(*guard), **folder);
  if (!diff) co_return err(git_failed(std::move(diff).error()));
  if (!diff->succeeded()) {
    co_return err(server_error(api_error::code::git_diff_failed, decode_output(std::move(diff->err))));
  }
  reply.diff = decode_output(std::move(diff->out));

  auto names = co_await run_in(context, ::git::staged_names_command(*guard), **folder);
  if (!names) co_return err(git_failed(std::move(names).error()));
  reply.files = non_empty_lines(decode_output(std::move(names->out)));
  co_return reply;
}

asio::awaitable<Reply<GitCommitResponse>> git_commit(const Context& context, const http::Headers& headers,
                                                     GitCommitRequest body) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(headers); !confirmed) {
    co_return err(std::move(confirmed).error());
  }
  auto folder = co_await workspace_folder(context, headers, body.path);
  if (!folder) co_return err(std::move(folder).error());
  if (auto message = path_validation::validate_text_field("commit message", body.message, kMaxCommitMessageBytes);
      !message) {
    co_return err(validation_failed(std::move(message).error()));
  }

  std::vector<std::string> files = std::move(body.files).value_or(std::vector<std::string>{});
  if (!files.empty()) {
    auto check = [&registry = context.registry, &folder = *folder, &files]() -> corvanti::Status<std::string> {
      for (const auto& file : files) {
        if (auto inside = file_in_workspace(registry, folder.workspace_id, folder.path, file); !inside) return inside;
      }
      return corvanti::ok_unit;
    };
    if (auto inside = co_await runtime::run_blocking(std::move(check)); !inside) {
      co_return err(validation_failed(std::move(inside).error()));
    }
    auto added = co_await run_in(context, git_add_command(std::move(files)), folder->path);
    if (!added) co_return err(git_failed(std::move(added).error()));
    if (!added->succeeded()) co_return refused(std::move(added->err));
  }

  auto committed = co_await run_in(context, ::git::commit_command(std::move(body.message)), folder->path);
  if (!committed) co_return err(git_failed(std::move(committed).error()));
  if (!committed->succeeded()) co_return refused(std::move(committed->err));

  // The commit stands even when reading its hash fails.
  auto head = co_await run_in(context, ::git::head_command(), folder->path);
  if (!head) co_return err(git_failed(std::move(head).error()));
  const std::string hash = decode_output(std::move(head->out));
  co_return GitCommitResponse{true, decode_output(std::move(committed->out)), std::string(text::trim(hash))};
}

namespace {

template <class T>
http::Response respond(Reply<T> reply) {
  if (!reply) return reply.error().into_response();
  return http::json_reply(*reply);
}

// The diff reply is written into a buffer sized for it up front: a staged diff can be tens of
// megabytes, and a buffer that grows would be copied (and its memory touched) about twice over.
http::Response respond_diff(Reply<GitDiffResponse> reply) {
  if (!reply) return reply.error().into_response();
  std::size_t size = reply->diff.size() + 256;
  for (char c : reply->diff) size += static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  for (const auto& file : reply->files) size += file.size() * 2 + 3;
  wire_types::Writer writer(wire_types::Layout::Compact);
  writer.reserve(size);
  wire_types::kind_of<GitDiffResponse>::write(writer, *reply);
  auto text = writer.finish();
  if (!text) return http::Response::text(500, std::move(text.error().message));
  return http::Response::json(200, std::move(text).value());
}

asio::awaitable<http::Response> serve_status(std::shared_ptr<const Context> context, http::Request& req,
                                             GitPathQuery query) {
  co_return respond(co_await git_status(*context, req.headers, std::move(query)));
}

asio::awaitable<http::Response> serve_diff(std::shared_ptr<const Context> context, http::Request& req,
                                           GitPathQuery query) {
  co_return respond_diff(co_await git_diff(*context, req.headers, std::move(query)));
}

asio::awaitable<http::Response> serve_commit(std::shared_ptr<const Context> context, http::Request& req,
                                             GitCommitRequest body) {
  co_return respond(co_await git_commit(*context, req.headers, std::move(body)));
}

}  // namespace

http::Router router(const workspace_registry::WorkspaceRegistry& registry, std::chrono::milliseconds command_time_limit) {
  auto context = std::make_shared<const Context>(Context{registry, command_time_limit});
  http::Router group;
  group.get("/git/status", http::with_query<GitPathQuery>([context](http::Request& req, GitPathQuery query) {
              return serve_status(context, req, std::move(query));
            }));
  group.get("/git/diff", http::with_query<GitPathQuery>([context](http::Request& req, GitPathQuery query) {
              return serve_diff(context, req, std::move(query));
            }));
  group.post("/git/commit", http::with_json_body<GitCommitRequest>([context](http::Request& req, GitCommitRequest body) {
               return serve_commit(context, req, std::move(body));
             }));
  return group;
}

}  // namespace routes::git
