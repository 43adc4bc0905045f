#pragma once
// The fixture of the model management routes' end-to-end tests: the planning fixture (the engine
// stand-in as a configured endpoint, no GPU tools, 16384 MB of RAM, the handshake secret and a fixed
// clock, every planning cache empty) with the backend on port 0 and the limiter at 2, the rate
// limiter never refusing, and the requests these routes take.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.hpp"
#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/engine_permit.hpp"
#include "support/async_run.hpp"
#include "support/runtime_fixture.hpp"
#include "support/wait.hpp"
#include "wire_types/json/record.hpp"

namespace ollama_e2e {

using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::HttpResponse;
using test_support::Reply;
using test_support::StandinModel;

inline constexpr std::string_view kNoConfirmation =
    R"j({"code":"MUTATE_CONFIRM_REQUIRED","error":"Client 'anonymous' cannot mutate without confirmation; send header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: trusted for trusted clients)","retryable":true})j";

inline StandinModel standin_model(std::string name, std::uint64_t size = 1'000'000,
                                  std::vector<std::string> capabilities = {"completion"}) {
  StandinModel m;
  m.name = std::move(name);
  m.size = size;
  m.capabilities = std::move(capabilities);
  return m;
}

class OllamaRoutesTest : public test_support::PlanningFixture {
 protected:
  OllamaRoutesTest() {
    backend.scheduling().limiter().reconfigure(2, "test");
    // A rule of the fixture's engine: every path of the stand-in's API exactly once ("//api/x" is 404).
    engine.set_strict_paths(true);
  }
  ~OllamaRoutesTest() override {
    backend.stop();
    logging::apply(logging::Filter::info_default(), true);
  }

  remote_handshake::HandshakeRecord& handshakes() override { return backend.services().engine.handshakes; }
  resource_plan::CapabilitySnapshotCache& snapshots() override { return backend.services().engine.capability_snapshots; }
  ::ollama::client::Endpoints& endpoints() override { return backend.endpoints(); }
  hardware::HardwareProfileCache& hardware_cache() override { return *backend.services().engine.hardware_cache; }
  test_support::TestBackend::Options backend_options() {
    test_support::TestBackend::Options options = test_support::never_rate_limited();
    options.planning_clock = planning_clock;
    options.hardware_probes = tools.sources();
    options.resolver = [this](const std::string& host, std::uint16_t port) {
      return resolve ? resolve(host, port) : ollama::client::system_resolve(host, port);
    };
    return options;
  }

  HeaderList headers(bool confirm = true) const {
    HeaderList h{backend.token_header(), {"content-type", "application/json"}};
    if (confirm) h.emplace_back("x-corvanti-confirm", "1");
    return h;
  }
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}, bool confirm = true,
                    std::chrono::milliseconds timeout = 30s) {
    test_support::Http1Connection c(backend.port());
    auto r = c.request(method, target, headers(confirm), body, timeout);
    if (!r) throw std::runtime_error("no reply to " + std::string(target));
    return *r;
  }
  HttpResponse get(std::string_view target) { return call("GET", target); }
  // POST /ollama-url with {"url": url} (and more members after it).
  HttpResponse set_url(std::string_view url, std::string_view query = "", std::string_view extra = "") {
    return call("POST", "/ollama-url" + std::string(query),
                "{\"url\":" + test_support::json_quote(url) + std::string(extra) + "}");
  }
  // A generation in flight, as a chat request holds it: a limiter permit, counted and holding the
  // engine permit.
  concurrency_limiter::GenerationSlot hold_generation() {
    auto slot = test_support::run_async(backend.scheduling().take_generation_slot(
        backend.scheduling().limiter().snapshot(), concurrency_limiter::Clock::time_point::max()));
    return std::move(slot).value();
  }
  // An endpoint of the stand-in that counts as remote and passes the address rules (an IPv4-mapped
  // loopback address).
  static std::string remote_url(const test_support::EngineStandin& e) {
    return "http://[::ffff:127.0.0.1]:" + std::to_string(e.port());
  }
  std::string current_url() { return backend.endpoints().current_ollama_url(); }

  // How the backend's endpoint validation looks names up; unset: the system resolver.
  ollama::client::Resolver resolve;
  test_support::TestBackend backend{backend_options()};
};

}  // namespace ollama_e2e
