#pragma once
// HTTP test clients for end-to-end tests against a server on 127.0.0.1.
//
// Http1Connection: one HTTP/1.1 connection driven by hand: raw bytes or whole requests out; whole
// replies, reply heads, single chunks of a chunked body (server-sent events) or raw bytes in. It can
// half-close, close, or reset the connection mid-request.
// Http2Connection: one HTTP/2 connection with prior knowledge (nghttp2 client session): several
// streams at once, whole replies or the body as it arrives, and RST_STREAM of a stream.
// Every read waits at most until its deadline; a failure to connect throws std::runtime_error.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kDefaultTimeout = 10s;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // names lower-cased, in the order received
  std::string body;
  std::string head;  // HTTP/1.1: the status line and header block exactly as received

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class Http1Connection {
 public:
  explicit Http1Connection(std::uint16_t port);
  // With a receive buffer of this many bytes (SO_RCVBUF, set before connecting): a client that does not
  // read lets the server's writes stall sooner.
  Http1Connection(std::uint16_t port, int receive_buffer);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Writes raw bytes; false when the connection is gone.
  bool send(std::string_view bytes);
  // Writes a request; adds "host" and, when there is a body, "content-length" unless given.
  bool send_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                    std::string_view body = {});

  // Reads one whole reply (Content-Length, chunked, or up to the close). Nothing on time-out or close.
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads the status line and headers only; the body is then read with read_chunk.
  std::optional<HttpResponse> read_head(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next chunk of a chunked body: its data, "" for the last chunk, nothing on time-out or close.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Raw bytes up to and including `marker`.
  std::optional<std::string> read_until(std::string_view marker, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends a request and reads its reply.
  std::optional<HttpResponse> request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                                      std::string_view body = {}, std::chrono::milliseconds timeout = kDefaultTimeout);

  // True once the server has closed the connection (everything it sent before is still readable).
  bool wait_closed(std::chrono::milliseconds timeout = kDefaultTimeout);
  void shutdown_write();
  // Closes at once; with reset, the close sends RST instead of FIN.
  void close(bool reset = false);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<HttpResponse> parse_head(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// One request on a fresh HTTP/1.1 connection.
std::optional<HttpResponse> http1_request(std::uint16_t port, std::string_view method, std::string_view target,
                                          const HeaderList& headers = {}, std::string_view body = {});

struct Http2Options {
  std::uint32_t initial_window = 16u << 20;  // the client's SETTINGS_INITIAL_WINDOW_SIZE
  // False: received data is never acknowledged, so the client's windows stay as they were opened (the
  // connection's at the protocol's 65,535 bytes).
  bool window_updates = true;
};

class Http2Connection {
 public:
  explicit Http2Connection(std::uint16_t port, Http2Options options = {});
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Opens a stream; returns its id (negative on failure). Header names must be lower case.
  // With `trailers`, the body (which must be given) is followed by a trailer section.
  std::int32_t submit(std::string_view method, std::string_view path, const HeaderList& headers = {},
                      std::optional<std::string> body = std::nullopt, const HeaderList& trailers = {});
  // Opens a stream whose body begins with `body_start` and never ends (the rest never comes).
  std::int32_t submit_unfinished(std::string_view method, std::string_view path, const HeaderList& headers,
                                 std::string body_start);
  // Waits for the stream to end and returns its reply; nothing on time-out, reset or close.
  std::optional<HttpResponse> wait_response(std::int32_t stream, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits until the reply headers have arrived and the body so far contains `marker`; returns the body so far.
  std::optional<std::string> wait_body(std::int32_t stream, std::string_view marker,
                                       std::chrono::milliseconds timeout = kDefaultTimeout);
  // Bytes of request bodies handed to the connection so far, over all streams (what flow control let out).
  std::size_t uploaded() const;
  // Sends RST_STREAM (CANCEL) for the stream.
  void reset_stream(std::int32_t stream);
  // True once the stream has closed (ended or reset); its error code is then in close_error.
  bool wait_closed(std::int32_t stream, std::chrono::milliseconds timeout = kDefaultTimeout);
  std::uint32_t close_error(std::int32_t stream) const;
  // Forgets a stream that has closed (long-running clients keep memory flat).
  void release(std::int32_t stream);
  // Sends and reads for a short while (lets pending frames out).
  void flush(std::chrono::milliseconds timeout = 100ms);
  // Sends GOAWAY with the error code (the connection stays open).
  void goaway(std::uint32_t error_code);
  // Closes the TCP connection at once, without GOAWAY.
  void close();
  // Waits until the server has sent GOAWAY; its error code is then in goaway_error.
  bool wait_goaway(std::chrono::milliseconds timeout = kDefaultTimeout);
  std::optional<std::uint32_t> goaway_error() const { return goaway_error_; }
  // Waits until the server has closed the connection.
  bool wait_connection_closed(std::chrono::milliseconds timeout = kDefaultTimeout);

  std::optional<HttpResponse> request(std::string_view method, std::string_view path, const HeaderList& headers = {},
                                      std::optional<std::string> body = std::nullopt,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);

  struct Stream {
    HttpResponse response;
    bool headers_done = false;
    bool closed = false;
    std::uint32_t error = 0;
    std::string upload;
    std::size_t upload_offset = 0;
    HeaderList trailers;
    bool upload_unfinished = false;
  };

 private:
  template <class Done>
  bool pump_until(Done done, std::chrono::steady_clock::time_point deadline);
  std::int32_t open_stream(std::string_view method, std::string_view path, const HeaderList& headers,
                           std::optional<std::string> body, const HeaderList& trailers, bool unfinished);
  bool send_pending();

  int fd_ = -1;
  void* session_ = nullptr;  // nghttp2_session*
  bool dead_ = false;
  std::optional<std::uint32_t> goaway_error_;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;

  friend struct Http2Callbacks;
};

}  // namespace test_support
