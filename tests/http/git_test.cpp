// The git routes end to end on the real server and real repositories (HOME at a temporary folder,
// GIT_CONFIG_NOSYSTEM=1): status of every kind of entry, detached HEAD, the no-repository replies
// (outside a work tree, no git on PATH) and the failure inside .git; the staged diff; commits of
// selected files with option-like messages and file names, git's refusals, files outside the
// workspace and pathspec magic; the validation order; a command past its limit (on routes built with
// a short limit), a hook's background job, and a client that leaves a long status. Status and diff on
// repositories whose settings, attributes and hooks name programs (external diffs, diff drivers and
// text conversions, hooks, a file-system monitor, clean filters and filter processes, those of a
// submodule's own settings (nested ones too), the transport of a partial clone's lazy fetch, the
// inline diff of a submodule): the same replies as without them, the index left as it was, and none
// of the programs run; past the bound on submodules the reads are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "git/repo_fixture.hpp"
#include "routes/git.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/history_client.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::GitSandbox;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::HttpResponse;

constexpr auto kShortLimit = 2s;

using test_support::json_quote;
using test_support::query_escape;

std::string list_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_quote(items[i]);
  return out + "]";
}

std::string error_body(const std::string& code, const std::string& message) {
  return "{\"code\":" + json_quote(code) + ",\"error\":" + json_quote(message) + "}";
}

std::string commit_reply(bool success, const std::string& message, std::optional<std::string> hash) {
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":" + json_quote(message) +
         ",\"commit_hash\":" + (hash ? json_quote(*hash) : "null") + "}";
}

const std::string kNoRepoStatus = R"({"branch":"","staged":[],"unstaged":[],"untracked":[],"clean":true,"no_repo":true})";
const std::string kNoRepoDiff = R"({"diff":"","files":[],"no_repo":true})";
const std::string kHeaderRequired = "X-Corvanti-Workspace required; call POST /workspaces/register first";
const std::string kOutside = "path is outside registered workspace roots";

// The product's routes, plus the same git routes with a short command limit under "/short", over a
// registry of the test's own.
test_support::TestBackend::Options with_short_routes(const workspace_registry::WorkspaceRegistry& registry) {
  test_support::TestBackend::Options options = test_support::never_rate_limited();
  const http::Router short_routes = routes::git::router(registry, kShortLimit);
  for (const auto& r : short_routes.routes()) options.extra_routes.route(r.method, "/short" + r.path, r.handler);
  return options;
}

class GitRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.env().unset("CORVANTI_MUTATE_CLIENTS");
    ws_ = sandbox_.root() / "ws";
    fs::create_directories(ws_);
    id_ = register_root(ws_);
    ASSERT_FALSE(id_.empty());
    // The same workspace for the routes under "/short".
    auto registered = short_registry_.register_workspace(std::vector<std::string>{ws_.string()});
    ASSERT_TRUE(registered.ok());
    ASSERT_EQ(registered->workspace_id, id_);
  }

  std::string register_root(const fs::path& root) {
    Http1Connection c(backend_.port());
    auto r = c.request("POST", "/workspaces/register",
                       {backend_.token_header(), {"content-type", "application/json"}},
                       "{\"roots\":" + list_of({root.string()}) + "}");
    if (!r || r->status != 200) return "";
    std::smatch m;
    if (!std::regex_search(r->body, m, std::regex("\"workspace_id\":\"([0-9a-f]{64})\""))) return "";
    return m[1];
  }

  HeaderList headers(bool confirm = false, std::optional<std::string> workspace = std::nullopt) const {
    HeaderList h{backend_.token_header(), {"content-type", "application/json"}};
    const std::string id = workspace.value_or(id_);
    if (!id.empty()) h.emplace_back("x-corvanti-workspace", id);
    if (confirm) h.emplace_back("x-corvanti-confirm", "1");
    return h;
  }

  std::optional<HttpResponse> get(const std::string& route, const fs::path& path,
                                  std::optional<std::string> workspace = std::nullopt) {
    Http1Connection c(backend_.port());
    return c.request("GET", route + "?path=" + query_escape(path.string()), headers(false, std::move(workspace)));
  }
  std::optional<HttpResponse> status(const fs::path& path) { return get("/git/status", path); }
  std::optional<HttpResponse> diff(const fs::path& path) { return get("/git/diff", path); }

  std::optional<HttpResponse> commit(const std::string& body, bool confirm = true, const std::string& route = "/git/commit",
                                     std::optional<std::string> workspace = std::nullopt) {
    Http1Connection c(backend_.port());
    return c.request("POST", route, headers(confirm, std::move(workspace)), body, 60s);
  }
  static std::string commit_body(const fs::path& path, const std::string& message,
                                 std::optional<std::vector<std::string>> files = std::nullopt) {
    std::string body = "{\"path\":" + json_quote(path.string()) + ",\"message\":" + json_quote(message);
    if (files) body += ",\"files\":" + list_of(*files);
    return body + "}";
  }

  // A repository in the workspace with one commit of a.txt.
  fs::path committed_repo(const std::string& rel = "repo") {
    const auto repo = sandbox_.make_repo("ws/" + rel);
    GitSandbox::write(repo / "a.txt", "a\n");
    sandbox_.commit_all(repo, "first");
    return repo;
  }

  std::string head(const fs::path& repo) const { return sandbox_.git_out(repo, {"rev-parse", "HEAD"}); }

  // A repository in the workspace with staged changes to a text file and to a file git takes for
  // binary, a tracked file left unchanged and an untracked one.
  fs::path read_fixture(const std::string& rel) {
    const auto repo = sandbox_.make_repo("ws/" + rel);
    GitSandbox::write(repo / "a.txt", "a\n");
    GitSandbox::write(repo / "b.bin", std::string("b\0\n", 3));
    GitSandbox::write(repo / "c.dat", "c\n");
    sandbox_.commit_all(repo, "first");
    GitSandbox::append(repo / "a.txt", "a2\n");
    GitSandbox::append(repo / "b.bin", "b2\n");
    sandbox_.git(repo, {"add", "a.txt", "b.bin"});
    GitSandbox::write(repo / "u.txt", "u\n");
    return repo;
  }

  // Moves the tracked files' modification time back, so that their stat no longer matches the
  // index: status then compares their content (through the filters) and refreshes the index.
  static void age(const fs::path& repo, std::chrono::hours by) {
    for (const char* name : {"a.txt", "b.bin", "c.dat"}) {
      fs::last_write_time(repo / name, fs::file_time_type::clock::now() - by);
    }
  }

  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  workspace_registry::WorkspaceRegistry short_registry_;
  test_support::TestBackend backend_{with_short_routes(short_registry_)};
  GitSandbox sandbox_;
  fs::path ws_;
  std::string id_;
};

