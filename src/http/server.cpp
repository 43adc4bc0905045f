/*
 * Accepts TCP connections and starts one coroutine per connection, which reads the first bytes to
 * detect the HTTP/2 preface and then hands the socket to the HTTP/2 or HTTP/1.1 code. bind opens
 * the listener and warms each connection loop. start spawns serve, which accepts onto the loops in
 * turn and closes new connections when descriptors run short. Each live connection is registered
 * by id under mutex_ so that stop can cancel and close it. A Watchdog drives per-connection
 * deadlines from one timer and uses a generation counter to ignore outdated waits. The helpers
 * also split request targets, cache the HTTP date and turn handler exceptions into empty 500
 * replies.
 */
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

#include <sys/resource.h>

#include <algorithm>
#include <tuple>
#include <chrono>
#include <ctime>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"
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
    // Cancellation is rethrown so the connection sees the handler was cancelled instead of sending
    // a 500. Every other exception is logged and answered with an empty 500.
    if (e.code() == asio::error::operation_aborted) throw;
    logging::get("http")->error("[http] handler for {} {} failed: {}", text::loggable(req.method),
                                text::loggable(req.path), e.what());
  } catch (const std::exception& e) {
    logging::get("http")->error("[http] handler for {} {} failed: {}", text::loggable(req.method),
                                text::loggable(req.path), e.what());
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
  // Also covers "?x", which gives an empty path and the query "x".
  if (req.path.empty()) req.path = "/";
}

std::string http_date() { return cached_http_date(); }

const std::string& cached_http_date() {
  // thread_local, so no lock is needed: each thread formats the date at most once per second and
  // otherwise returns its cached copy.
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

void Watchdog::arm(Clock::time_point when) {
  armed_ = when;
  // The generation identifies this wait; fired ignores any completion carrying an older number.
  const std::uint64_t generation = ++generation_;
  // Moving the expiry cancels the pending wait, whose handler then finds itself outdated.
  timer_.expires_at(when);
  // The handler holds the Watchdog alive until the wait completes. It also runs on cancellation,
  // so the error is ignored and the generation decides what happens.
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code&) {
    self->fired(generation);
  });
}

void Watchdog::fired(std::uint64_t generation) {
  if (generation != generation_ || stopped_) return;
  armed_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;
  // deadline_ may lie later than the time this wait was armed for; the timer is then re-armed for
  // it instead of expiring.
  if (Clock::now() < deadline_) {
    arm(deadline_);
    return;
  }
  // Cleared before the callback runs so one deadline expires only once. Exceptions are logged so
  // none escapes the timer handler.
  deadline_ = Clock::time_point::max();
  if (!expired_) return;
  try {
    expired_();
  } catch (const std::exception& e) {
    logging::get("http")->error("[http] connection time-out handling failed: {}", e.what());
  }
}

void Watchdog::stop() {
  stopped_ = true;
  // Any wait still pending now fails the generation check. Clearing expired_ releases whatever its
  // callback captured.
  ++generation_;
  expired_ = nullptr;
  deadline_ = armed_ = Clock::time_point::max();
  try {
    timer_.cancel();
  } catch (const boost::system::system_error&) {
  }
}

