#pragma once
// The HTTP client that reaches the engine: libcurl's multi interface driven by Asio.
//
// A client owns one curl multi handle, so it has its own connection pool, closed when the client and
// its last transfer have gone; or, with `ClientSettings::shared_pool`, it uses the process-wide pool of
// engine connections, so that clients made for one call (a model listing, a reachability check) find
// the connections of earlier calls kept alive. The shared pool is one multi handle per kind of address
// rule (trusted, checked, checked with private addresses allowed: a connection is reused only under the
// rules it was opened with); it keeps as many idle connections as the largest `max_idle_connections`
// of the clients that used it, and lives as long as the process. Time-outs, idle lifetime and
// read-ahead are each request's own, from the client that sent it. Clients are driven by one engine
// I/O thread of their own (an io_context that only runs curl's sockets and timers), so callers on any
// executor can use them; except on an event loop declared with `run_engine_calls_on` (one thread runs
// it, as each of the server's loops): a shared-pool request made there, from the loop's thread, runs
// on that loop itself, in the loop's own shared pools (one per address rule, kept alive for the loop's
// later requests), with no hand-over to the engine thread and back. Such a loop watches curl's sockets
// and timer only while one of its transfers runs, so that it still returns from run() when it has
// nothing else to do; when it is destroyed, its transfers still running end ("request abandoned",
// their connections closed) and its pooled connections are closed.
// The client opens the sockets (curl's open-socket callback) and watches each through a duplicate of its
// own, so that every descriptor has one owner that closes it once: curl its own descriptor numbers (which
// it may close without the close-socket callback), the client its duplicates. It never calls into curl
// from a curl callback, keeps curl's defaults for TLS (verification on) and redirects (never followed),
// and speaks only http and https.
//
// A request is sent with `co_await client.send(request)`: it completes when the reply head has
// arrived (status and headers), or with a `TransportError` when no reply arrived. The body is then
// read with `next_piece()` (one piece as the transport delivered it; nothing at the end),
// `next_data()` (everything that has arrived so far) or `read_all()`. The body is pulled: once `ClientSettings::read_ahead` bytes (or one delivery of curl's,
// when that is larger) wait for the reader, the transfer pauses and reads nothing more from the engine
// until the reader takes a piece (backpressure). The request time-out keeps running while paused.
//
// Cancellation: a terminal cancellation of the awaiting coroutine (its cancellation slot) while
// `send`, `next_piece` or `read_all` waits abandons the transfer and closes its connection; the
// awaiting coroutine gets `operation_aborted` thrown. Dropping an `HttpResponse` whose body has not
// ended does the same. A finished transfer returns its connection to the client's pool.
//
// Connected addresses: each request carries an `AddressPolicy`. When it says to check, every address
// the transfer connects to (after curl's own name resolution) is tested with `classify_ip` before the
// socket is opened; a refused address fails the request with `TransportError::Kind::Refused`. When a
// request gives no policy, the client's `address_rules` decide (an `Endpoints` object's
// `connect_policy_for`, client.hpp); a client without rules checks every address without
// allow_private, as for a URL that starts with no known endpoint. The policy is settled when the
// request is sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/headers.hpp"

namespace boost::asio {
class io_context;
}

namespace ollama::client {

namespace asio = boost::asio;

struct TransportError {
  enum class Kind {
    Timeout,   // a time-out of the request ran out (connect or whole request)
    Resolve,   // the host name did not resolve
    Connect,   // the connection could not be set up
    Refused,   // the connected address broke the address rules of the endpoint
    Tls,       // the TLS handshake or the certificate check failed
    Send,      // sending the request failed
    Receive,   // receiving the reply failed (connection cut, malformed reply, ...)
    TooLarge,  // the body was longer than the caller's limit
    Other,     // anything else (a URL curl refuses, an unsupported scheme, ...)
  };
  Kind kind = Kind::Other;
  int os_errno = 0;        // the operating-system error under the failure; 0 when there is none
  bool during_body = false;  // the failure came after the reply head, while the body was read
  std::string text;        // the description; credentials of the URL are never in it

