#pragma once
// Internals shared by the HTTP/1.1 and HTTP/2 connection code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::detail {

namespace asio = boost::asio;

// One accepted connection. Lives as long as its task; the server reaches it through a weak pointer to
// close it.
struct ConnectionControl {
  explicit ConnectionControl(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  // Bound to the connection task: emitting terminal cancellation cancels whatever it waits for.
  asio::cancellation_signal cancel;
  PeerAddress peer;  // the address of the peer, taken once at accept
  bool shutting_down = false;  // set by Server::stop
};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// Runs the application; an exception other than cancellation becomes an empty 500 reply and is logged.
// Cancellation (operation_aborted) propagates.
asio::awaitable<Response> call_app(const Handler& app, Request& req);

// Splits a request target into path ("/" when empty) and query (after the first "?").
void split_target(Request& req);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per second.
std::string http_date();

// Serves an HTTP/1.1 connection whose first bytes have been read into `initial`.
asio::awaitable<void> serve_http1(std::shared_ptr<ConnectionControl> control, std::string initial, const Handler& app);

// Serves an HTTP/2 connection whose first bytes (starting with the preface) have been read into `initial`.
asio::awaitable<void> serve_http2(std::shared_ptr<ConnectionControl> control, std::string initial, const Handler& app);

// Serves HTTP/2 after an accepted "Upgrade: h2c": `request` becomes stream 1 (its body already read into
// `body`), `settings` is the decoded HTTP2-Settings payload, `initial` any bytes read past the request.
asio::awaitable<void> serve_http2_upgraded(std::shared_ptr<ConnectionControl> control, std::string initial,
                                           const Handler& app, Request request, std::string body,
                                           std::string settings);

}  // namespace http::detail
