#pragma once
// The fixtures of the planning tests: the engine stand-in with one chat model installed, a machine without GPU
// tools and with 16384 MB of RAM, the clock of planning fixed, the handshake secret set, and every
// planning cache empty; for the end-to-end tests of the runtime routes, the backend on port 0 too, with
// that clock and its own planning caches.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/backend.hpp"
#include "support/digest.hpp"
#include "support/engine_standin.hpp"
#include "support/handshake_statement.hpp"
#include "support/http_client.hpp"
#include "support/recorded_tools.hpp"
#include "support/scoped_env.hpp"

namespace test_support {

// The planning side alone: the environment, the tools, the stand-in, the clock and the caches.
class PlanningFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000'000;
  static constexpr std::string_view kSecret = "shared-secret";

  PlanningFixture() {
    for (const char* v : {"OLLAMA_URL", "CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS"}) {
      env.unset(v);
    }
    env.set("OLLAMA_MODELS", "/nonexistent/corvanti-models");
    env.set("corvanti_fallback_ram_mb", "16384");
    env.set(std::string(remote_handshake::kSecretVariable), std::string(kSecret));
    // What a backend's start-up reads as the engine endpoint.
    env.set("OLLAMA_URL", engine.base_url());
    install("qwen2.5-coder:7b");
    use_endpoint(engine.base_url());
  }

  // The accepted statements and the snapshot cache the test plans with (the backend's, when there is one).
  virtual remote_handshake::HandshakeRecord& handshakes() { return *own_handshakes; }
  virtual resource_plan::CapabilitySnapshotCache& snapshots() { return *own_snapshots; }
  // The engine endpoints the test plans with (the backend's, when there is one).
  virtual ollama::client::Endpoints& endpoints() { return own_endpoints; }
  // The hardware profile cache the test plans with, detecting with the recorded tools (the backend's,
  // when there is one).
  virtual hardware::HardwareProfileCache& hardware_cache() { return *own_hardware; }
  // Empties that cache: the next reader detects afresh.
  void forget_hardware() { test_support::forget_hardware(hardware_cache()); }
  // Planning without a backend starts again: no accepted statement, no nonce, no snapshot.
  void fresh_planning() {
    own_snapshots.reset();
    own_handshakes.emplace(planning_clock);
    own_snapshots.emplace(*own_handshakes, own_endpoints, *own_hardware);
  }

  // Points the engine client at `url` (as configured, like the environment) with every cache empty.
  void use_endpoint(const std::string& url) {
    endpoints().set_ollama_url(url, ollama::client::EndpointSource::configured());
    forget_hardware();
    snapshots().clear();
  }
  void set_clock(std::uint64_t ms) { now = ms; }
  // Installs one more model in the stand-in (the engine answers 404 for a model it does not have).
  void install(std::string name, std::vector<std::string> capabilities = {"completion"}) {
    StandinModel m;
    m.name = std::move(name);
    m.capabilities = std::move(capabilities);
    m.context_length = 32768;
    installed.push_back(std::move(m));
    engine.set_models(installed);
  }

  // A statement for the stand-in's remote address, valid for a minute.
  Statement statement() const {
    Statement s;
    s.endpoint = engine.remote_base_url();
    s.expires_at_ms = kNow + 60000;
    return s;
  }
  // Model listings the stand-in has served, under any base path of the endpoint.
  std::size_t listings() const {
    std::size_t n = 0;
    for (const auto& r : engine.requests()) n += r.path.ends_with("/api/tags");
    return n;
  }

  ScopedEnv env;
  RecordedTools tools;
  EngineStandin engine;
  std::vector<StandinModel> installed;
  // Planning's clock: kNow until a test sets it.
  std::atomic<std::uint64_t> now{kNow};
  const remote_handshake::Clock planning_clock = [this] { return now.load(); };
  ollama::client::Endpoints own_endpoints;
  std::shared_ptr<hardware::HardwareProfileCache> own_hardware = std::make_shared<hardware::HardwareProfileCache>(tools.sources());
  std::optional<remote_handshake::HandshakeRecord> own_handshakes{std::in_place, planning_clock};
  std::optional<resource_plan::CapabilitySnapshotCache> own_snapshots{std::in_place, *own_handshakes, own_endpoints,
                                                                      *own_hardware};
};

// With the backend on port 0 in front, and the limiter at 2.
class RuntimeRoutes : public PlanningFixture {
 protected:
  RuntimeRoutes() {
    backend.scheduling().limiter().reconfigure(2, "test");
    // The tests start from what the backend's start-up left: its hardware detection is forgotten.
    forget_hardware();
    engine.forget_requests();
    tools.forget_commands();
  }
  ~RuntimeRoutes() override { backend.stop(); }

  remote_handshake::HandshakeRecord& handshakes() override { return backend.services().engine.handshakes; }
  resource_plan::CapabilitySnapshotCache& snapshots() override { return backend.services().engine.capability_snapshots; }
  ollama::client::Endpoints& endpoints() override { return backend.endpoints(); }
  hardware::HardwareProfileCache& hardware_cache() override { return *backend.services().engine.hardware_cache; }

  HeaderList json_headers() const { return {backend.token_header(), {"content-type", "application/json"}}; }
  HttpResponse post(std::string_view path, std::string_view body) {
    Http1Connection c(backend.port());
    auto r = c.request("POST", path, json_headers(), body, std::chrono::seconds(30));
    if (!r) throw std::runtime_error("no reply to " + std::string(path));
    return *r;
  }
  HttpResponse plan(std::string_view body = "{}") { return post("/runtime/plan", body); }
  // POST /runtime/remote-handshake with the statement signed under `secret`.
  HttpResponse handshake(const std::string& text, std::string_view secret = kSecret) {
    return post("/runtime/remote-handshake", handshake_body(text, hmac_sha256_hex(secret, text)));
  }

  TestBackend::Options backend_options() {
    TestBackend::Options options = with_probes(tools.sources());
    options.planning_clock = planning_clock;
    return options;
  }
  TestBackend backend{backend_options()};
};

}  // namespace test_support