TEST_F(GitRoutes, StatusOfEveryKindOfEntry) {
  const auto repo = sandbox_.make_repo("ws/repo");
  GitSandbox::write(repo / "a.txt", "a\n");
  GitSandbox::write(repo / "old name.txt", "o\n");
  GitSandbox::write(repo / "conf.txt", "c\n");
  GitSandbox::write(repo / ".gitignore", "*.log\n");
  sandbox_.commit_all(repo, "first");
  // A conflicted merge.
  sandbox_.git(repo, {"checkout", "-q", "-b", "other"});
  GitSandbox::write(repo / "conf.txt", "theirs\n");
  sandbox_.commit_all(repo, "theirs");
  sandbox_.git(repo, {"checkout", "-q", "main"});
  GitSandbox::write(repo / "conf.txt", "ours\n");
  sandbox_.commit_all(repo, "ours");
  sandbox_.git(repo, {"merge", "-q", "other"}, false);
  // Staged and changed again, renamed, untracked with special names, ignored.
  GitSandbox::append(repo / "a.txt", "a2\n");
  sandbox_.git(repo, {"add", "a.txt"});
  GitSandbox::append(repo / "a.txt", "a3\n");
  sandbox_.git(repo, {"mv", "old name.txt", "new name.txt"});
  for (const char* name : {"un tracked.txt", "caf\xc3\xa9.txt", "tab\there.txt", "new\nline.txt", "x.log"}) {
    GitSandbox::write(repo / name, "u\n");
  }

  auto r = status(repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(r->body,
            R"({"branch":"main",)"
            R"("staged":[{"path":"a.txt","status":"M"},{"path":"new name.txt","status":"R"},{"path":"conf.txt","status":"U"}],)"
            R"("unstaged":[{"path":"a.txt","status":"M"},{"path":"conf.txt","status":"U"}],)"
            R"("untracked":["\"caf\\303\\251.txt\"","\"new\\nline.txt\"","\"tab\\there.txt\"","un tracked.txt"],)"
            R"("clean":false,"no_repo":false})");

  // From a subfolder the paths are as git prints them there, relative to that folder.
  fs::create_directories(repo / "sub");
  auto sub = status(repo / "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->status, 200);
  EXPECT_NE(sub->body.find(R"({"path":"../a.txt","status":"M"})"), std::string::npos) << sub->body;
}

TEST_F(GitRoutes, StatusOfCleanFreshAndDetachedRepositories) {
  const auto fresh = sandbox_.make_repo("ws/fresh");
  auto r = status(fresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"branch":"main","staged":[],"unstaged":[],"untracked":[],"clean":true,"no_repo":false})");

  const auto repo = committed_repo();
  sandbox_.git(repo, {"checkout", "-q", "--detach"});
  r = status(repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"x({"branch":"(detached)","staged":[],"unstaged":[],"untracked":[],"clean":true,"no_repo":false})x");
}

