#include "support/backend.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <stdexcept>

namespace test_support {

TestBackend::TestBackend(Options options) : token_(options.token) {
  app::RouterOptions router_options;
  router_options.buckets = std::move(options.buckets);
  router_options.extra_routes = std::move(options.extra_routes);
  http::Handler application = app::build_router(options.token, std::move(router_options));
  std::vector<boost::asio::any_io_executor> executors;
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    keep_.push_back(boost::asio::make_work_guard(*loops_.back()));
    executors.push_back(loops_.back()->get_executor());
  }
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  auto bound = http::Server::bind(io(), endpoint, std::move(application), std::move(executors), options.limits);
  if (!bound) throw std::runtime_error("test backend: " + bound.error().message);
  server_ = std::move(bound).value();
  port_ = server_->local_endpoint().port();
  server_->start();
  for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
}

TestBackend::~TestBackend() { stop(); }

void TestBackend::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  // Connection tasks end once their sockets are closed and their handlers have unwound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  keep_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace test_support
