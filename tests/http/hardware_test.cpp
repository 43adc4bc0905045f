// GET /hardware, /vram-status and /system-health end to end: the cached local profile (no second
// detection within 60 s, one detection for 50 concurrent callers), the remote profile on every call
// without the cache, a client that leaves mid-detection, and the CPU-load reading across the busy
// hysteresis on an injected sampler.


#include <gtest/gtest.h>


#include "app/services.hpp"
#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "hardware/hardware_profiler.hpp"
#include "ollama/client.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/fed_sampler.hpp"
#include "support/http_client.hpp"
#include "support/recorded_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using ollama::client::EndpointSource;
using test_support::HttpResponse;
using test_support::Reply;
namespace tools = test_support::tools;

class HardwareRoutes : public ::testing::Test {
 protected:
  HardwareRoutes() {
    // Clearing these leaves the engine address and timeouts to the fixture and the backend's
    // defaults, not the environment the tests happen to run in.
    for (const char* v : {"OLLAMA_URL", "OLLAMA_MODELS", "CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS"}) {
      env.unset(v);
    }
    use_endpoint(engine.base_url());
    // What the backend's start-up detected is forgotten: the tests' first reader detects.
    test_support::forget_hardware(backend);
    test_support::StandinModel m;
    m.name = "llama3.2:3b";
    // One installed model gives a detection something to recommend; the remote test expects it by
    // name.
    engine.set_models({m});
    // What the backend's start-up detected and logged is not part of the tests.
    tools.forget_commands();
    capture.clear();
  }
  ~HardwareRoutes() override {
    backend.stop();
  }
  // Marking the URL as configured replaces whatever address the backend started with, and every
  // later route call uses it.
  void use_endpoint(const std::string& url) { backend.endpoints().set_ollama_url(url, EndpointSource::configured()); }
  HttpResponse get(const std::string& path) { return get(backend, path); }
  // Static so the hysteresis test can send to a second backend with its own port and token; a
  // missing reply throws instead of yielding an empty response.
  static HttpResponse get(test_support::TestBackend& from, const std::string& path) {
    auto r = test_support::http1_request(from.port(), "GET", path, {from.token_header()});
    if (!r) throw std::runtime_error("no reply to " + path);
    return *r;
  }
  std::string remote_url() const { return "http://[::ffff:127.0.0.1]:" + std::to_string(engine.port()); }

  test_support::ScopedEnv env;
  test_support::EngineStandin engine;
  test_support::RecordedTools tools;
  logging::Capture capture;
  test_support::TestBackend backend{test_support::with_probes(tools.sources())};
};

TEST_F(HardwareRoutes, TwoCallsWithinAMinuteMakeOneDetection) {
  const HttpResponse first = get("/hardware");
  const HttpResponse second = get("/hardware");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 1u);
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 1u);
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs="), 1u);
}

TEST_F(HardwareRoutes, FiftyConcurrentCallersOnAnEmptyCacheCauseOneDetection) {
  // Only the first listing is held back 300 ms, so all fifty streams reach the server while the
  // single detection is still running.
  Reply slow = Reply::json(200, R"({"models":[]})");
  slow.head_delay = 300ms;
  engine.once("/api/tags", slow);
  test_support::Http2Connection h2(backend.port());
  std::vector<std::int32_t> streams;
  // All fifty requests share one HTTP/2 connection, so they arrive together rather than one after
  // another.
  for (int i = 0; i < 50; ++i) streams.push_back(h2.submit("GET", "/hardware", {backend.token_header()}));
  std::optional<std::string> body;
  for (auto s : streams) {
    auto r = h2.wait_response(s, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The first body becomes the reference that every other stream must match.
    if (!body) body = r->body;
    EXPECT_EQ(r->body, *body);
  }
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 1u);
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 1u);
  // Fifty callers less the one that detected: 49 hits.
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs="), 49u);
}

