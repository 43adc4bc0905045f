// The health and hardware routes end to end on the real server with the engine stand-in and recorded
// tool outputs: the token rule, each of the eight routes for an engine that answers, refuses, answers
// 404 on every path or stays silent; the exact bodies and content types.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "hardware/hardware.hpp"
#include "hardware/hardware_profiler.hpp"
#include "ollama/client.hpp"
#include "routes/health.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/recorded_tools.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using ollama::client::EndpointSource;
using test_support::HttpResponse;
using test_support::Reply;
using test_support::StandinModel;
namespace tools = test_support::tools;

// The eight routes under test; only /health answers without the token.
constexpr const char* kRoutes[] = {"/health",  "/health/details", "/ollama-health-details", "/system-health",
                                   "/hardware", "/vram-status",   "/models",                "/local-models"};

StandinModel standin(std::string name, std::vector<std::string> capabilities, std::string family = "llama") {
  StandinModel m;
  m.name = std::move(name);
  m.capabilities = std::move(capabilities);
  m.family = std::move(family);
  // 2019393189 bytes, reported unchanged as size_bytes.
  m.size = 2019393189;
  m.parameter_size = "3.2B";
  m.quantization = "Q4_K_M";
  m.context_length = 131072;
  return m;
}

class HealthRoutes : public ::testing::Test {
 protected:
  HealthRoutes() {
    // corvanti_fallback_ram_mb is cleared as well, so the RAM figure comes only from the recorded
    // tool output.
    for (const char* v : {"OLLAMA_URL", "OLLAMA_MODELS", "CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "corvanti_fallback_ram_mb"}) {
      env.unset(v);
    }
    use_endpoint(engine.base_url());
    // What the backend's start-up detected is forgotten: the tests' first reader detects.
    test_support::forget_hardware(backend);
    // 17179869184 bytes / 1048576 = 16384 MB, the total_ram_mb and the RAM figure in the
    // recommendation texts.
    tools.output(tools::kPowershellRam, "17179869184\r\n");
    // One chat model with tools and one embedding-only model; the bodies below show only the first
    // counts as chat-capable.
    engine.set_models({standin("llama3.2:3b", {"completion", "tools"}),
                       standin("nomic-embed-text:latest", {"embedding"}, "nomic-bert")});
  }
  ~HealthRoutes() override {
    backend.stop();
  }
  void use_endpoint(const std::string& url) { backend.endpoints().set_ollama_url(url, EndpointSource::configured()); }
  // With token false no token header is sent, which is how the 401 replies are checked.
  HttpResponse get(const std::string& path, bool token = true) {
    test_support::HeaderList headers;
    if (token) headers.push_back(backend.token_header());
    auto r = test_support::http1_request(backend.port(), "GET", path, headers);
    if (!r) throw std::runtime_error("no reply to " + path);
    return *r;
  }
  std::string port() const { return std::to_string(engine.port()); }

  test_support::ScopedEnv env;
  test_support::EngineStandin engine;
  test_support::RecordedTools tools;
  // Declared after tools, which supplies its probe sources; members are built in declaration
  // order.
  test_support::TestBackend backend{test_support::with_probes(tools.sources())};
};

TEST_F(HealthRoutes, OnlyHealthPassesWithoutTheToken) {
  for (const char* path : kRoutes) {
    const HttpResponse r = get(path, false);
    if (std::string_view(path) == "/health") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, R"({"status":"ok"})");
    } else {
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.body, "missing or invalid X-Corvanti-Token") << path;
    }
    // Every route is GET only.
    auto post = test_support::http1_request(backend.port(), "POST", path, {backend.token_header()});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405) << path;
  }
  // Neither the 401 nor the 405 replies ever reached the engine.
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(HealthRoutes, AnEngineThatAnswers) {
  const HttpResponse details = get("/health/details");
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.header("content-type"), "application/json");
  EXPECT_EQ(details.body, R"({"status":"ok","version":"0.1.12","ollama_online":true,"ollama_host":"127.0.0.1",)"
                          R"("ollama_port":")" + port() + R"("})");

  const HttpResponse status = get("/ollama-health-details");
  // checked_at_ms is a clock reading, so only a positive integer without a leading zero is
  // required.
  EXPECT_TRUE(std::regex_match(status.body,
                               std::regex(R"(\{"online":true,"kind":"ok","code":"ok","message":"\[HARDWARE\] Ollama )"
                                          R"(online\.","url_host":"127\.0\.0\.1","url_port":")" +
                                          port() + R"(","raw_error":null,"checked_at_ms":[1-9][0-9]*\})")))
      << status.body;
  // Each of the two detail routes asks /api/version once.
  EXPECT_EQ(engine.requests_to("/api/version").size(), 2u);

  EXPECT_EQ(get("/system-health").body, R"({"status":"ok","system_busy":false,"state":"NORMAL","cpu_usage":0.0})");

  const HttpResponse hw = get("/hardware");
  EXPECT_EQ(hw.header("content-type"), "application/json");
  // The core count is the test machine's own, so it is read from the same platform call rather
  // than fixed.
  const std::string cores = std::to_string(platform::system_info::logical_processors());
  EXPECT_EQ(hw.body, R"({"total_ram_mb":16384,"gpu_name":null,"gpu_vram_mb":null,"recommended_model":"llama3.2:3b",)"
                     R"("recommended_model_reason":"16384 MB RAM - llama3.2:3b (3.2B) fits in 8192 | score: 13.2",)"
                     R"("cpu_cores":)" + cores + R"(,"cpu_clock_mhz":null,"cpu_arch":"x86_64","gpu_backend":null,)"
                     R"("gpu_driver_version":null,"disk_free_mb":null,"disk_total_mb":null,"inference_remote":false,)"
                     R"("probe_source":"local_backend"})");

  // No GPU: nothing asked of the engine.
  EXPECT_EQ(get("/vram-status").body,
            R"({"has_gpu":false,"gpu_name":null,"vram_total_mb":0,"vram_used_mb":null,"vram_free_mb":null,)"
            R"("source":"unavailable"})");
  EXPECT_TRUE(engine.requests_to("/api/ps").empty());

  const std::string llama =
      R"({"name":"llama3.2:3b","size_bytes":2019393189,"digest":"0123456789abcdef0123456789abcdef0123456789abcdef)"
      R"(0123456789abcdef","parameter_size":"3.2B","quantization":"Q4_K_M","family":"llama","supports_tools":true,)"
      R"("supports_vision":false,"supports_chat":true,"supports_thinking":false,"context_window":131072})";
  const std::string nomic =
      R"({"name":"nomic-embed-text:latest","size_bytes":2019393189,"digest":"0123456789abcdef0123456789abcdef01234)"
      R"(56789abcdef0123456789abcdef","parameter_size":"3.2B","quantization":"Q4_K_M","family":"nomic-bert",)"
      R"("supports_tools":false,"supports_vision":false,"supports_chat":false,"supports_thinking":false,)"
      R"("context_window":131072})";
  // /models lists only the chat-capable model; the embedding model, with supports_chat false,
  // appears only in /local-models.
  const HttpResponse models = get("/models");
  EXPECT_EQ(models.header("content-type"), "application/json");
  EXPECT_EQ(models.body, R"({"models":[)" + llama + "]}");
  EXPECT_EQ(get("/local-models").body, R"({"models":[)" + llama + "," + nomic + "]}");
}

