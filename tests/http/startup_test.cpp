// The backend process: start-up with its environment, the listening line, the fatal token line, bind
// failures and the logging filter's standard-error lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "platform/system_info.hpp"

#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using test_support::Subprocess;

bool port_accepts(std::uint16_t port) {
  try {
    test_support::Http1Connection c(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class StartupTest : public ::testing::Test {
 protected:
  // The environment of a backend that would start: a token, a free port, a private HOME, no colours,
  // no GPU tools on PATH, an engine endpoint where nothing listens.
  Subprocess::Options options(std::uint16_t port) const {
    Subprocess::Options o;
    o.env = {{"CORVANTI_BACKEND_TOKEN", "start-token"},
             {"corvanti_port", std::to_string(port)},
             {"HOME", home.path().string()},
             {"NO_COLOR", "1"},
             {"SPDLOG_LEVEL", std::nullopt},
             {"PATH", tools.path().string()},
             {"OLLAMA_URL", "http://127.0.0.1:" + std::to_string(test_support::closed_port())},
             {"OLLAMA_MODELS", std::nullopt}};
    return o;
  }
  std::string listening(std::uint16_t port) const {
    return "Corvanti backend listening on http://127.0.0.1:" + std::to_string(port);
  }

  test_support::TempDir home;
  test_support::TempDir tools;  // the backend's PATH
};

TEST_F(StartupTest, MissingOrBlankTokenEndsTheProcessBeforeBinding) {
  const std::optional<std::string> values[] = {std::nullopt, "", "   ", "\t\n", "\xe3\x80\x80", "tok\xff"};
  for (const auto& value : values) {
    const std::uint16_t port = test_support::free_port();
    auto o = options(port);
    o.env["CORVANTI_BACKEND_TOKEN"] = value;
    Subprocess p(std::move(o));
    EXPECT_EQ(p.wait_exit(), std::optional<int>(1));
    EXPECT_EQ(p.stderr_text(), "[local_auth] ERROR: CORVANTI_BACKEND_TOKEN must be set in release builds\n");
    EXPECT_EQ(p.stdout_text().find("listening"), std::string::npos);
    EXPECT_FALSE(port_accepts(port));
  }
}

TEST_F(StartupTest, ListensAndServesWithTheLogLineFormat) {
  const std::uint16_t port = test_support::free_port();
  Subprocess p(options(port));
  auto limiter = p.wait_for_stdout("[startup] Concurrency limiter");
  ASSERT_TRUE(limiter);
  EXPECT_TRUE(limiter->ends_with(
      " INFO extension_backend: [startup] Concurrency limiter initialized: max_concurrent=2 (inference_remote=false "
      "VRAM=NoneMB)"))
      << *limiter;
  auto line = p.wait_for_stdout("listening on");
  ASSERT_TRUE(line);
  // The limiter line comes first.
  EXPECT_LT(p.stdout_text().find("[startup]"), p.stdout_text().find("listening on"));
  // Time, level, target, message.
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO extension_backend: )" +
                                                 listening(port))))
      << *line;
  // The line is written before the bind: wait for the listener.
  ASSERT_TRUE(test_support::eventually([&] { return port_accepts(port); }));
  auto r = test_support::http1_request(port, "GET", "/x", {{"x-corvanti-token", "start-token"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto h2 = test_support::Http2Connection(port).request("GET", "/x");
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->status, 401);
  p.kill();
  EXPECT_EQ(p.wait_exit(), std::optional<int>(128 + 9));
  EXPECT_EQ(p.stderr_text(), "");
}

// The texts, each found after the one before it in `out`; the first one missing is returned.
std::optional<std::string> first_missing_in_order(const std::string& out, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    const std::size_t found = out.find(t, at);
    if (found == std::string::npos) return t;
    at = found + t.size();
  }
  return std::nullopt;
}

