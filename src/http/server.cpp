#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "http/connection.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

asio::awaitable<Response> call_app(const Handler& app, Request& req) {
  try {
    co_return co_await app(req);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    logging::get("http")->error("[http] handler for {} {} failed: {}", req.method, req.path, e.what());
  } catch (const std::exception& e) {
    logging::get("http")->error("[http] handler for {} {} failed: {}", req.method, req.path, e.what());
  }
  co_return Response::empty(500);
}

namespace {

// The origin-form part of a request target: an absolute-form target ("http://host:port/path?query",
// which HTTP/1.1 servers must accept) loses its scheme and authority; any other target is unchanged.
std::string_view origin_form(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return target;
  const std::string_view scheme = target.substr(0, colon);
  const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  if (!scheme_ok) return target;
  const std::string_view rest = target.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

}  // namespace

void split_target(Request& req) {
  const std::string_view target = origin_form(req.target);
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    req.path = std::string(target);
    req.query.reset();
  } else {
    req.path = std::string(target.substr(0, q));
    req.query = std::string(target.substr(q + 1));
  }
  if (req.path.empty()) req.path = "/";
}

std::string http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

namespace {

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Reads until the first bytes tell HTTP/2's preface from anything else, then serves the connection.
asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<ConnectionControl> control,
                                       std::uint64_t id) {
  struct Unregister {
    Server& server;
    std::uint64_t id;
    ~Unregister() { server.remove_connection(id); }
  } unregister{*server, id};

  std::string initial;
  char buf[4096];
  for (;;) {
    const std::size_t compared = std::min(initial.size(), kHttp2Preface.size());
    if (std::string_view(initial).substr(0, compared) != kHttp2Preface.substr(0, compared)) break;
    if (initial.size() >= kHttp2Preface.size()) break;
    auto [ec, n] = co_await control->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed before sending anything useful
    initial.append(buf, n);
  }
  if (initial.starts_with(kHttp2Preface)) {
    co_await serve_http2(control, std::move(initial), server->app());
  } else {
    co_await serve_http1(control, std::move(initial), server->app());
  }
}

}  // namespace
}  // namespace detail

Server::Server(asio::io_context& io, Handler app, std::vector<asio::any_io_executor> connection_executors)
    : io_(io),
      connection_executors_(std::move(connection_executors)),
      acceptor_(asio::make_strand(io)),
      app_(std::move(app)) {}

asio::any_io_executor Server::next_connection_executor() {
  if (connection_executors_.empty()) return asio::make_strand(io_);
  // A loop run by one thread serialises its handlers already: no strand needed.
  return connection_executors_[next_executor_++ % connection_executors_.size()];
}

Server::~Server() = default;

corvanti::Result<std::shared_ptr<Server>, Server::BindError> Server::bind(asio::io_context& io,
                                                                          const tcp::endpoint& endpoint,
                                                                          Handler app,
                                                                          std::vector<asio::any_io_executor> connection_executors) {
  std::shared_ptr<Server> server(new Server(io, std::move(app), std::move(connection_executors)));
  boost::system::error_code ec;
  auto fail = [&](const char* what) {
    return corvanti::err(BindError{ec, std::string(what) + " " + endpoint.address().to_string() + ":" +
                                           std::to_string(endpoint.port()) + ": " + ec.message()});
  };
  server->acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("could not open a socket for");
  server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  server->acceptor_.bind(endpoint, ec);
  if (ec) return fail("could not bind");
  server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not listen on");
  return server;
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> Server::serve() {
  auto self = shared_from_this();
  static const auto log = logging::get("http");
  asio::steady_timer pause(acceptor_.get_executor());
  for (;;) {
    auto [ec, socket] =
        co_await acceptor_.async_accept(next_connection_executor(), asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted && !acceptor_.is_open()) co_return;
      if (detail::transient_accept_error(ec)) continue;
      log->error("accept error: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    if (opt_ec) log->trace("failed to set TCP_NODELAY on incoming connection: {}", opt_ec.message());
    auto control = std::make_shared<detail::ConnectionControl>(std::move(socket));
    const auto remote = control->socket.remote_endpoint(opt_ec);
    control->peer = PeerAddress{remote.address().to_string(), remote.port()};
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
    }
    add_connection(id, control);
    auto executor = control->socket.get_executor();
    auto slot = control->cancel.slot();
    asio::co_spawn(executor, detail::serve_connection(self, control, id),
                   asio::bind_cancellation_slot(slot, [control](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       logging::get("http")->debug("[http] connection ended: {}", ex.what());
                     } catch (...) {
                     }
                   }));
  }
}

void Server::start() {
  auto self = shared_from_this();
  runtime::spawn_detached(
      acceptor_.get_executor(), [self]() { return self->serve(); }, "accept loop");
}

void Server::stop() {
  std::vector<std::shared_ptr<detail::ConnectionControl>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& c : open) {
    asio::post(c->socket.get_executor(), [c] {
      c->shutting_down = true;
      c->cancel.emit(asio::cancellation_type::terminal);
      boost::system::error_code ec;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->socket.close(ec);
    });
  }
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void Server::add_connection(std::uint64_t id, std::weak_ptr<detail::ConnectionControl> control) {
  std::lock_guard lock(mutex_);
  connections_.emplace(id, std::move(control));
}

void Server::remove_connection(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

}  // namespace http
