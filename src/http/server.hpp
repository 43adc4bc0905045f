#pragma once
// The HTTP server: one TCP listener, each accepted connection served by its own coroutine on its own
// strand of a (multi-threaded) io_context. A connection speaks HTTP/1.1 (keep-alive, pipelining,
// Expect: 100-continue, upgrade to h2c) or HTTP/2 with prior knowledge, told apart by the HTTP/2
// connection preface in its first 24 bytes. Every request carries the peer's address.
//
// While a handler runs, or a streamed body is being pulled, the server watches for the client going
// away (HTTP/1.1: the connection closing; HTTP/2: RST_STREAM or the connection closing) and then emits
// terminal cancellation on the handler's cancellation slot, so the handler unwinds (see message.hpp).
//
// Bounds (limits.hpp): a whole header block within 10 s, 60 s idle between requests (HTTP/2: GOAWAY
// after 60 s without a request in progress), 30 s without progress of a request body, 60 s for a
// client to take the bytes of a reply before it counts as gone; the header block, trailers and chunk
// extensions of a request share one 64 KiB budget; no input ends the process. When fewer than 128
// descriptors are left, new connections are closed at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"

namespace http {

namespace detail {
struct ConnectionControl;
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct BindError {
    boost::system::error_code code;
    std::string message;  // "could not bind 127.0.0.1:8787: Address already in use"
  };

  // Opens, binds and listens on `endpoint` (port 0: the system chooses one). The listener runs on
  // `io`. Accepted connections are spread in turn over `connection_executors`, which must each run on
  // one thread (an io_context run by a single thread); without them, connections run on strands of
  // `io`, which any number of threads may run. `limits` replaces the product's bounds (tests).
  static corvanti::Result<std::shared_ptr<Server>, BindError> bind(
      boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, Handler app,
      std::vector<boost::asio::any_io_executor> connection_executors = {}, Limits limits = {});
  ~Server();

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // The accept loop. Runs until stop(); transient accept errors are retried at once, others are logged
  // ("accept error: ...") and retried after one second. A connection accepted while fewer than
  // `Limits::descriptor_reserve` descriptors are left is closed at once.
  boost::asio::awaitable<void> serve();
  // Starts serve() as a detached task.
  void start();

  // Closes the listener and every open connection (cancelling their handlers). Thread-safe. The product
  // never calls it; tests do.
  void stop();
  std::size_t open_connections() const;

  // Used by the connection tasks.
  void add_connection(std::uint64_t id, std::weak_ptr<detail::ConnectionControl> control);
  void remove_connection(std::uint64_t id);
  const Handler& app() const { return app_; }

 private:
  Server(boost::asio::io_context& io, Handler app, std::vector<boost::asio::any_io_executor> connection_executors,
         Limits limits);
  boost::asio::any_io_executor next_connection_executor();
  void start_connection(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  std::vector<boost::asio::any_io_executor> connection_executors_;
  std::size_t next_executor_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler app_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::ConnectionControl>> connections_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_reserve_warning_{};  // the accept loop's only
};

}  // namespace http