  bool is_timeout() const { return kind == Kind::Timeout; }
  // A failure while connecting (the TCP connection could not be set up).
  bool is_connect() const { return kind == Kind::Connect || kind == Kind::Refused; }
  // The request could not be sent or answered (as opposed to a bad URL or a body read).
  bool is_request() const { return !during_body && kind != Kind::Other && kind != Kind::TooLarge; }
};

// How the address rules apply to the addresses a request connects to.
struct AddressPolicy {
  bool check = false;          // test every connected address with classify_ip
  bool allow_private = false;  // the allow_private given to classify_ip
  static AddressPolicy trusted() { return {false, false}; }
  static AddressPolicy checked(bool allow_private) { return {true, allow_private}; }
  friend bool operator==(const AddressPolicy&, const AddressPolicy&) = default;
};

// The address rules of the requests to a URL (see Endpoints::connect_policy_for, client.hpp).
using AddressRules = std::function<AddressPolicy(std::string_view url)>;

struct ClientSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: curl's default
  std::optional<std::chrono::milliseconds> request_timeout;  // whole exchange, body included; none: no limit
  std::optional<long> max_idle_connections;                  // none: curl's default
  std::optional<std::chrono::seconds> idle_lifetime;         // none: curl's default
  std::size_t read_ahead = 64 * 1024;                        // body bytes buffered ahead of the reader
  // Use the process-wide engine pool instead of a pool of the client's own (see HttpClient).
  bool shared_pool = false;
  // The address rules of a request that gives none; unset: AddressPolicy::checked(false).
  AddressRules address_rules;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  // The body bytes, sent as they are; "Content-Type: application/json" is added when a body is given
  // and the headers name no content type.
  std::optional<std::string> body;
  // Replace the client's time-outs for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The address rules for this request; none: the client's `address_rules`.
  std::optional<AddressPolicy> address_policy;
  // Name resolutions that replace the resolver for this request, as curl's "HOST:PORT:ADDRESS".
  std::vector<std::string> resolve;
};

inline constexpr std::size_t kDefaultReplyLimit = 64u * 1024u * 1024u;

namespace detail {
class Transfer;
class ClientCore;
}  // namespace detail

class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  unsigned status() const { return status_; }
  bool is_success() const { return status_ >= 200 && status_ <= 299; }
  const http::Headers& headers() const { return headers_; }

  // The next piece of the body as the transport delivered it; nothing once the body has ended.
  // A failure (time-out, cut connection, ...) ends the body; later calls report the end.
  asio::awaitable<corvanti::Result<std::optional<std::string>, TransportError>> next_piece();
  // Like next_piece, but every piece that has arrived and not been taken, joined into one text (one
  // hand-over between threads however many pieces wait): for readers that do not care where the
  // transport cut the body.
  asio::awaitable<corvanti::Result<std::optional<std::string>, TransportError>> next_data();
  // The rest of the body as one text; more than `limit` bytes fails with Kind::TooLarge (and
  // abandons the transfer). The body is gathered on the engine thread without pausing (up to the
  // limit) and handed over once, when it has ended.
  asio::awaitable<corvanti::Result<std::string, TransportError>> read_all(std::size_t limit = kDefaultReplyLimit);
  // Stops the transfer now; an unfinished body closes its connection. Also done on destruction.
  void abandon();

 private:
  friend class detail::Transfer;
  asio::awaitable<corvanti::Result<std::optional<std::string>, TransportError>> next_body_part(bool take_all);
  std::shared_ptr<detail::Transfer> transfer_;
  unsigned status_ = 0;
  http::Headers headers_;
  // A body that had ended, whole, when the head was handed over: its pieces are read from here,
  // without a hand-over from the engine thread.
  std::optional<std::deque<std::string>> ready_;
};

// The reply of `HttpClient::send_whole`: the head, and the whole body or the failure that ended it.
struct WholeReply {
  unsigned status = 0;
  http::Headers headers;
  corvanti::Result<std::string, TransportError> body = std::string();
  bool is_success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings = {});
  // Sends the request; completes with the reply head, or with the failure when no reply arrived.
  asio::awaitable<corvanti::Result<HttpResponse, TransportError>> send(HttpRequest request) const;
  // Sends the request and reads the whole reply: what `send` and then `read_all(limit)` give, the
  // failure when no reply arrived, else the head with the body or the failure that ended it (over
  // `limit` bytes the transfer is abandoned). The caller is woken once, when the body has ended.
  asio::awaitable<corvanti::Result<WholeReply, TransportError>> send_whole(HttpRequest request,
                                                                          std::size_t limit = kDefaultReplyLimit) const;
  const ClientSettings& settings() const;

 private:
  std::shared_ptr<detail::Transfer> new_transfer(HttpRequest& request, const asio::any_io_executor& caller) const;
  std::shared_ptr<const ClientSettings> settings_;
  std::shared_ptr<detail::ClientCore> core_;  // the client's own pool; none with `shared_pool`
};

// Declares that one thread runs `io` (one at a time, for as long as it lives; call it before the loop
// runs): the shared-pool requests made on it from then on run on it, in pools of its own (see above).
void run_engine_calls_on(asio::io_context& io);

// The number of sockets that all clients hold open right now (diagnostics and tests).
std::size_t open_engine_sockets();

}  // namespace ollama::client