TEST_F(GitRoutes, NoRepositoryReplies) {
  const auto repo = committed_repo();
  fs::create_directories(ws_ / "plain");
  // Outside any work tree.
  for (const auto& path : {ws_ / "plain", ws_ / "missing"}) {
    auto s = status(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200);
    EXPECT_EQ(s->body, kNoRepoStatus) << path;
    auto d = diff(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, kNoRepoDiff) << path;
  }
  // Inside .git the check passes (git exits with 0 printing "false"), and status itself fails.
  auto inside_git = status(repo / ".git");
  ASSERT_TRUE(inside_git);
  EXPECT_EQ(inside_git->status, 500);
  EXPECT_EQ(inside_git->body, error_body("git_status_failed", "fatal: this operation must be run in a work tree\n"));

  // No git on the search path: status and diff answer "no_repo", commit fails to run git.
  test_support::TempDir empty;
  sandbox_.env().set("PATH", empty.path().string());
  auto s = status(repo);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->body, kNoRepoStatus);
  auto d = diff(repo);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, kNoRepoDiff);
  auto c = commit(commit_body(repo, "m"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 500);
  EXPECT_EQ(c->body, error_body("git_failed", "Failed to run git: No such file or directory"));
}

TEST_F(GitRoutes, DiffShowsTheStagedChangesOnly) {
  const auto repo = committed_repo();
  auto r = diff(repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"diff":"","files":[],"no_repo":false})");

  GitSandbox::write(repo / "a.txt", "a\nstaged\n");
  GitSandbox::write(repo / "new file.txt", "n\n\tindented\r\n");
  sandbox_.git(repo, {"add", "a.txt", "new file.txt"});
  GitSandbox::append(repo / "a.txt", "unstaged\n");
  GitSandbox::write(repo / "untracked.txt", "u\n");
  const std::string expected = sandbox_.git_out(repo, {"diff", "--cached"});
  ASSERT_NE(expected.find("+staged\n"), std::string::npos);
  ASSERT_EQ(expected.find("unstaged"), std::string::npos);
  r = diff(repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"diff\":" + json_quote(expected) + R"(,"files":["a.txt","new file.txt"],"no_repo":false})");
}

