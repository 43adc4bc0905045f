#include "http_harness.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/connection.hpp"
#include "http/sse.hpp"

namespace fuzz_http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class FewEvents final : public http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_ == 3) co_return std::nullopt;
    ++sent_;
    co_return http::sse::event("event " + std::to_string(sent_));
  }

 private:
  int sent_ = 0;
};

asio::awaitable<http::Response> app(http::Request& req) {
  if (req.path == "/body") {
    auto body = co_await req.read_body();
    if (!body) co_return http::Response::text(400, body.error().text);
    co_return http::Response::text(200, std::to_string(body->size()));
  }
  if (req.path == "/stream") co_return http::sse::response(std::make_shared<FewEvents>());
  if (req.path == "/empty") co_return http::Response::empty(204);
  co_return http::Response::text(200, req.method + " " + req.path);
}

}  // namespace

void run_connection(Protocol protocol, std::string_view input) {
  static const http::Handler handler = app;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  asio::io_context io(1);
  tcp::socket server(io), client(io);
  server.assign(tcp::v4(), pair[0]);
  client.assign(tcp::v4(), pair[1]);
  auto control = std::make_shared<http::detail::ConnectionControl>(std::move(server), http::Limits{});
  control->peer = http::PeerAddress{"127.0.0.1", 1};

  bool served = false;
  auto serve = [&, control]() -> asio::awaitable<void> {
    if (protocol == Protocol::Http2) {
      co_await http::detail::serve_http2(control, std::string(http::detail::kHttp2Preface), handler);
    } else {
      co_await http::detail::serve_http1(control, std::string(), handler);
    }
  };
  asio::co_spawn(io, serve(), [&](std::exception_ptr) {
    // Whatever ended the connection (an exception included) ended only the connection.
    control->watchdog->stop();
    served = true;
  });
  // The client: sends everything, closes its side, reads until the server is done.
  auto send = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(input.data(), input.size()), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
  };
  auto drain = [&]() -> asio::awaitable<void> {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  asio::co_spawn(io, send(), [](std::exception_ptr) {});
  asio::co_spawn(io, drain(), [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(5));
  if (!served) std::abort();  // the connection hangs on this input
  boost::system::error_code ec;
  client.close(ec);
  io.run();
}

}  // namespace fuzz_http