TEST_F(StartupTest, HardwareDetectionLogsInOrderAndSizesTheLimiterFromTheProfile) {
  // A GPU tool on PATH: the real runner starts it.
  {
    const auto path = tools.path() / "nvidia-smi";
    std::ofstream f(path);
    f << "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  --query-gpu=name,memory.total) echo 'NVIDIA GeForce RTX 3060, 12288' ;;\n"
         "  --query-gpu=driver_version) echo '551.86' ;;\n"
         "  *) exit 1 ;;\n"
         "esac\n";
    f.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  test_support::EngineStandin engine;
  test_support::StandinModel coder;
  coder.name = "qwen2.5-coder:7b";
  coder.size = 4683075271;
  coder.parameter_size = "7.6B";
  coder.capabilities = {"completion", "tools"};
  coder.context_length = 32768;
  engine.set_models({coder});

  const std::uint16_t port = test_support::free_port();
  auto o = options(port);
  o.env["OLLAMA_URL"] = engine.base_url();
  Subprocess p(std::move(o));
  ASSERT_TRUE(p.wait_for_stdout("listening on"));

  const std::uint64_t ram_mb = platform::system_info::total_ram_bytes().value_or(0) >> 20;
  const auto clock = platform::system_info::cpu_max_clock_mhz();
  const std::string clock_text = clock ? "Some(" + std::to_string(*clock) + ")" : "None";
  const std::string cores = std::to_string(platform::system_info::logical_processors());
  const std::string out = p.stdout_text();
  const std::vector<std::string> lines = {
      " INFO extension_backend: [startup] Running hardware detection...",
      " INFO extension_backend::hardware: [hardware] cache miss; detecting hardware",
      " INFO extension_backend::hardware: [hardware] RAM: " + std::to_string(ram_mb) + " MB",
      " INFO extension_backend::hardware: [hardware] GPU (nvidia-smi): NVIDIA GeForce RTX 3060 - 12288 MB VRAM - "
      "Some(\"CUDA 551.86 (driver 551.86)\")",
      " INFO extension_backend::hardware: [hardware] Recommended model: qwen2.5-coder:7b - 12288 MB VRAM - "
      "qwen2.5-coder:7b (7.6B) fits in 12288 | score: 37.6",
      " INFO extension_backend::hardware: [hardware] CPU: " + cores + " cores, " + clock_text + " MHz, x86_64",
      " INFO extension_backend::hardware: [hardware] Disk space detection failed",
      " INFO extension_backend: [startup] Hardware: RAM=" + std::to_string(ram_mb) +
          "MB, GPU=Some(\"NVIDIA GeForce RTX 3060\"), VRAM=Some(12288)MB",
      " INFO extension_backend: [startup] Concurrency limiter initialized: max_concurrent=3 (inference_remote=false "
      "VRAM=Some(12288)MB)",
      " INFO hardware_profiler: [hardware_profiler] [PROFILER_START] cpu monitor online stage=PROFILER_START "
      "poll_secs=3 busy_threshold_pct=80.0 consecutive_busy_needed=2 idle_threshold_pct=50.0",
      " INFO extension_backend: Corvanti backend listening on http://127.0.0.1:" + std::to_string(port),
  };
  EXPECT_EQ(first_missing_in_order(out, lines), std::nullopt) << out;
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 1u);
}

TEST_F(StartupTest, ARemoteEngineGivesTheRemoteProfileAndOneLimiterSlot) {
  test_support::EngineStandin engine;
  engine.on("/api/ps", test_support::Reply::json(200, R"({"models":[{"name":"m","size_vram":3221225472}]})"));
  const std::uint16_t port = test_support::free_port();
  auto o = options(port);
  o.env["OLLAMA_URL"] = "http://[::ffff:127.0.0.1]:" + std::to_string(engine.port());
  Subprocess p(std::move(o));
  ASSERT_TRUE(p.wait_for_stdout("listening on"));
  const std::string out = p.stdout_text();
  const std::vector<std::string> lines = {
      "[startup] Running hardware detection...",
      "[hardware] Ollama is remote - building remote inference profile",
      "[startup] Hardware: RAM=0MB, GPU=Some(\"Remote GPU ([::ffff:7f00:1]) \u00b7 ~3072 MB in use\"), VRAM=NoneMB",
      "[startup] Concurrency limiter initialized: max_concurrent=1 (inference_remote=true VRAM=NoneMB)",
      "listening on",
  };
  EXPECT_EQ(first_missing_in_order(out, lines), std::nullopt) << out;
  EXPECT_EQ(out.find("[hardware] cache miss"), std::string::npos);
}

TEST_F(StartupTest, ColoursUnlessNoColorIsNonEmpty) {
  for (const std::optional<std::string>& no_color : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::uint16_t port = test_support::free_port();
    auto o = options(port);
    o.env["NO_COLOR"] = no_color;
    Subprocess p(std::move(o));
    auto line = p.wait_for_stdout("listening on");
    ASSERT_TRUE(line);
    // Output is a pipe here: colours are written anyway.
    EXPECT_NE(line->find("\x1b[32m INFO\x1b[0m"), std::string::npos) << *line;
  }
}

TEST_F(StartupTest, PortZeroLetsTheSystemChooseAndTheLineShowsZero) {
  Subprocess p(options(0));
  auto line = p.wait_for_stdout("listening on");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(listening(0))) << *line;
}

TEST_F(StartupTest, PortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  Subprocess p(options(port));
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), std::optional<int>(1));
  // The listening line comes before the bind, so it is written too.
  EXPECT_NE(p.stdout_text().find(listening(port)), std::string::npos);
  EXPECT_TRUE(p.stderr_text().starts_with("Error: ")) << p.stderr_text();
  EXPECT_NE(p.stderr_text().find("Address already in use"), std::string::npos) << p.stderr_text();
  ::close(fd);
}

