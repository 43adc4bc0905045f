#pragma once
// Internals shared by the HTTP/1.1 and HTTP/2 connection code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/message.hpp"

namespace http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The one timer of a connection. `expired` runs on the connection's executor once the deadline set
// last has passed. Setting a deadline costs a comparison and a store: the timer is moved only when the
// new deadline is earlier than its pending wait, and a wait that ends before the deadline waits again,
// so a busy connection wakes its timer about once per deadline period, not once per request.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(const asio::any_io_executor& ex) : timer_(ex) {}

  void on_expired(std::function<void()> expired) { expired_ = std::move(expired); }
  // Replaces the deadline.
  void expire_at(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < armed_) arm(deadline);
  }
  void expire_after(Clock::duration d) { expire_at(Clock::now() + d); }
  // Moves the deadline earlier, never later.
  void expire_by(Clock::time_point deadline) {
    if (deadline < deadline_) expire_at(deadline);
  }
  void clear() { deadline_ = Clock::time_point::max(); }
  // No more calls of `expired`; lets go of it.
  void stop();

 private:
  void arm(Clock::time_point when);
  void fired(std::uint64_t generation);

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // when the pending wait ends; max: none pending
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  std::function<void()> expired_;
};

// One accepted connection. Lives as long as its task; the server reaches it through a weak pointer to
// close it.
struct ConnectionControl {
  ConnectionControl(asio::ip::tcp::socket s, const Limits& l)
      : socket(std::move(s)), limits(l), watchdog(std::make_shared<Watchdog>(socket.get_executor())) {}
  asio::ip::tcp::socket socket;
  // Bound to the connection task: emitting terminal cancellation cancels whatever it waits for.
  asio::cancellation_signal cancel;
  PeerAddress peer;  // the address of the peer, taken once at accept
  bool shutting_down = false;  // set by Server::stop
  const Limits limits;
  std::shared_ptr<Watchdog> watchdog;
};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The error text of a body read that saw no data for the body time (limits.hpp).
inline constexpr std::string_view kBodyTimedOut = "request body timed out";

// Runs the application; an exception other than cancellation becomes an empty 500 reply and is logged.
// Cancellation (operation_aborted) propagates.
asio::awaitable<Response> call_app(const Handler& app, Request& req);

// Splits a request target into path ("/" when empty) and query (after the first "?").
void split_target(Request& req);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per second.
std::string http_date();
// The same text in the calling thread's cache, valid until the thread's next call.
const std::string& cached_http_date();

// Serves an HTTP/1.1 connection whose first bytes have been read into `initial`.
asio::awaitable<void> serve_http1(std::shared_ptr<ConnectionControl> control, std::string initial, const Handler& app);

// Serves an HTTP/2 connection whose first bytes (starting with the preface) have been read into `initial`.
asio::awaitable<void> serve_http2(std::shared_ptr<ConnectionControl> control, std::string initial, const Handler& app);

// True when an HTTP2-Settings payload (decoded) would be accepted by the upgrade to HTTP/2: only then
// is "101 Switching Protocols" sent; otherwise the request is served over HTTP/1.1.
bool h2c_settings_acceptable(std::string_view settings);

// Serves HTTP/2 after an accepted "Upgrade: h2c": `request` becomes stream 1 (its body already read into
// `body`), `settings` is the decoded HTTP2-Settings payload, `initial` any bytes read past the request.
asio::awaitable<void> serve_http2_upgraded(std::shared_ptr<ConnectionControl> control, std::string initial,
                                           const Handler& app, Request request, std::string body,
                                           std::string settings);

}  // namespace http::detail
