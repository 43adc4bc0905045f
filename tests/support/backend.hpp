#pragma once
// An in-process backend for end-to-end tests: HOME pointed at a fresh temporary folder, the start-up
// sequence of the process (app::start_up) run there, and the application router of app::build_router
// over the context it made (with its layers and a token), served on 127.0.0.1 port 0 as the process
// serves it (one event loop per thread, connections spread over the loops).
//
//   test_support::TestBackend backend;                       // default token "test-token"
//   auto r = test_support::http1_request(backend.port(), "GET", "/x", {{"x-corvanti-token", backend.token()}});
//   backend.services().engine.limiter ...                   // the context, to inspect or seed state
//   backend.scheduling().active_generations()               // its engine scheduling
//   backend.endpoints().set_ollama_url(engine.base_url(), EndpointSource::configured());
//
// Tests may serve a route group of their own (Options::extra_routes, merged before the product's) and
// give the rate limiter a clock they control (Options::buckets). A test that needs another HOME makes
// another backend. The destructor (or stop()) closes every connection, cancelling the handlers still
// running, joins the threads, and then drops the context.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "embeddings/embed_service_options.hpp"
#include "hardware/probe_sources.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"
#include "rag_indexer/index_run_services.hpp"
#include "server_core/rate_limit.hpp"
#include "support/temp_home.hpp"

// The event loops and the server stay out of this header, which every end-to-end test includes; a
// test that uses them includes http/server.hpp or boost/asio/io_context.hpp itself.
namespace boost::asio {
class io_context;
}
namespace http {
class Server;
}
namespace app {
class Services;
}
namespace concurrency_limiter {
class EngineScheduling;  // server_core/concurrency_limiter.hpp
}
namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}
namespace hardware {
class HardwareProfileCache;  // hardware/hardware.hpp
}
namespace routes::rag {
class RagRouteState;  // routes/rag_cache.hpp
}

namespace test_support {

class TestBackend {
 public:
  struct Options {
    std::string token = "test-token";
    http::Router extra_routes;
    std::shared_ptr<rate_limit::Buckets> buckets;  // null: fresh buckets on the real clock
    unsigned threads = 2;  // event loops, one thread each
    http::Limits limits;   // the server's time-outs and descriptor reserve (tests shorten them)
    // How long the history database waits for another connection's lock; unset: the product's.
    std::optional<std::chrono::milliseconds> history_busy_wait;
    // The retrieval routes' state (query-embedding cache, single flight, worker permits), for tests
    // that look into it or give it a clock; null: a fresh one.
    std::shared_ptr<routes::rag::RagRouteState> rag_state;
    // The timings of the index runs' embedding stage (watchdog, heartbeat, pauses); unset: the product's.
    std::optional<rag_indexer::IndexTimings> index_timings;
    // Where planning and the remote handshake read the time (milliseconds since the epoch); unset: the
    // wall clock.
    std::function<std::uint64_t()> planning_clock;
    // How the endpoint routes' validation looks names up (host, port -> addresses, none for a failure);
    // unset: the system resolver.
    std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>
        resolver;
    // The batch embedding service's time limits and load reading; unset: the product's.
    std::optional<embed_service::EmbedServiceOptions> embeddings;
    // Whether start-up starts the CPU-load monitor; a test that drives the readings
    // (services().engine.cpu_load) with a monitor of its own turns it off.
    bool cpu_monitor = true;
    // The hardware probes' tool runner and files (test_support::RecordedTools::sources()); unset: the
    // real ones.
    std::optional<hardware::ProbeSources> hardware_probes;
  };

  TestBackend() : TestBackend(Options{}) {}
  explicit TestBackend(Options options);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // {"x-corvanti-token", token()}: the header that passes the token check.
  std::pair<std::string, std::string> token_header() const { return {"x-corvanti-token", token_}; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The loop of the listener (also one of the connection loops).
  boost::asio::io_context& io();
  http::Server& server() { return *server_; }
  // What start-up made: the process context the routes use.
  app::Services& services() { return *services_; }
  // The context's engine scheduling: its limiter, its generations in flight, its engine semaphore.
  concurrency_limiter::EngineScheduling& scheduling();
  // The context's engine and embedding endpoints (read from OLLAMA_URL and EMBED_OLLAMA_URL at their
  // first use: both during start-up, whose hardware detection reads the engine endpoint and whose first
  // engine request settles its address rules from both), their sources and connection status. A test
  // that wants either variable changed sets it before the backend starts, or sets the endpoint here.
  ollama::client::Endpoints& endpoints();

  // Closes the listener and every connection, waits for the connection tasks to end, joins the threads.
  void stop();

 private:
  struct Loops;  // the event loops, their work guards and threads
  void stop_loops();

  TempHome home_;
  std::string token_;
  // Declared before the loops: handlers and tasks still pending on them refer to it.
  std::unique_ptr<app::Services> services_;
  std::unique_ptr<Loops> loops_;
  std::shared_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

// Empties a hardware profile cache (a test's own, or that of a backend's context), waiting for a
// running detection: the next reader detects afresh with what the tools record now.
void forget_hardware(hardware::HardwareProfileCache& cache);
void forget_hardware(TestBackend& backend);

// Options whose hardware detections run on these probe sources (the recorded tools of a test).
TestBackend::Options with_probes(hardware::ProbeSources probes);

// Options whose rate limiter never refuses: every reading of its clock starts a new window (for tests and
// benchmarks that send many requests).
TestBackend::Options never_rate_limited();

// The product's batch embedding service, except that it never finds the machine busy (for runs that a
// test machine loaded with other work must not hold back).
embed_service::EmbedServiceOptions never_busy_embeddings();

}  // namespace test_support
