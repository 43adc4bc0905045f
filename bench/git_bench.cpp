// The git routes and their runner at the sizes that matter, on real repositories under a temporary
// HOME (GIT_CONFIG_NOSYSTEM=1), served by the in-process backend.
//
//   BM_ParsePorcelain          git::parse_porcelain_v2 on 100,000 status lines (target < 100 ms)
//   BM_GitAlone/status         git's own run time: rev-parse --is-inside-work-tree and status
//                              --porcelain=v2 --branch on a repository of 1,000 files, run by one
//                              shell, each output read through a pipe by cat and thrown away
//   BM_GitDirect/status        the same commands through the runner one after the other (each
//                              captured)
//   BM_HttpStatus              GET /git/status of that repository (target: at most 20 ms more than
//                              BM_GitAlone/status)
//   BM_GitAlone/diff, BM_GitDirect/diff
//                              rev-parse + diff --cached + diff --cached --name-only on a repository
//                              with a 50 MB staged file, likewise
//   BM_HttpDiff50MB            GET /git/diff of it, the reply read and thrown away by the client
//                              (target: under 1 s more than BM_GitAlone/diff); reports "reply_mb"
//   BM_DiffPeakMemory          the route's handler (git commands and JSON reply) without the server:
//                              "peak_mb" is the rise of the process's peak resident size over the run,
//                              "ratio" that over the staged file's size (target: at most 3)
//   BM_Capture50MB             the runner's own cost of keeping 50 MB of standard output (arg 1)
//                              against the same output read by cat and thrown away (arg 0)
//   BM_StderrMiB               a child writing 1 MiB to standard error and 1 MiB to standard output
//                              through the runner (no deadlock past the 64 KiB pipe buffer)
//
// Run with SPDLOG_LEVEL=off to leave the per-request log lines out.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "http/headers.hpp"
#include "http/json_body.hpp"
#include "platform/process.hpp"
#include "process_memory.hpp"
#include "routes/git.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/async_run.hpp"
#include "support/backend.hpp"
#include "support/history_client.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Http1Connection;

constexpr int kFiles = 1000;
constexpr std::size_t kDiffBytes = 50u << 20;

platform::process::Outcome git(const fs::path& dir, std::vector<std::string> args) {
  platform::process::Command command{"git", std::move(args), dir.string(), std::chrono::seconds(120)};
  command.capture_limit = std::nullopt;
  auto outcome = platform::process::run_child(command);
  if (!outcome.succeeded()) {
    std::fprintf(stderr, "git failed in %s: %s\n", dir.c_str(), outcome.err.c_str());
    std::abort();
  }
  return outcome;
}

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

fs::path make_repo(const fs::path& repo) {
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "Bench"});
  git(repo, {"config", "user.email", "bench@example.invalid"});
  return repo;
}

// Peak resident size (VmHWM) in bytes.
std::size_t peak_rss() { return bench_support::read_rss().peak; }

struct World {
  test_support::ScopedEnv env;
  test_support::TestBackend backend{test_support::never_rate_limited()};
  test_support::TempDir dir;
  fs::path ws, small, big;
  std::string workspace;

  World() {
    env.set("HOME", dir.path().string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    ws = fs::canonical(dir.path()) / "ws";
    // 1,000 files in 20 folders, committed; then 50 changed, 20 staged, 30 untracked.
    small = make_repo(ws / "small");
    for (int i = 0; i < kFiles; ++i) {
      write(small / ("d" + std::to_string(i % 20)) / ("file " + std::to_string(i) + ".txt"),
            "line\n" + std::to_string(i) + "\n");
    }
    git(small, {"add", "-A"});
    git(small, {"commit", "-q", "-m", "files"});
    for (int i = 0; i < 50; ++i) write(small / ("d" + std::to_string(i % 20)) / ("file " + std::to_string(i) + ".txt"), "x\n");
    git(small, {"add", "d0", "d1"});
    for (int i = 0; i < 30; ++i) write(small / "new" / ("u" + std::to_string(i)), "u\n");
    // Files older than the index, and the index refreshed once: every status then reads the same
    // (no file looks "racily clean" and has to be read again).
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : fs::recursive_directory_iterator(small)) {
      if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos) {
        fs::last_write_time(entry.path(), past);
      }
    }
    git(small, {"status", "--porcelain=v2"});

