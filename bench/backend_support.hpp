#pragma once
// The servers of the end-to-end benchmarks: the engine stand-in and the in-process backend pointed at
// it, created on first use and kept for the whole program.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "server_core/rate_limit.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"

namespace bench_support {

// The rate limiter's clock: every reading is a new ten-second window, so that the benchmark's
// thousands of requests are never refused.
inline test_support::TestBackend::Options unlimited() {
  test_support::TestBackend::Options options;
  options.buckets = std::make_shared<rate_limit::Buckets>([] {
    static std::atomic<std::int64_t> windows{0};
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(11 * ++windows);
  });
  return options;
}

// The options of the backend of `servers()`, read at its first use: a benchmark may change them before.
inline test_support::TestBackend::Options& server_options() {
  static auto* options = new test_support::TestBackend::Options(unlimited());
  return *options;
}

struct Servers {
  test_support::EngineStandin engine;
  test_support::TestBackend backend{std::move(server_options())};
  Servers() {
    logging::install();
    backend.endpoints().set_ollama_url(engine.base_url(), ollama::client::EndpointSource::configured());
  }
};

inline Servers& servers() {
  static Servers* s = new Servers;
  return *s;
}

}  // namespace bench_support
