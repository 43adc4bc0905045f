/*
 * Brings up the backend in-process. It makes one single-threaded io_context per requested thread,
 * each with a work guard and a thread running it. It then runs app::start_up on the first loop,
 * builds app::build_router over the services that start-up made, and binds an http::Server on
 * loopback port 0 that hands connections to every loop's executor. Each failure during
 * construction stops and joins the loops before throwing, because a constructor that throws runs
 * no destructor. stop() closes the server, waits for connections to drain, stops the loops and
 * then waits for blocking work, in that order.
 */
#include "support/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/services.hpp"
#include "common/runtime.hpp"
#include "hardware/hardware.hpp"
#include "http/server.hpp"
#include "ollama/http_client.hpp"
#include "support/async_run.hpp"

namespace test_support {

// keep holds one work guard per loop, so run() keeps going while a loop is idle; threads[i] runs
// loops[i].
struct TestBackend::Loops {
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep;
  std::vector<std::thread> threads;
};

TestBackend::TestBackend(Options options) : token_(options.token), loops_(std::make_unique<Loops>()) {
  // As the backend's start-up does: a write to a connection the peer has closed fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<boost::asio::any_io_executor> executors;
  // std::max makes one loop even when Options::threads is 0; the first loop is also the
  // listener's, the one io() returns.
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    loops_->loops.push_back(std::make_unique<boost::asio::io_context>(1));
    // As the process's loops: one thread each, the engine calls of their handlers run on them.
    ollama::client::run_engine_calls_on(*loops_->loops.back());
    loops_->keep.push_back(boost::asio::make_work_guard(*loops_->loops.back()));
    executors.push_back(loops_->loops.back()->get_executor());
  }
  // Each thread holds a raw pointer to its loop. The pointer stays valid because loops_ owns the
  // contexts until after stop_loops has joined the threads.
  for (auto& loop : loops_->loops) loops_->threads.emplace_back([loop = loop.get()] { loop->run(); });

  // The start-up sequence on the listener's loop, as the process runs it.
  app::StartOptions start;
  start.executor = io().get_executor();
  if (options.history_busy_wait) start.stores.history_busy_wait = *options.history_busy_wait;
  start.stores.index_timings = options.index_timings;
  start.engine.planning_clock = options.planning_clock;
  start.engine.resolver = options.resolver;
  start.embeddings = options.embeddings;
  start.cpu_monitor = options.cpu_monitor;
  if (options.hardware_probes) start.hardware_probes = *options.hardware_probes;
  // (The value travels in an optional: a future's value must be default-constructible.)
  auto started = boost::asio::co_spawn(
      io(),
      [&start]() -> boost::asio::awaitable<std::optional<app::StartResult>> { co_return co_await app::start_up(start); },
      boost::asio::use_future);
  // get() blocks until start_up ends on the loop's thread and rethrows whatever it threw. The
  // loops are stopped before rethrowing so that no running thread is left behind.
  app::StartResult result = [&] {
    try {
      return *started.get();
    } catch (...) {
      stop_loops();
      throw;
    }
  }();
  if (!result) {
    stop_loops();
    throw std::runtime_error("test backend: start-up ended with status " + std::to_string(result.error()));
  }
  services_ = std::move(result).value();

  app::RouterOptions router_options;
  router_options.buckets = std::move(options.buckets);
  router_options.extra_routes = std::move(options.extra_routes);
  router_options.rag_state = std::move(options.rag_state);
  http::Handler application = app::build_router(*services_, options.token, std::move(router_options));
  // Port 0 lets the system choose a free port, which is read back into port_ once the server is
  // bound.
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  auto bound = http::Server::bind(io(), endpoint, std::move(application), std::move(executors), options.limits);
  if (!bound) {
    stop_loops();
    throw std::runtime_error("test backend: " + bound.error().message);
  }
  server_ = std::move(bound).value();
  port_ = server_->local_endpoint().port();
  server_->start();
}

TestBackend::~TestBackend() { stop(); }

boost::asio::io_context& TestBackend::io() { return *loops_->loops.front(); }

concurrency_limiter::EngineScheduling& TestBackend::scheduling() { return services_->engine.scheduling; }

ollama::client::Endpoints& TestBackend::endpoints() { return *services_->engine.endpoints; }

void TestBackend::stop() {
  // Repeated calls, such as stop() followed by the destructor, do nothing after the first.
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  // Connection tasks end once their sockets are closed and their handlers have unwound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls each millisecond for at most ten seconds; connections still open at the deadline do not
  // hold up the shutdown.
  while (server_->open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_loops();
  // Blocking work that the handlers and tasks started (a job task's snapshot write, say) still refers
  // to the context: it ends before the context goes.
  runtime::wait_blocking_idle(std::chrono::seconds(30));
}

void TestBackend::stop_loops() {
  // The guards go first so that an idle loop may return, and stop() ends loops that still have
  // work. threads is cleared so that a later call joins nothing twice.
  loops_->keep.clear();
  for (auto& loop : loops_->loops) loop->stop();
  for (auto& t : loops_->threads) t.join();
  loops_->threads.clear();
}

void forget_hardware(hardware::HardwareProfileCache& cache) {
  // run_async needs a value to return, so the wrapper yields a bool that is thrown away once the
  // clear has ended.
  auto clear = [&cache]() -> boost::asio::awaitable<bool> {
    co_await hardware::clear_hardware_cache(cache);
    co_return true;
  };
  (void)run_async(clear());
}

void forget_hardware(TestBackend& backend) { forget_hardware(*backend.services().engine.hardware_cache); }

TestBackend::Options with_probes(hardware::ProbeSources probes) {
  TestBackend::Options options;
  options.hardware_probes = std::move(probes);
  return options;
}

TestBackend::Options never_rate_limited() {
  TestBackend::Options options;
  // Each reading of the clock is eleven seconds later than the one before, counted by one static
  // shared by every Buckets made here: 11 s, 22 s, 33 s after a default time_point.
  options.buckets = std::make_shared<rate_limit::Buckets>([] {
    static std::atomic<std::int64_t> windows{0};
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(11 * ++windows);
  });
  return options;
}

embed_service::EmbedServiceOptions never_busy_embeddings() {
  embed_service::EmbedServiceOptions options = app::product_embed_options();
  options.system_busy = [] { return false; };
  return options;
}

}  // namespace test_support