namespace {

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// True when keeping a connection on descriptor `fd` would leave fewer than `reserve` descriptors. The
// system hands out the lowest free number, so every number below `fd` is in use.
bool descriptors_short(int fd, std::size_t reserve) {
  rlimit rl{};
  // A failed query or no limit never counts as short.
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  // With rlim_cur 1024 and reserve 128, fd 896 gives 896+1+128=1025 > 1024 and is closed, while fd
  // 895 gives exactly 1024 and is kept.
  return static_cast<rlim_t>(fd) + 1 + reserve > rl.rlim_cur;
}

// Reads until the first bytes tell HTTP/2's preface from anything else, then serves the connection.
asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<ConnectionControl> control,
                                       std::uint64_t id) {
  struct Unregister {
    Server& server;
    ConnectionControl& control;
    std::uint64_t id;
    // Runs on every exit from the coroutine, including exceptions and cancellation, so the
    // connection always leaves the server's map.
    ~Unregister() {
      control.watchdog->stop();
      server.remove_connection(id);
    }
  } unregister{*server, *control, id};

  // Until the protocol takes over: the first bytes are due within the header time of the accept.
  Watchdog& watchdog = *control->watchdog;
  // A weak pointer, so the callback stored in the watchdog does not keep its own ConnectionControl
  // alive. Cancelling the socket ends the pending read with an error, which ends the coroutine.
  watchdog.on_expired([weak = std::weak_ptr<ConnectionControl>(control)] {
    if (auto c = weak.lock()) {
      boost::system::error_code ec;
      c->socket.cancel(ec);
    }
  });
  watchdog.expire_after(control->limits.header);

  std::string initial;
  char buf[4096];
  for (;;) {
    // Reading goes on only while the bytes so far are a prefix of the preface and shorter than it.
    // "GET /" differs at the first byte, so an HTTP/1.1 client usually costs one read, and empty
    // input compares equal and reads.
    const std::size_t compared = std::min(initial.size(), kHttp2Preface.size());
    if (std::string_view(initial).substr(0, compared) != kHttp2Preface.substr(0, compared)) break;
    if (initial.size() >= kHttp2Preface.size()) break;
    auto [ec, n] = co_await control->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed, or timed out, before sending anything useful
    // The whole header block is due within the header time of the first byte.
    if (initial.empty()) watchdog.expire_after(control->limits.header);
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

Server::Server(asio::io_context& io, Handler app, std::vector<asio::any_io_executor> connection_executors,
               Limits limits)
    : io_(io),
      connection_executors_(std::move(connection_executors)),
      acceptor_(asio::make_strand(io)),
      app_(std::move(app)),
      limits_(limits) {}

asio::any_io_executor Server::next_connection_executor() {
  // With 3 executors, connections go to loops 0, 1, 2, 0, …; next_executor_ is touched only by the
  // accept loop.
  if (connection_executors_.empty()) return asio::make_strand(io_);
  // A loop run by one thread serialises its handlers already: no strand needed.
  return connection_executors_[next_executor_++ % connection_executors_.size()];
}

Server::~Server() = default;

corvanti::Result<std::shared_ptr<Server>, Server::BindError> Server::bind(asio::io_context& io,
                                                                          const tcp::endpoint& endpoint,
                                                                          Handler app,
                                                                          std::vector<asio::any_io_executor> connection_executors,
                                                                          Limits limits) {
  // new instead of make_shared, since the constructor is private.
  std::shared_ptr<Server> server(new Server(io, std::move(app), std::move(connection_executors), limits));
  boost::system::error_code ec;
  auto fail = [&](const char* what) {
    return corvanti::err(BindError{ec, std::string(what) + " " + endpoint.address().to_string() + ":" +
                                           std::to_string(endpoint.port()) + ": " + ec.message()});
  };
  server->acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("could not open a socket for");
  server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // A failure of reuse_address is overwritten here; only bind's result is checked.
  server->acceptor_.bind(endpoint, ec);
  if (ec) return fail("could not bind");
  server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not listen on");
  // Each loop's reactor (its epoll and wake-up descriptors) is made with the loop's first socket: made
  // now, so that accepting a connection never needs a descriptor beyond the connection's own.
  try {
    // Each socket is made and destroyed at once, only for its side effect on the loop.
    for (const auto& ex : server->connection_executors_) tcp::socket warm(ex);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
    return fail("could not prepare the connection loops for");
  }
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
    boost::system::error_code ec;
    tcp::socket socket(acceptor_.get_executor());
    try {
      // An executor is taken for every attempt, failed ones included, so the rotation advances on
      // errors too.
      std::tie(ec, socket) =
          co_await acceptor_.async_accept(next_connection_executor(), asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      // Setting up the accept failed (a loop without descriptors for its reactor, say): like an
      // accept error, logged and retried.
      ec = e.code();
    }
    {
      std::lock_guard lock(mutex_);
      // Checked after each accept, so a socket accepted while stopping is dropped and closes with
      // it.
      if (stopping_) co_return;
    }
    if (ec) {
      // An aborted accept on a closed acceptor is the close that stop posts.
      if (ec == asio::error::operation_aborted && !acceptor_.is_open()) co_return;
      // Transient errors are retried at once, without the one-second pause.
      if (detail::transient_accept_error(ec)) continue;
      log->error("accept error: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (detail::descriptors_short(socket.native_handle(), limits_.descriptor_reserve)) {
      // Closed at once, so that the engine client and the databases keep finding descriptors.
      boost::system::error_code close_ec;
      socket.close(close_ec);
      const auto now = std::chrono::steady_clock::now();
      // At most one warning per 10 s, however many connections are closed.
      if (now - last_reserve_warning_ >= std::chrono::seconds(10)) {
        last_reserve_warning_ = now;
        log->warn("[http] file descriptors nearly exhausted: new connections are closed until some are free");
      }
      continue;
    }
    try {
      start_connection(std::move(socket));
    } catch (const std::exception& e) {
      // Out of memory, say: this connection is dropped (its socket closes with it), the loop goes on.
      log->error("[http] could not start serving a connection: {}", e.what());
    }
  }
}

void Server::start_connection(tcp::socket socket) {
  static const auto log = logging::get("http");
  boost::system::error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  if (opt_ec) log->trace("failed to set TCP_NODELAY on incoming connection: {}", opt_ec.message());
  auto control = std::make_shared<detail::ConnectionControl>(std::move(socket), limits_);
  // If the peer is already gone, the error is ignored and the address is taken from a default
  // endpoint.
  const auto remote = control->socket.remote_endpoint(opt_ec);
  control->peer = PeerAddress{remote.address().to_string(), remote.port()};
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // Under the lock, since stop and open_connections may run on other threads.
    id = next_id_++;
  }
  // Registered before the coroutine starts so stop can reach it. Stored weakly, so the map never
  // keeps a finished connection alive.
  add_connection(id, control);
  auto executor = control->socket.get_executor();
  auto slot = control->cancel.slot();
  // The slot binds control->cancel to the coroutine, so the terminal cancellation that stop emits
  // reaches the connection and its handler.
  asio::co_spawn(executor, detail::serve_connection(shared_from_this(), control, id),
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

void Server::start() {
  auto self = shared_from_this();
  runtime::spawn_detached(
      acceptor_.get_executor(), [self]() { return self->serve(); }, "accept loop");
}

void Server::stop() {
  std::vector<std::shared_ptr<detail::ConnectionControl>> open;
  {
    std::lock_guard lock(mutex_);
    // Set under the same mutex the accept loop checks, so after this no new connection is started.
    stopping_ = true;
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // The acceptor is closed on its own executor, where the accept loop uses it; the pending accept
  // then completes with operation_aborted.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& c : open) {
    // Each connection is shut down on its own executor: its handler is cancelled first, then the
    // socket is shut down and closed.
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
  // Erasing an id that is not there does nothing.
  connections_.erase(id);
}

}  // namespace http