TEST_F(StartupTest, LoggingFilter) {
  struct Case {
    std::string value;
    std::string stderr_text;
    bool line_written;
  } cases[] = {
      {"info", "", true},
      {"warn", "", false},
      {"extension_backend", "", true},
      {"extension_backend::rate_limit=trace", "", false},
      {"x==", "Ignoring `SPDLOG_LEVEL=\"x==\"`: invalid filter directive\n", false},
      {"info,[span]", "Ignoring `SPDLOG_LEVEL=\"info,[span]\"`: invalid filter directive\n", false},
      {"in\xff", "Ignoring `SPDLOG_LEVEL`: environment variable was not valid unicode: \"in\\xFF\"\n", true},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = test_support::free_port();
    auto o = options(port);
    o.env["SPDLOG_LEVEL"] = c.value;
    Subprocess p(std::move(o));
    // Whatever the filter, the server comes up.
    ASSERT_TRUE(test_support::eventually([&] { return port_accepts(port); })) << c.value;
    p.kill();
    p.wait_exit();
    EXPECT_EQ(p.stderr_text(), c.stderr_text) << c.value;
    EXPECT_EQ(p.stdout_text().find("listening on") != std::string::npos, c.line_written) << c.value;
  }
}

TEST_F(StartupTest, AClosedStandardOutputDoesNotEndTheProcess) {
  const std::uint16_t port = test_support::free_port();
  auto o = options(port);
  // Standard output is a pipe whose reader is gone before the backend starts: every log line fails
  // with EPIPE (and would raise SIGPIPE).
  o.program = "/usr/bin/perl";
  o.args = {"-e", "pipe(my $r, my $w) or die; close($r); open(STDOUT, '>&', $w) or die; exec(@ARGV) or die",
            CORVANTI_BACKEND_EXE};
  Subprocess p(std::move(o));
  ASSERT_TRUE(test_support::eventually([&] { return port_accepts(port); }));
  // Refusals by the rate limiter are logged: write more lines to the closed output.
  test_support::Http1Connection c(port);
  for (int i = 0; i < 125; ++i) ASSERT_TRUE(c.request("POST", "/chat", {{"x-corvanti-token", "start-token"}})) << i;
  auto r = c.request("GET", "/health");  // the other plane: not refused
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ok"})");
  EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(0)).has_value());
  p.kill();
  EXPECT_EQ(p.wait_exit(), std::optional<int>(128 + 9));
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_F(StartupTest, AcceptErrorsAreLoggedAndServingGoesOn) {
  const std::uint16_t port = test_support::free_port();
  Subprocess p(options(port));
  ASSERT_TRUE(test_support::eventually([&] { return port_accepts(port); }));
  // Without a descriptor left, the sanitizer's check of an object's dynamic type cannot test whether it
  // may read the object (it needs a pipe for that) and fails the check when it meets that type for the
  // first time: the paths that run meanwhile run once before, with descriptors to spare.
  {
    auto r = test_support::http1_request(port, "GET", "/x", {{"x-corvanti-token", "start-token"}});
    ASSERT_TRUE(r && r->status == 404);
  }
  // No descriptor left at all: the limit is the lowest free descriptor number, so accepting fails with
  // "too many open files". (With a few left but fewer than the reserve, connections are accepted and
  // closed at once.) Set again until an accept has failed, should a descriptor below it have been freed.
  rlimit before{};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const auto pid_fds = "/proc/" + std::to_string(p.pid()) + "/fd";
  const auto lowest_free = [&] {
    std::set<rlim_t> open;
    for (const auto& entry : std::filesystem::directory_iterator(pid_fds)) {
      open.insert(std::stoul(entry.path().filename().string()));
    }
    rlim_t n = 0;
    while (open.contains(n)) ++n;
    return n;
  };
  // Fewer left than the reserve: a new connection is closed at once.
  const rlimit few_left{lowest_free() + 64, before.rlim_max};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &few_left, nullptr), 0);
  {
    test_support::Http1Connection refused(port);
    EXPECT_TRUE(refused.wait_closed());
  }
  EXPECT_TRUE(p.wait_for_stdout("file descriptors nearly exhausted"));
  std::vector<std::unique_ptr<test_support::Http1Connection>> flood;
  EXPECT_TRUE(test_support::eventually([&] {
    const rlimit none_left{lowest_free(), before.rlim_max};
    if (::prlimit(p.pid(), RLIMIT_NOFILE, &none_left, nullptr) != 0) return false;
    flood.push_back(std::make_unique<test_support::Http1Connection>(port));
    return p.wait_for_stdout("accept error: Too many open files", std::chrono::milliseconds(200)).has_value();
  }));
  flood.clear();
  // Once descriptors are free again, the server serves.
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  bool served = test_support::eventually([&] {
    try {
      auto r = test_support::http1_request(port, "GET", "/x", {{"x-corvanti-token", "start-token"}});
      return r && r->status == 404;
    } catch (const std::exception&) {
      return false;
    }
  });
  EXPECT_TRUE(served);
  const auto out = p.stdout_text();
  EXPECT_NE(out.find(" ERROR extension_backend::http: accept error: Too many open files"), std::string::npos) << out;
}

}  // namespace
