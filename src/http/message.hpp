#pragma once
// Requests and replies as route handlers see them, independent of the protocol (HTTP/1.1 or HTTP/2)
// that carried them.
//
// A handler is a coroutine `asio::awaitable<http::Response>(http::Request&)`. It runs on the strand of
// its connection with a cancellation slot that fires (terminal cancellation) when the client goes
// away; every asynchronous wait inside it then completes with `operation_aborted` (an exception in a
// coroutine that awaits with `use_awaitable`), so the handler unwinds and its RAII guards release what
// they hold. Work that must finish once started is spawned as its own detached task instead.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "http/headers.hpp"

namespace http {

namespace asio = boost::asio;

// Why a request body could not be read.
struct BodyError {
  enum class Kind { TooLarge, Transport };
  Kind kind = Kind::Transport;
  std::string text;  // "length limit exceeded" for TooLarge; the transport error's text otherwise
};

// The source of a request body, provided by the protocol layer. Bodies are read only when a handler
// asks for them, so the body limit binds only on routes that read a body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, refusing more than `limit` bytes. Called at most once.
  virtual asio::awaitable<corvanti::Result<std::string, BodyError>> read_all(std::size_t limit) = 0;
};

inline constexpr std::size_t kDefaultBodyLimit = 16u * 1024u * 1024u;  // 16 MiB
inline constexpr std::size_t kRestoreBodyLimit = 64u * 1024u * 1024u;  // 64 MiB

struct Request {
  std::string method;                 // "GET", "POST", ...
  std::string target;                 // the request target as received
  std::string path;                   // the target without its query; "/" when empty
  std::optional<std::string> query;   // the text after the first "?", nothing when there is no "?"
  Headers headers;
  std::optional<PeerAddress> peer;              // the connection's peer address
  std::size_t body_limit = kDefaultBodyLimit;   // set by the router from the route entry
  std::shared_ptr<BodySource> body;             // null when the request has no body at all

  // Reads the whole body under `body_limit`. A request without a body gives the empty text.
  asio::awaitable<corvanti::Result<std::string, BodyError>> read_body();
};

// A reply body produced piece by piece (server-sent events). The server pulls pieces and writes and
// flushes each one as soon as it is returned; nothing ends the body. The stream is destroyed when
// the body has ended or the client has gone away, which releases whatever the producer holds.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, or nothing at the end. Runs on the connection's strand and is
  // cancelled (operation_aborted) when the client goes away.
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, the body is streamed and `body` is ignored

  Response() = default;
  explicit Response(unsigned s) : status(s) {}

  // A reply with a body and its content type.
  static Response with_body(unsigned status, std::string_view content_type, std::string body);
  static Response text(unsigned status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
  }
  static Response json(unsigned status, std::string body) {
    return with_body(status, "application/json", std::move(body));
  }
  // An empty body and no content type.
  static Response empty(unsigned status) { return Response(status); }
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace http