TEST_F(HardwareRoutes, ARemoteEngineGivesTheRemoteProfileOnEveryCallWithoutTheCache) {
  use_endpoint(remote_url());
  // 3221225472 bytes loaded is 3221225472 / 1048576 = 3072 MB, the "~3072 MB in use" in the
  // profile and the vram_used_mb below.
  engine.on("/api/ps", Reply::json(200, R"({"models":[{"size_vram":3221225472}]})"));
  for (int call = 1; call <= 2; ++call) {
    const HttpResponse r = get("/hardware");
    EXPECT_EQ(r.body,
              R"({"total_ram_mb":0,"gpu_name":"Remote GPU ([::ffff:7f00:1]) )" "\u00b7" R"( ~3072 MB in use","gpu_vram_mb":null,)"
              R"("recommended_model":"llama3.2:3b","recommended_model_reason":"Selected llama3.2:3b from 1 available )"
              R"(model(s) on remote Ollama. 1.2B | Size: 0.0 GB","cpu_cores":0,"cpu_clock_mhz":null,"cpu_arch":"remote",)"
              R"("gpu_backend":"remote","gpu_driver_version":null,"disk_free_mb":null,"disk_total_mb":null,)"
              R"("inference_remote":true,"probe_source":"remote_ollama"})");
    // The listing count rises by one per call, 1 then 2, so nothing is served from a cache.
    EXPECT_EQ(engine.requests_to("/api/tags").size(), static_cast<std::size_t>(call));
  }
  // A remote profile neither fills the cache nor runs any local tool.
  EXPECT_FALSE(backend.services().engine.hardware_cache->filled());
  EXPECT_TRUE(tools.commands().empty());

  // /vram-status for a remote engine: its loaded models only.
  EXPECT_EQ(get("/vram-status").body,
            R"j({"has_gpu":true,"gpu_name":"Remote GPU ([::ffff:7f00:1])","vram_total_mb":0,"vram_used_mb":3072,)j"
            R"("vram_free_mb":null,"source":"remote_ollama"})");
  // With no loaded models the name falls back to "Remote Ollama" and used becomes null; a 503 from
  // /api/ps gives the same name.
  engine.on("/api/ps", Reply::json(200, R"({"models":[]})"));
  EXPECT_EQ(get("/vram-status").body,
            R"j({"has_gpu":true,"gpu_name":"Remote Ollama ([::ffff:7f00:1])","vram_total_mb":0,"vram_used_mb":null,)j"
            R"("vram_free_mb":null,"source":"remote_ollama"})");
  engine.on("/api/ps", Reply::json(503, "busy"));
  EXPECT_NE(get("/vram-status").body.find(R"j("gpu_name":"Remote Ollama ([::ffff:7f00:1])")j"), std::string::npos);
  EXPECT_TRUE(tools.commands().empty());
}

TEST_F(HardwareRoutes, AClientThatLeavesMidDetectionReleasesTheLockAndLeavesTheCache) {
  Reply silent;
  // never_answer keeps the listing open, so the client can leave while the detection waits on it.
  silent.never_answer = true;
  engine.once("/api/tags", silent);
  {
    test_support::Http1Connection c(backend.port());
    ASSERT_TRUE(c.send_request("GET", "/hardware", {backend.token_header()}));
    ASSERT_TRUE(engine.wait_for_requests(1));
    c.close();
  }
  // The backend abandons its listing: the stand-in sees the engine client go.
  ASSERT_TRUE(engine.wait_for_abandoned("/api/tags", 1));
  EXPECT_FALSE(backend.services().engine.hardware_cache->filled());
  // This call would block if the abandoned detection still held the lock; instead it detects
  // again, so the log shows two misses.
  const HttpResponse r = get("/hardware");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(backend.services().engine.hardware_cache->filled());
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 2u);
}

TEST_F(HardwareRoutes, SystemHealthBeforeTheFirstSampleAndAcrossTheHysteresis) {
  const std::string normal0 = R"({"status":"ok","system_busy":false,"state":"NORMAL","cpu_usage":0.0})";
  // Before any CPU sample the usage reads 0.0 and the state is NORMAL.
  EXPECT_EQ(get("/system-health").body, normal0);

  // A backend whose readings only the test's monitor writes.
  test_support::TestBackend::Options options;
  // With the backend's own monitor off, only the fed sampler below sets the reading, so each
  // step's value is exact.
  options.cpu_monitor = false;
  test_support::TestBackend driven(std::move(options));
  EXPECT_EQ(get(driven, "/system-health").body, normal0);
  test_support::FedSampler fed;
  test_support::MonitorRun monitor(fed, driven.services().engine.cpu_load);
  // The monitor's first sampler call, before anything is fed, leaves the body at 0.0.
  ASSERT_TRUE(fed.wait_calls(1));
  EXPECT_EQ(get(driven, "/system-health").body, normal0);

  // 85 stays NORMAL, 91.25 turns SYSTEM_BUSY, 60 and 50 keep it busy, 12.125 returns to NORMAL and
  // 79 does not turn it busy again; entry lies above 85 and exit below 50; 12.125 is reported
  // rounded to 12.13.
  struct Step {
    float reading;
    const char* body;
  } steps[] = {
      {85.0f, R"({"status":"ok","system_busy":false,"state":"NORMAL","cpu_usage":85.0})"},
      {91.25f, R"({"status":"ok","system_busy":true,"state":"SYSTEM_BUSY","cpu_usage":91.25})"},
      {60.0f, R"({"status":"ok","system_busy":true,"state":"SYSTEM_BUSY","cpu_usage":60.0})"},
      {50.0f, R"({"status":"ok","system_busy":true,"state":"SYSTEM_BUSY","cpu_usage":50.0})"},
      {12.125f, R"({"status":"ok","system_busy":false,"state":"NORMAL","cpu_usage":12.13})"},
      {79.0f, R"({"status":"ok","system_busy":false,"state":"NORMAL","cpu_usage":79.0})"},
  };
  // calls counts sampler calls so far; each feed waits for one more call, so the GET sees the
  // reading just fed.
  int calls = 1;
  for (const auto& s : steps) {
    fed.feed(s.reading);
    ASSERT_TRUE(fed.wait_calls(++calls));
    EXPECT_EQ(get(driven, "/system-health").body, s.body) << s.reading;
  }
}

}  // namespace
