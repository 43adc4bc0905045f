#pragma once
// The fixture of the embedding routes' end-to-end tests: the backend on port 0 with a rate limiter
// that never refuses, the engine stand-in as the engine endpoint (no embedding endpoint of its own),
// and the checks that every case leaves the gate and the engine permit as it found them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.hpp"
#include "embeddings/embed_service_options.hpp"
#include "embeddings/embed_traffic.hpp"
#include "ollama/client.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/engine_permit.hpp"
#include "support/async_run.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace embed_e2e {

using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::HttpResponse;
using test_support::Reply;

// The backend's embed traffic gate.
inline embed_traffic::EmbedTrafficGate& gate_of(test_support::TestBackend& backend) {
  return backend.services().engine.embed_gate;
}

// The gate and the backend's engine permit as nobody holds them.
inline bool gate_idle(test_support::TestBackend& backend) {
  const auto& engine = backend.scheduling().engine_semaphore();
  return gate_of(backend).counters() == embed_traffic::EmbedTrafficCounters{0, 0, 0} &&
         engine->available_permits() == 1 && engine->waiter_count() == 0;
}

// A reply of the stand-in with exactly these vectors (JSON text of the "embeddings" member).
inline Reply vectors_reply(std::string json) {
  return Reply::json(200, R"({"model":"m","embeddings":)" + json + R"(,"total_duration":1,"load_duration":1,"prompt_eval_count":1})");
}

inline Reply silent() {
  Reply r;
  r.never_answer = true;
  return r;
}

class EmbedRoutesTest : public ::testing::Test {
 protected:
  // `embeddings`: the backend's batch embedding service limits; unset: the product's.
  explicit EmbedRoutesTest(std::optional<embed_service::EmbedServiceOptions> embeddings = std::nullopt)
      : backend_(backend_options(std::move(embeddings))) {
    env_.unset("corvanti_embed_model");
    backend_.endpoints().set_ollama_url(engine_.base_url(), ollama::client::EndpointSource::configured());
  }
  ~EmbedRoutesTest() override {
    backend_.stop();
  }
  void TearDown() override {
    EXPECT_TRUE(test_support::eventually([&] { return gate_idle(backend_); }));
    EXPECT_EQ(backend_.scheduling().active_generations(), 0u);
    // Never more than one embedding request with the engine at a time.
    EXPECT_LE(engine_.max_in_flight("/api/embed"), 1u);
  }

  HeaderList headers() const { return {backend_.token_header(), {"content-type", "application/json"}}; }
  std::optional<HttpResponse> post(std::string_view path, std::string_view body) {
    test_support::Http1Connection c(backend_.port());
    return c.request("POST", path, headers(), body, 30s);
  }
  std::string last_engine_body() const {
    auto requests = engine_.requests_to("/api/embed");
    return requests.empty() ? std::string("(none)") : requests.back().body;
  }
  // A generation in flight, as a chat request holds it: counted and holding the engine permit.
  concurrency_limiter::GenerationSlot hold_generation() {
    auto slot = test_support::run_async(
        backend_.scheduling().take_generation_slot(std::nullopt, concurrency_limiter::Clock::time_point::max()));
    return std::move(slot).value();
  }

  embed_traffic::EmbedTrafficGate& gate() { return gate_of(backend_); }

  test_support::TestBackend::Options backend_options(std::optional<embed_service::EmbedServiceOptions> embeddings) {
    // The backend's endpoints read EMBED_OLLAMA_URL during its start-up: unset before it, the embedding
    // endpoint follows the engine endpoint.
    env_.unset("EMBED_OLLAMA_URL");
    test_support::TestBackend::Options options = test_support::never_rate_limited();
    options.resolver = [this](const std::string& host, std::uint16_t port) {
      return resolve_ ? resolve_(host, port) : ollama::client::system_resolve(host, port);
    };
    options.embeddings = std::move(embeddings);
    return options;
  }

  test_support::ScopedEnv env_;
  test_support::EngineStandin engine_;
  // How the backend's endpoint validation looks names up; unset: the system resolver.
  ollama::client::Resolver resolve_;
  test_support::TestBackend backend_;
};

}  // namespace embed_e2e
