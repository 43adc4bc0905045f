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
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  auto bound = http::Server::bind(io_, endpoint, std::move(application));
  if (!bound) throw std::runtime_error("test backend: " + bound.error().message);
  server_ = std::move(bound).value();
  port_ = server_->local_endpoint().port();
  server_->start();
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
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
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace test_support