TEST_F(HealthRoutes, VramStatusOnALocalEngine) {
  // 8589934592 bytes is 8192 MB and 2147483648 is 2048, so free is 8192 - 2048 = 6144; used above
  // total (7000 over 6138, 16384 over 8192) gives free 0; a total of 0 leaves free null.
  struct Case {
    const char* label;
    std::vector<std::pair<tools::Invocation, std::string>> outputs;
    std::optional<std::string> ps;  // the /api/ps reply body, none: 500
    std::string body;
  } cases[] = {
      {"nvidia-smi gives the used figure: the engine is not asked",
       {{tools::kNvidiaStatus, "NVIDIA RTX A2000, 6138, 7000\n"}},
       R"({"models":[]})",
       R"({"has_gpu":true,"gpu_name":"NVIDIA RTX A2000","vram_total_mb":6138,"vram_used_mb":7000,"vram_free_mb":0,)"
       R"("source":"nvidia-smi"})"},
      {"WMI, 2 GiB loaded",
       {{tools::kRegistry, "AMD Radeon RX 6600,8589934592\n"}},
       R"({"models":[{"size_vram":2147483648}]})",
       R"({"has_gpu":true,"gpu_name":"AMD Radeon RX 6600","vram_total_mb":8192,"vram_used_mb":2048,)"
       R"("vram_free_mb":6144,"source":"wmi"})"},
      {"more loaded than the total",
       {{tools::kRegistry, "AMD Radeon RX 6600,8589934592\n"}},
       R"({"models":[{"size_vram":17179869184}]})",
       R"({"has_gpu":true,"gpu_name":"AMD Radeon RX 6600","vram_total_mb":8192,"vram_used_mb":16384,)"
       R"("vram_free_mb":0,"source":"wmi"})"},
      {"a total of 0: used, no free figure",
       {{tools::kCimNames, "Microsoft Basic Display Adapter\r\n"}},
       R"({"models":[]})",
       R"({"has_gpu":true,"gpu_name":"Microsoft Basic Display Adapter","vram_total_mb":0,"vram_used_mb":0,)"
       R"("vram_free_mb":null,"source":"wmi"})"},
      {"/api/ps fails: both figures stay absent",
       {{tools::kRocmCard, "Card series: Radeon VII\nVRAM Total Memory (B): 17179869184\n"}},
       std::nullopt,
       R"({"has_gpu":true,"gpu_name":"Radeon VII","vram_total_mb":16384,"vram_used_mb":null,"vram_free_mb":null,)"
       R"("source":"rocm-smi"})"},
  };
  for (const auto& c : cases) {
    tools.clear();  // this case's outputs only
    for (const auto& [command, out] : c.outputs) tools.output(command, out);
    engine.on("/api/ps", c.ps ? Reply::json(200, *c.ps) : Reply::json(500, "{}"));
    // Counting before and after shows whether this case's request reached /api/ps.
    const std::size_t ps_before = engine.requests_to("/api/ps").size();
    // Stderr is captured and discarded around the request.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get("/vram-status").body, c.body) << c.label;
    testing::internal::GetCapturedStderr();
    const bool asked = engine.requests_to("/api/ps").size() > ps_before;
    // Only the case whose tool is nvidia-smi gets its used figure locally; every other case must
    // ask the engine.
    EXPECT_EQ(asked, c.outputs.front().first.program != "nvidia-smi") << c.label;
  }
}