    // A 50 MB text file staged in a repository of its own.
    big = make_repo(ws / "big");
    std::string content;
    content.reserve(kDiffBytes + 100);
    for (int i = 0; content.size() < kDiffBytes; ++i) content += "line " + std::to_string(i) + " of a large staged file\n";
    write(big / "large.txt", content);
    git(big, {"add", "large.txt"});

    test_support::HistoryClient api(backend.port(), backend.token());
    workspace = api.register_workspace({ws.string()});
    if (workspace.empty()) std::abort();
  }

  test_support::HeaderList headers() const {
    return {backend.token_header(), {"x-corvanti-workspace", workspace}};
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

std::string porcelain_lines(int n) {
  std::string out = "# branch.oid 0123456789abcdef0123456789abcdef01234567\n# branch.head main\n";
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out += "1 .M N... 100644 100644 100644 0123456789abcdef0123 0123456789abcdef0123 src/dir/file " + std::to_string(i) + ".cpp\n"; break;
      case 1: out += "1 MM N... 100644 100644 100644 0123456789abcdef0123 0123456789abcdef0123 lib/module" + std::to_string(i) + ".hpp\n"; break;
      case 2: out += "2 R. N... 100644 100644 100644 0123456789abcdef0123 0123456789abcdef0123 R100 new/" + std::to_string(i) + "\told/" + std::to_string(i) + "\n"; break;
      default: out += "? untracked/output " + std::to_string(i) + ".log\n"; break;
    }
  }
  return out;
}

void BM_ParsePorcelain(benchmark::State& state) {
  const std::string text = porcelain_lines(100000);
  for (auto _ : state) {
    auto summary = git::parse_porcelain_v2(text);
    benchmark::DoNotOptimize(summary);
  }
  state.counters["lines"] = 100000;
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParsePorcelain)->Unit(benchmark::kMillisecond);