TEST_F(GitRoutes, CommitOfSelectedFilesTakesMessageAndNamesLiterally) {
  const auto repo = committed_repo();
  for (const char* name : {"-n.txt", "--output=x", "-rf", "other.txt"}) GitSandbox::write(repo / name, "x\n");
  auto r = commit(commit_body(repo, "--amend", std::vector<std::string>{"-n.txt", "--output=x", "-rf"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string hash = head(repo).substr(0, 40);
  ASSERT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{40}")));
  ASSERT_TRUE(std::regex_match(r->body, std::regex(R"(\{"success":true,"message":"\[main [0-9a-f]+\] --amend\\n.*","commit_hash":"[0-9a-f]{40}"\})")))
      << r->body;
  EXPECT_NE(r->body.find("\"commit_hash\":\"" + hash + "\"}"), std::string::npos);
  EXPECT_EQ(sandbox_.git_out(repo, {"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_EQ(sandbox_.git_out(repo, {"log", "-1", "--format=%s"}), "--amend\n");
  EXPECT_EQ(sandbox_.git_out(repo, {"show", "--name-only", "--format=", "HEAD"}), "--output=x\n-n.txt\n-rf\n");
  // The file not listed was not staged.
  EXPECT_EQ(sandbox_.git_out(repo, {"status", "--porcelain"}), "?? other.txt\n");

  // Files absent, null or an empty list: no add command; what is staged is committed, nothing else.
  GitSandbox::write(repo / "untracked.txt", "u\n");
  int n = 0;
  for (const std::string files : {",\"files\":null", ",\"files\":[]", ""}) {
    const std::string name = "staged" + std::to_string(++n) + ".txt";
    GitSandbox::write(repo / name, "s\n");
    sandbox_.git(repo, {"add", name});
    r = commit("{\"path\":" + json_quote(repo.string()) + ",\"message\":\"-m\"" + files + "}");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with(R"({"success":true,)")) << files << r->body;
    EXPECT_EQ(sandbox_.git_out(repo, {"show", "--name-only", "--format=%s", "HEAD"}), "-m\n\n" + name + "\n") << files;
  }
  EXPECT_EQ(sandbox_.git_out(repo, {"status", "--porcelain"}), "?? other.txt\n?? untracked.txt\n");
}

TEST_F(GitRoutes, GitsRefusalsAreRepliesNotErrors) {
  const auto repo = committed_repo();
  // Nothing staged: git says so on standard output, so the message is empty.
  auto r = commit(commit_body(repo, "m"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, commit_reply(false, "", std::nullopt));

  // An empty message: passed to git, which refuses it.
  GitSandbox::write(repo / "b.txt", "b\n");
  r = commit(commit_body(repo, "", std::vector<std::string>{"b.txt"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, commit_reply(false, "Aborting commit due to empty commit message.\n", std::nullopt));

  // A hook that refuses; "--no-verify" is a message, not an option. b.txt stays staged.
  GitSandbox::hook(repo, "pre-commit", "echo hook-refused >&2\nexit 1");
  r = commit(commit_body(repo, "--no-verify", std::vector<std::string>{"b.txt"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, commit_reply(false, "hook-refused\n", std::nullopt));
  EXPECT_EQ(sandbox_.git_out(repo, {"status", "--porcelain"}), "A  b.txt\n");

  // An add that git refuses: its standard error, and no commit.
  r = commit(commit_body(repo, "m", std::vector<std::string>{"no-such-file"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, commit_reply(false, "fatal: pathspec 'no-such-file' did not match any files\n", std::nullopt));

  // Outside any repository (commit runs no work-tree check).
  fs::create_directories(ws_ / "plain");
  r = commit(commit_body(ws_ / "plain", "m"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with(R"({"success":false,"message":"fatal: not a git repository)")) << r->body;

  // The hooks see no CORVANTI_* variable of the backend.
  sandbox_.env().set("CORVANTI_BACKEND_TOKEN", "secret-token");
  GitSandbox::hook(repo, "pre-commit", "env | grep '^CORVANTI_' >&2\nexit 1");
  r = commit(commit_body(repo, "m"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, commit_reply(false, "", std::nullopt));
}

TEST_F(GitRoutes, FilesOutsideTheWorkspaceAndPathspecMagic) {
  // The repository is larger than the workspace: only its subfolder "inner" is registered.
  const auto repo = sandbox_.make_repo("big");
  GitSandbox::write(repo / "top.txt", "t\n");
  GitSandbox::write(repo / "inner" / "in.txt", "i\n");
  sandbox_.commit_all(repo, "first");
  GitSandbox::write(repo / "top.txt", "t2\n");
  GitSandbox::write(repo / "inner" / "in.txt", "i2\n");
  GitSandbox::write(repo / "inner" / ":(glob)*", "literal\n");
  fs::create_symlink("/etc/hostname", repo / "inner" / "link-out");
  const auto inner = repo / "inner";
  const std::string inner_id = register_root(inner);
  ASSERT_FALSE(inner_id.empty());

  auto post = [&](const std::vector<std::string>& files) {
    Http1Connection c(backend_.port());
    return c.request("POST", "/git/commit", headers(true, inner_id), commit_body(inner, "m", files));
  };
  for (const std::vector<std::string>& files : std::vector<std::vector<std::string>>{
           {"../top.txt"}, {"in.txt", "../top.txt"}, {(repo / "top.txt").string()}, {"/etc/hostname"},
           {std::string("in.txt\0/../../top.txt", 21)}}) {
    auto r = post(files);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << files.back();
    EXPECT_EQ(r->body, error_body("validation_failed", kOutside)) << files.back();
  }
  EXPECT_EQ(sandbox_.git_out(repo, {"diff", "--cached", "--name-only"}), "");

  // Magic is not magic: ":/" names no file; ":(glob)*" is the file of that name.
  auto r = post({":/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with(R"({"success":false,"message":")")) << r->body;
  EXPECT_NE(r->body.find("fatal: pathspec ':/' did not match any files\\n\",\"commit_hash\":null}"), std::string::npos)
      << r->body;
  EXPECT_EQ(sandbox_.git_out(repo, {"diff", "--cached", "--name-only"}), "");
  r = post({":(glob)*", "link-out"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with(R"({"success":true,)")) << r->body;
  // A link is staged as the link, whatever it points to.
  EXPECT_EQ(sandbox_.git_out(repo, {"show", "--name-only", "--format=", "HEAD"}), "inner/:(glob)*\ninner/link-out\n");
  EXPECT_EQ(sandbox_.git_out(repo, {"status", "--porcelain"}), " M inner/in.txt\n M top.txt\n");
}

TEST_F(GitRoutes, ValidationOrder) {
  const auto repo = committed_repo();
  // The mutate guard comes first.
  auto r = commit(commit_body("rel", "m"), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("\"code\":\"MUTATE_CONFIRM_REQUIRED\""), std::string::npos);
  // A body that does not decode is refused before the guard.
  r = commit("{\"path\":\"/x\"}", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));

  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> workspace;  // "" for none
    std::string message;
  } cases[] = {
      {"empty", "", std::nullopt, "path must not be empty"},
      {"relative", "rel", std::nullopt, "path must be absolute"},
      {"dot-dot", repo.string() + "/../repo", std::nullopt, "path must not contain '..' components"},
      {"NUL", repo.string() + std::string("\0x", 2), std::nullopt, "path contains control characters"},
      {"newline", repo.string() + "\n", std::nullopt, "path contains control characters"},
      {"no header", repo.string(), "", kHeaderRequired},
      {"blank header", repo.string(), " \t ", kHeaderRequired},
      {"unregistered", repo.string(), "nope",
       "workspace 'nope' is not registered; call POST /workspaces/register first"},
      {"outside", "/etc", std::nullopt, kOutside},
  };
  for (const auto& c : cases) {
    auto s = get("/git/status", c.path, c.workspace);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->status, 400) << c.what;
    EXPECT_EQ(s->body, error_body("validation_failed", c.message)) << c.what;
    auto d = get("/git/diff", c.path, c.workspace);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->body, error_body("validation_failed", c.message)) << c.what;
    auto m = commit(commit_body(c.path, std::string(10001, 'x')), true, "/git/commit", c.workspace);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->body, error_body("validation_failed", c.message)) << c.what;
  }

  // The message: its length first, then NUL; exactly 10000 bytes passes.
  r = commit(commit_body(repo, std::string(10000, 'x') + std::string(1, '\0')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, error_body("validation_failed", "commit message exceeds maximum length of 10000 bytes"));
  r = commit(commit_body(repo, std::string("a\0b", 3)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, error_body("validation_failed", "commit message contains NUL bytes"));
  GitSandbox::write(repo / "b.txt", "b\n");
  r = commit(commit_body(repo, std::string(10000, 'x'), std::vector<std::string>{"b.txt"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with(R"({"success":true,)")) << r->body.substr(0, 200);
  EXPECT_EQ(sandbox_.git_out(repo, {"log", "-1", "--format=%B"}), std::string(10000, 'x') + "\n\n");

  // Queries that do not decode.
  Http1Connection c(backend_.port());
  for (const char* target : {"/git/status", "/git/status?other=1", "/git/diff?path=/a&path=/b"}) {
    auto q = c.request("GET", target, headers());
    ASSERT_TRUE(q) << target;
    EXPECT_EQ(q->status, 400) << target;
    EXPECT_TRUE(q->body.starts_with("Failed to deserialize query string: ")) << q->body;
    EXPECT_NE(q->body.find("path"), std::string::npos) << q->body;
  }
}

TEST_F(GitRoutes, UnusualFolders) {
  // A workspace folder whose name begins with "-" is never an argument.
  const auto dash = committed_repo("-rf");
  GitSandbox::write(dash / "a.txt", "changed\n");
  auto r = status(dash);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"branch":"main","staged":[],"unstaged":[{"path":"a.txt","status":"M"}],"untracked":[],"clean":false,"no_repo":false})");
  r = commit(commit_body(dash, "m", std::vector<std::string>{"a.txt"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with(R"({"success":true,)")) << r->body;

  // A folder reached through a link is resolved first: git runs where the check looked.
  const auto repo = committed_repo();
  fs::create_directory_symlink(repo, ws_ / "via-link");
  r = status(ws_ / "via-link");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"branch":"main","staged":[],"unstaged":[],"untracked":[],"clean":true,"no_repo":false})");
  // A link inside the workspace that leads out of it is outside.
  fs::create_directory_symlink(sandbox_.root(), ws_ / "out-link");
  r = status(ws_ / "out-link");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, error_body("validation_failed", kOutside));

  // A 4096-byte path inside the workspace passes the checks; git cannot enter it.
  std::string long_path = ws_.string();
  while (long_path.size() < 4096) long_path += "/" + std::string(200, 'd');
  long_path.resize(4096);
  if (long_path.back() == '/') long_path.back() = 'd';
  r = status(long_path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kNoRepoStatus);
  r = commit(commit_body(long_path, "m"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, error_body("git_failed", "Failed to run git: File name too long"));
}

TEST_F(GitRoutes, AHookPastTheLimitEndsTheCommitCleanly) {
  const auto repo = committed_repo();
  GitSandbox::write(repo / "b.txt", "b\n");
  const auto group_file = sandbox_.root() / "hook-group";
  GitSandbox::hook(repo, "pre-commit", "cut -d' ' -f5 /proc/$$/stat > '" + group_file.string() + "'\nsleep 45");
  const auto started = std::chrono::steady_clock::now();
  auto r = commit(commit_body(repo, "m", std::vector<std::string>{"b.txt"}), true, "/short/git/commit");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, error_body("git_failed", "git command timed out"));
  EXPECT_GE(took, kShortLimit);
  EXPECT_LT(took, kShortLimit + 5s);
  const long group = std::stol(test_support::first_line(group_file));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::group_running(group); }, 5s));
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  // What was staged stays staged, and the repository takes the next command.
  EXPECT_EQ(sandbox_.git_out(repo, {"status", "--porcelain"}), "A  b.txt\n");
}

TEST_F(GitRoutes, AHooksBackgroundJobDoesNotHoldTheReply) {
  const auto repo = committed_repo();
  GitSandbox::write(repo / "b.txt", "b\n");
  GitSandbox::hook(repo, "pre-commit", "sleep 30 >&2 &");
  const auto started = std::chrono::steady_clock::now();
  auto r = commit(commit_body(repo, "m", std::vector<std::string>{"b.txt"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with(R"({"success":true,)")) << r->body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(GitRoutes, AClientThatLeavesEndsTheGitProcess) {
  // A git that answers the work-tree check and then never finishes its status.
  const auto repo = committed_repo();
  test_support::TempDir bin;
  const auto pid_file = sandbox_.root() / "status-pid";
  GitSandbox::write(bin.path() / "git", "#!/bin/sh\ncase \"$*\" in *rev-parse*) exit 0;; esac\n"
                                        "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  fs::permissions(bin.path() / "git", fs::perms::owner_all);
  sandbox_.env().set("PATH", bin.path().string() + ":/usr/bin:/bin");

  Http1Connection c(backend_.port());
  ASSERT_TRUE(c.send_request("GET", "/git/status?path=" + query_escape(repo.string()), headers()));
  ASSERT_TRUE(test_support::eventually([&] { return !test_support::first_line(pid_file).empty(); }));
  const long pid = std::stol(test_support::first_line(pid_file));
  EXPECT_TRUE(test_support::process_running(pid));
  c.close();
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(pid); }, 5s));
}

TEST_F(GitRoutes, ReadsRunNoProgramTheRepositoryNames) {
  // Each case arms a fresh fixture with a setting that names a program writing a marker file (`touch`
  // is that program's command line). Attributes go to .git/info/attributes, outside the diff.
  using Arm = std::function<void(const fs::path& repo, const std::string& touch)>;
  auto config = [&](const fs::path& repo, const std::string& key, const std::string& value) {
    sandbox_.git(repo, {"config", key, value});
  };
  auto attributes = [](const fs::path& repo, const std::string& line) {
    GitSandbox::append(repo / ".git" / "info" / "attributes", line + "\n");
  };
  const fs::path empty_config = sandbox_.root() / "empty.cfg";
  GitSandbox::write(empty_config, "");
  // Before the plain reads: a submodule "lib" (its git directory absorbed into the repository's),
  // which has a submodule "nested" of its own; each one's tracked .gitattributes names a filter
  // driver ("lm", "nm") that nothing defines yet.
  auto add_submodules = [&](const fs::path& repo, const std::string&) {
    const std::string name = repo.filename().string();
    const auto nested = sandbox_.make_repo(name + "-nested");
    GitSandbox::write(nested / "n.txt", "n\n");
    GitSandbox::write(nested / ".gitattributes", "*.txt filter=nm\n");
    sandbox_.commit_all(nested, "n");
    const auto lib = sandbox_.make_repo(name + "-lib");
    GitSandbox::write(lib / "l.txt", "l\n");
    GitSandbox::write(lib / ".gitattributes", "*.txt filter=lm\n");
    sandbox_.git(lib, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", nested.string(), "nested"});
    sandbox_.commit_all(lib, "l");
    sandbox_.git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    sandbox_.git(repo, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"});
  };
  // A submodule "own" whose git directory is the ".git" folder in it, its .gitattributes as above.
  auto add_own_submodule = [&](const fs::path& repo, const std::string&) {
    const auto own = sandbox_.make_repo(fs::relative(repo / "own", sandbox_.root()).string());
    GitSandbox::write(own / "o.txt", "o\n");
    GitSandbox::write(own / ".gitattributes", "*.txt filter=om\n");
    sandbox_.commit_all(own, "o");
    sandbox_.git(repo, {"add", "own"});
  };
  // The submodules above, the work tree of "lib" moved to "moved" by its settings (its folder "lib"
  // holds only the ".git" file): git looks for "nested" there.
  auto move_work_tree = [&](const fs::path& repo, const std::string& touch) {
    add_submodules(repo, touch);
    fs::rename(repo / "lib", repo / "moved");
    GitSandbox::write(repo / "lib" / ".git", "gitdir: ../.git/modules/lib\n");
    const auto modules = repo / ".git" / "modules" / "lib";
    sandbox_.git(repo, {"config", "--file", (modules / "config").string(), "core.worktree", (repo / "moved").string()});
    sandbox_.git(repo, {"config", "--file", (modules / "modules" / "nested" / "config").string(), "core.worktree",
                        (repo / "moved" / "nested").string()});
  };
  // A driver of a submodule's own settings, and the submodule's files older than its index says.
  auto submodule_filter = [&](const fs::path& repo, const std::string& sub, const std::string& driver,
                              const std::string& touch) {
    config(repo / sub, "filter." + driver + ".clean", touch + "; cat");
    for (const char* name : {"lib/l.txt", "lib/nested/n.txt", "own/o.txt", "moved/l.txt", "moved/nested/n.txt"}) {
      if (fs::exists(repo / name)) {
        fs::last_write_time(repo / name, fs::file_time_type::clock::now() - std::chrono::hours(3));
      }
    }
  };
  struct Case {
    const char* what;
    Arm arm;
    Arm prepare = nullptr;
  };
  const Case cases[] = {
      {"diff.external", [&](auto& repo, auto& touch) { config(repo, "diff.external", touch + " #"); }},
      {"GIT_EXTERNAL_DIFF in the backend's environment",
       [&](auto&, auto& touch) { sandbox_.env().set("GIT_EXTERNAL_DIFF", touch + " #"); }},
      {"a diff driver's command",
       [&](auto& repo, auto& touch) {
         attributes(repo, "*.bin diff=drv");
         config(repo, "diff.drv.command", touch + " #");
       }},
      {"a diff driver's text conversion",
       [&](auto& repo, auto& touch) {
         attributes(repo, "*.bin diff=conv");
         config(repo, "diff.conv.textconv", touch + "; cat");
       }},
      {"the post-index-change hook",
       [&](auto& repo, auto& touch) { GitSandbox::hook(repo, "post-index-change", touch); }},
      {"a file-system monitor hook", [&](auto& repo, auto& touch) { config(repo, "core.fsmonitor", touch + " #"); }},
      {"a clean filter",
       [&](auto& repo, auto& touch) {
         attributes(repo, "*.txt filter=strip");
         config(repo, "filter.strip.clean", touch + "; cat");
       }},
      {"a required filter process",
       [&](auto& repo, auto& touch) {
         attributes(repo, "*.dat filter=proc");
         config(repo, "filter.proc.process", touch + "; exit 1");
         config(repo, "filter.proc.required", "true");
       }},
      {"a required clean filter of an included file, its name with '.' and '='",
       [&](auto& repo, auto& touch) {
         const auto included = repo.parent_path() / (repo.filename().string() + ".cfg");
         GitSandbox::write(included, "[filter \"odd=name.x\"]\n\tclean = " + touch + "; cat\n\trequired = true\n");
         config(repo, "include.path", included.string());
         attributes(repo, "c.dat filter=odd=name.x");
       }},
      {"a clean filter, GIT_CONFIG in the backend's environment",
       [&](auto& repo, auto& touch) {
         attributes(repo, "*.txt filter=strip");
         config(repo, "filter.strip.clean", touch + "; cat");
         sandbox_.env().set("GIT_CONFIG", empty_config.string());
       }},
      {"a clean filter of a submodule's own settings",
       [&](auto& repo, auto& touch) { submodule_filter(repo, "lib", "lm", touch); }, add_submodules},
      {"a clean filter of the settings of a submodule's submodule",
       [&](auto& repo, auto& touch) { submodule_filter(repo, "lib/nested", "nm", touch); }, add_submodules},
      {"a clean filter of a submodule's submodule, in a work tree that the settings place elsewhere",
       [&](auto& repo, auto& touch) { submodule_filter(repo, "moved/nested", "nm", touch); }, move_work_tree},
      {"a clean filter of a submodule's settings, its git directory the .git folder in it",
       [&](auto& repo, auto& touch) { submodule_filter(repo, "own", "om", touch); }, add_own_submodule},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto repo = read_fixture("read-" + std::to_string(++n));
    const auto marker = sandbox_.root() / ("marker-" + std::to_string(n));
    if (c.prepare) c.prepare(repo, "");
    age(repo, std::chrono::hours(1));
    const auto plain_status = status(repo);
    const auto plain_diff = diff(repo);
    ASSERT_TRUE(plain_status && plain_diff) << c.what;
    ASSERT_EQ(plain_status->status, 200) << c.what;
    ASSERT_EQ(plain_diff->status, 200) << c.what;
    if (n == 1) {
      EXPECT_EQ(plain_status->body,
                R"({"branch":"main","staged":[{"path":"a.txt","status":"M"},{"path":"b.bin","status":"M"}],)"
                R"("unstaged":[],"untracked":["u.txt"],"clean":false,"no_repo":false})");
      EXPECT_NE(plain_diff->body.find(R"(\n+a2\n)"), std::string::npos) << plain_diff->body;
      EXPECT_NE(plain_diff->body.find(R"(Binary files a/b.bin and b/b.bin differ\n)"), std::string::npos)
          << plain_diff->body;
    }

    c.arm(repo, "touch '" + marker.string() + "'");
    age(repo, std::chrono::hours(2));
    const std::string index = bytes_of(repo / ".git" / "index");
    const auto armed_status = status(repo);
    const auto armed_diff = diff(repo);
    ASSERT_TRUE(armed_status && armed_diff) << c.what;
    EXPECT_EQ(armed_status->body, plain_status->body) << c.what;
    EXPECT_EQ(armed_diff->body, plain_diff->body) << c.what;
    EXPECT_TRUE(bytes_of(repo / ".git" / "index") == index) << c.what << ": the index was rewritten";
    EXPECT_FALSE(fs::exists(marker)) << c.what << ": the program ran";
    sandbox_.env().unset("GIT_EXTERNAL_DIFF");
    sandbox_.env().unset("GIT_CONFIG");
  }
}

TEST_F(GitRoutes, APartialClonesLazyFetchRunsNoTransport) {
  // A partial clone whose promisor remote is a command line ("ext::"), allowed by its own settings,
  // and whose staged file's previous version is missing: the diff would fetch it.
  const auto repo = read_fixture("partial");
  const auto marker = sandbox_.root() / "fetched";
  const auto plain_status = status(repo);
  ASSERT_TRUE(plain_status);
  const std::string blob = sandbox_.git_out(repo, {"rev-parse", "HEAD:a.txt"}).substr(0, 40);
  ASSERT_TRUE(fs::remove(repo / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2)));
  ASSERT_EQ(marker.string().find(' '), std::string::npos);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.repositoryformatversion", "1"},
           {"extensions.partialClone", "origin"},
           {"remote.origin.url", "ext::touch " + marker.string()},
           {"remote.origin.promisor", "true"},
           {"protocol.ext.allow", "always"}}) {
    sandbox_.git(repo, {"config", key, value});
  }
  auto d = diff(repo);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 500);
  EXPECT_TRUE(d->body.starts_with(R"({"code":"git_diff_failed","error":")")) << d->body;
  EXPECT_NE(d->body.find("transport 'ext' not allowed"), std::string::npos) << d->body;
  auto s = status(repo);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, plain_status->body);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRoutes, PastTheBoundOnSubmodulesTheReadsAreRefused) {
  // Checked-out submodules that share one git directory (their ".git" files name it): as many as
  // the reads look into, then one more.
  const auto repo = committed_repo("many");
  const auto shared = sandbox_.make_repo("shared");
  const std::string commit = head(repo).substr(0, 40);
  auto add = [&](int from, int to) {
    std::vector<std::string> args = {"update-index", "--add"};
    for (int i = from; i < to; ++i) {
      const std::string name = "s" + std::to_string(i);
      GitSandbox::write(repo / name / ".git", "gitdir: " + (shared / ".git").string() + "\n");
      args.insert(args.end(), {"--cacheinfo", "160000," + commit + "," + name});
    }
    sandbox_.git(repo, args);
  };
  add(0, 256);
  auto s = status(repo);
  auto d = diff(repo);
  ASSERT_TRUE(s && d);
  EXPECT_EQ(s->status, 200) << s->body;
  EXPECT_EQ(d->status, 200) << d->body;
  add(256, 257);
  s = status(repo);
  d = diff(repo);
  ASSERT_TRUE(s && d);
  EXPECT_EQ(s->status, 500);
  EXPECT_EQ(s->body, error_body("git_status_failed", "more than 256 submodules to check\n"));
  EXPECT_EQ(d->status, 500);
  EXPECT_EQ(d->body, error_body("git_diff_failed", "more than 256 submodules to check\n"));
}

TEST_F(GitRoutes, TheInlineDiffOfASubmoduleIsItsLogInstead) {
  // The inline format runs a git diff inside the submodule, with the submodule's own settings (here
  // an external diff program) and none of the options of the read: the commits are listed instead.
  const auto repo = sandbox_.make_repo("ws/super");
  const auto sub = sandbox_.make_repo("ws/super/sub");
  GitSandbox::write(sub / "s.txt", "s\n");
  sandbox_.commit_all(sub, "s1");
  GitSandbox::write(repo / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n");
  sandbox_.git(repo, {"add", ".gitmodules", "sub"});
  sandbox_.git(repo, {"commit", "-q", "-m", "first"});
  GitSandbox::append(sub / "s.txt", "s2\n");
  sandbox_.commit_all(sub, "second in sub");
  sandbox_.git(repo, {"add", "sub"});
  const std::string listed = sandbox_.git_out(repo, {"-c", "diff.submodule=log", "diff", "--cached"});
  ASSERT_NE(listed.find("  > second in sub\n"), std::string::npos) << listed;

  const auto marker = sandbox_.root() / "sub-diff-ran";
  sandbox_.git(sub, {"config", "diff.external", "touch '" + marker.string() + "' #"});
  sandbox_.git(repo, {"config", "diff.submodule", "diff"});
  auto d = diff(repo);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "{\"diff\":" + json_quote(listed) + R"(,"files":["sub"],"no_repo":false})");
  auto s = status(repo);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, R"({"branch":"main","staged":[{"path":"sub","status":"M"}],"unstaged":[],"untracked":[],"clean":false,"no_repo":false})");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