TEST_F(HealthRoutes, AnEngineThatRefuses) {
  // closed_port gives a port nothing listens on, so the engine connection is refused.
  use_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  // The expected port goes through the route's own parsing: a port equal to the scheme's default
  // would show as 11434, as the host-port cases show, so it cannot be taken from the URL text.
  const auto [host, refused_port] = routes::health::host_port_or_default(backend.endpoints().current_ollama_url());
  EXPECT_EQ(get("/health/details").body, R"({"status":"ok","version":"0.1.12","ollama_online":false,)"
                                         R"("ollama_host":"127.0.0.1","ollama_port":")" + refused_port + R"("})");
  const HttpResponse status = get("/ollama-health-details");
  EXPECT_NE(status.body.find(R"("online":false,"kind":"connection_refused","code":"connection_refused")"),
            std::string::npos)
      << status.body;
  const HttpResponse models = get("/models");
  EXPECT_EQ(models.status, 200);
  // A failed listing still returns status 200, but as plain text carrying the error.
  EXPECT_EQ(models.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(models.body.starts_with("Failed to list models: error sending request for url")) << models.body;
  const HttpResponse local = get("/local-models");
  EXPECT_EQ(local.status, 200);
  EXPECT_TRUE(local.body.starts_with("Failed to list local models: ")) << local.body;
  const HttpResponse hw = get("/hardware");
  EXPECT_EQ(hw.status, 200);
  // With no models to choose from, the recommendation is empty and the reason names the 16384 MB
  // RAM.
  EXPECT_NE(hw.body.find(R"("recommended_model":"","recommended_model_reason":"No installed model is chat-capable )"
                         R"(and non-thinking for 16384 MB RAM)"),
            std::string::npos)
      << hw.body;
  // A tool output is added only now so /vram-status finds a GPU; its used figure stays null
  // because the engine is unreachable.
  tools.output(tools::kCimNames, "Adapter\r\n");
  EXPECT_EQ(get("/vram-status").body, R"({"has_gpu":true,"gpu_name":"Adapter","vram_total_mb":0,"vram_used_mb":null,)"
                                      R"("vram_free_mb":null,"source":"wmi"})");
}