// git's own time for what a route runs: one shell runs the commands, their output read through a
// pipe (as any caller reads it) and thrown away.
void BM_GitAlone(benchmark::State& state) {
  World& w = world();
  const bool diff = state.range(0) == 1;
  const std::string script =
      diff ? "git rev-parse --is-inside-work-tree | cat >/dev/null && git -c core.fsmonitor=false diff --cached | cat >/dev/null && "
             "git -c core.fsmonitor=false diff --cached --name-only | cat >/dev/null"
           : "git rev-parse --is-inside-work-tree | cat >/dev/null && "
             "git -c core.fsmonitor=false status --porcelain=v2 --branch | cat >/dev/null";
  for (auto _ : state) {
    platform::process::Command command{"sh", {"-c", script}, (diff ? w.big : w.small).string(), std::chrono::seconds(120)};
    if (!platform::process::run_child(command).succeeded()) std::abort();
  }
  state.SetLabel(diff ? "diff" : "status");
}
BENCHMARK(BM_GitAlone)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAlone)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same commands through the runner, each captured.
void BM_GitDirect(benchmark::State& state) {
  World& w = world();
  const bool diff = state.range(0) == 1;
  const fs::path repo = diff ? w.big : w.small;
  for (auto _ : state) {
    git(repo, {"rev-parse", "--is-inside-work-tree"});
    if (diff) {
      benchmark::DoNotOptimize(git(repo, {"-c", "core.fsmonitor=false", "diff", "--cached"}));
      benchmark::DoNotOptimize(git(repo, {"-c", "core.fsmonitor=false", "diff", "--cached", "--name-only"}));
    } else {
      benchmark::DoNotOptimize(git(repo, {"-c", "core.fsmonitor=false", "status", "--porcelain=v2", "--branch"}));
    }
  }
  state.SetLabel(diff ? "diff" : "status");
}
BENCHMARK(BM_GitDirect)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitDirect)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_HttpStatus(benchmark::State& state) {
  World& w = world();
  const std::string target = "/git/status?path=" + test_support::query_escape(w.small.string());
  Http1Connection c(w.backend.port());
  for (auto _ : state) {
    auto r = c.request("GET", target, w.headers());
    if (!r || r->status != 200) {
      state.SkipWithError("status failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_HttpStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends one GET and reads the reply, keeping only its size: the client's own copies stay out of the
// measurement. Returns the body's size, or 0 on a failure.
std::size_t get_discarding(std::uint16_t port, const std::string& target, const test_support::HeaderList& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  std::string head;
  std::size_t body = 0;
  static char buf[1 << 20];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (head.size() < 4 || head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body += head.size() - end - 4;
    } else {
      body += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return head.starts_with("HTTP/1.1 200") ? body : 0;
}

void BM_HttpDiff50MB(benchmark::State& state) {
  World& w = world();
  const std::string target = "/git/diff?path=" + test_support::query_escape(w.big.string());
  std::size_t reply = 0;
  for (auto _ : state) {
    reply = get_discarding(w.backend.port(), target, w.headers());
    if (reply == 0) {
      state.SkipWithError("diff failed");
      break;
    }
  }
  state.counters["reply_mb"] = static_cast<double>(reply) / (1 << 20);
}
BENCHMARK(BM_HttpDiff50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The route's own handler (query decoding, the git commands, the JSON reply) without the server.
void BM_DiffPeakMemory(benchmark::State& state) {
  World& w = world();
  const http::Router group = routes::git::router(w.backend.services().stores.workspaces());
  const auto found = group.find("GET", "/git/diff");
  if (found.match != http::Router::Match::Found) std::abort();
  double peak_mb = 0;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.path = "/git/diff";
    req.query = "path=" + test_support::query_escape(w.big.string());
    req.headers.add("x-corvanti-workspace", w.workspace);
    bench_support::reset_peak_rss();
    const std::size_t before = peak_rss();
    {
      http::Response response = test_support::run_async(found.route->handler(req));
      if (response.status != 200) {
        state.SkipWithError("diff failed");
        break;
      }
      reply_bytes = response.body.size();
    }
    peak_mb = static_cast<double>(peak_rss() - before) / (1 << 20);
  }
  const double diff_mb = static_cast<double>(fs::file_size(w.big / "large.txt")) / (1 << 20);
  state.counters["diff_mb"] = diff_mb;
  state.counters["reply_mb"] = static_cast<double>(reply_bytes) / (1 << 20);
  state.counters["peak_mb"] = peak_mb;
  state.counters["ratio"] = peak_mb / diff_mb;
}
BENCHMARK(BM_DiffPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What capturing costs: a 50 MB file written to standard output and read whole by the runner,
// against the same file read by cat and thrown away (arg 0).
void BM_Capture50MB(benchmark::State& state) {
  World& w = world();
  const bool captured = state.range(0) == 1;
  const std::string script = captured ? "cat large.txt" : "cat large.txt | cat >/dev/null";
  for (auto _ : state) {
    platform::process::Command command{"sh", {"-c", script}, w.big.string(), std::chrono::seconds(120)};
    command.capture_limit = std::nullopt;
    auto outcome = platform::process::run_child(command);
    if (!outcome.succeeded() || (captured && outcome.out.size() < kDiffBytes)) {
      state.SkipWithError("capture failed");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetLabel(captured ? "captured" : "piped away");
}
BENCHMARK(BM_Capture50MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_StderrMiB(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    git::PreparedCommand command;
    command.program = "sh";
    command.args = {"-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"};
    command.working_dir = w.ws.string();
    auto r = test_support::run_async(git::run_git(std::move(command)));
    if (!r || r->err.size() != (1u << 20) || r->out.size() != (1u << 20)) {
      state.SkipWithError("output lost");
      break;
    }
  }
}
BENCHMARK(BM_StderrMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
