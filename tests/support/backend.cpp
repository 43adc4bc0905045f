#include "support/backend.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "http/server.hpp"

namespace test_support {

struct TestBackend::Loops {
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep;
  std::vector<std::thread> threads;
};

TestBackend::TestBackend(Options options) : token_(options.token), loops_(std::make_unique<Loops>()) {
  // As the backend's start-up does: a write to a connection the peer has closed fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  app::RouterOptions router_options;
  router_options.buckets = std::move(options.buckets);
  router_options.extra_routes = std::move(options.extra_routes);
  router_options.rag_state = std::move(options.rag_state);
  http::Handler application = app::build_router(options.token, std::move(router_options));
  std::vector<boost::asio::any_io_executor> executors;
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    loops_->loops.push_back(std::make_unique<boost::asio::io_context>(1));
    loops_->keep.push_back(boost::asio::make_work_guard(*loops_->loops.back()));
    executors.push_back(loops_->loops.back()->get_executor());
  }
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  auto bound = http::Server::bind(io(), endpoint, std::move(application), std::move(executors), options.limits);
  if (!bound) throw std::runtime_error("test backend: " + bound.error().message);
  server_ = std::move(bound).value();
  port_ = server_->local_endpoint().port();
  server_->start();
  for (auto& loop : loops_->loops) loops_->threads.emplace_back([loop = loop.get()] { loop->run(); });
}

TestBackend::~TestBackend() { stop(); }

boost::asio::io_context& TestBackend::io() { return *loops_->loops.front(); }

void TestBackend::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  // Connection tasks end once their sockets are closed and their handlers have unwound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  loops_->keep.clear();
  for (auto& loop : loops_->loops) loop->stop();
  for (auto& t : loops_->threads) t.join();
  loops_->threads.clear();
}

TestBackend::Options never_rate_limited() {
  TestBackend::Options options;
  options.buckets = std::make_shared<rate_limit::Buckets>([] {
    static std::atomic<std::int64_t> windows{0};
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(11 * ++windows);
  });
  return options;
}

}  // namespace test_support