TEST_F(HealthRoutes, AnEngineThatAnswers404Everywhere) {
  for (const char* path : {"/api/version", "/api/tags", "/api/ps", "/api/show"}) {
    // 404 on every engine path these routes use.
    engine.on(path, Reply::text(404, "404 page not found"));
  }
  EXPECT_NE(get("/health/details").body.find(R"("ollama_online":false)"), std::string::npos);
  const HttpResponse status = get("/ollama-health-details");
  EXPECT_NE(status.body.find(R"("online":false,"kind":"http_status","code":"http_status",)"
                             R"("message":"[HARDWARE] Ollama respondeu HTTP 404 na porta )" + port()),
            std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"("raw_error":"HTTP 404")"), std::string::npos);
  EXPECT_EQ(get("/models").body, "Failed to list models: Ollama returned HTTP 404 Not Found");
  EXPECT_EQ(get("/local-models").body, "Failed to list local models: Ollama returned HTTP 404 Not Found");
  tools.output(tools::kCimNames, "Adapter\r\n");
  EXPECT_NE(get("/vram-status").body.find(R"("vram_used_mb":null)"), std::string::npos);
}

TEST_F(HealthRoutes, AnEngineThatStaysSilent) {
  env.set("CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "1");
  env.set("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "1");
  env.set("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "1");
  Reply silent;
  silent.never_answer = true;
  silent.stall_for = 5s;
  for (const char* path : {"/api/version", "/api/tags", "/api/ps"}) engine.on(path, silent);
  EXPECT_NE(get("/health/details").body.find(R"("ollama_online":false)"), std::string::npos);
  EXPECT_NE(get("/ollama-health-details").body.find(R"("kind":"timed_out")"), std::string::npos);
  const HttpResponse models = get("/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_TRUE(models.body.starts_with("Failed to list models: ")) << models.body;
  const HttpResponse hw = get("/hardware");
  EXPECT_NE(hw.body.find("No installed model is chat-capable"), std::string::npos) << hw.body;
  tools.output(tools::kCimNames, "Adapter\r\n");
  EXPECT_NE(get("/vram-status").body.find(R"("vram_used_mb":null)"), std::string::npos);
}

TEST(HealthHostPort, FromTheEngineUrl) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://localhost:11434", "localhost", "11434"},
      {"http://10.0.0.5", "10.0.0.5", "11434"},
      {"http://h:80", "h", "11434"},
      {"https://h:443/", "h", "11434"},
      {"https://h:80/", "h", "80"},
      {"http://[::1]:8080", "[::1]", "8080"},
      {"http://LOCALHOST:1/", "localhost", "1"},
      {"nonsense", "127.0.0.1", "11434"},
      {"", "127.0.0.1", "11434"},
      {"file:///models", "127.0.0.1", "11434"},
      {"localhost:11434", "127.0.0.1", "11434"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::health::host_port_or_default(c.url), (std::pair<std::string, std::string>{c.host, c.port}))
        << c.url;
  }
}

}  // namespace
