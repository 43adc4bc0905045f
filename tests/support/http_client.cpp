/*
 * Implements the tests' raw HTTP clients over loopback TCP sockets. Http1Connection writes
 * requests by hand and cuts replies out of one byte buffer that fill() tops up under a deadline,
 * so heads, chunks and bodies come from the same buffer and leftover bytes stay for the next read.
 * Http2Connection drives an nghttp2 client session in memory mode: send_pending drains the
 * session's outgoing frames to the socket, and pump_until alternates sending, polling and feeding
 * received bytes back to the session. It stops once a condition on per-stream state (filled in by
 * the Http2Callbacks functions) holds or the deadline passes. Streams stay in a map keyed by id
 * until release drops a closed one.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Lowercases ASCII letters only. Header names are stored and compared in this form, which makes
// lookups case-insensitive.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A receive_buffer of 0 keeps the system default. The size is set before connect so it applies
// from the start of the connection. Failure of socket or connect throws, and the descriptor is
// closed first on a connect failure.
int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed: " + std::strerror(errno));
  }
  // TCP_NODELAY makes small request pieces go out at once rather than being held back for
  // coalescing.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A deadline in the past gives 0 rather than a negative count, because poll treats a negative
// timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Loops over partial sends until every byte is written. MSG_NOSIGNAL turns a write to a closed
// peer into an error return (false) instead of a SIGPIPE. On EAGAIN it waits up to one second for
// the socket to become writable, then retries.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Returns the first header with that name. header_count counts repeats, which tests use to spot
// duplicated headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

std::size_t HttpResponse::header_count(std::string_view name) const {
  const std::string key = lower(name);
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; }));
}

// ---------------------------------------------------------------------------------------------- HTTP/1.1

Http1Connection::Http1Connection(std::uint16_t port) : fd_(connect_loopback(port)) {}

Http1Connection::Http1Connection(std::uint16_t port, int receive_buffer)
    : fd_(connect_loopback(port, receive_buffer)) {}

Http1Connection::~Http1Connection() { close(); }

// Returns false once the connection has been closed locally.
bool Http1Connection::send(std::string_view bytes) { return fd_ >= 0 && write_all(fd_, bytes); }

// A host header is added only when the caller gave none. A content-length is added only for a
// non-empty body when the caller set neither content-length nor transfer-encoding, so tests can
// supply their own, even conflicting, framing. The body is appended as raw bytes.
bool Http1Connection::send_request(std::string_view method, std::string_view target, const HeaderList& headers,
                                   std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [n, v] : headers) {
    const std::string l = lower(n);
    has_host = has_host || l == "host";
    has_length = has_length || l == "content-length" || l == "transfer-encoding";
    req.append(n).append(": ").append(v).append("\r\n");
  }
  if (!has_host) req.append("host: 127.0.0.1\r\n");
  if (!body.empty() && !has_length) req.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n");
  req.append(body);
  return send(req);
}

// Does one poll and at most one recv. It returns false on timeout, on error, or once end of stream
// has been seen. eof_ is sticky, so later reads fail at once.
bool Http1Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, remaining_ms(deadline));
  if (rc <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Waits for the blank line that ends the head. The head keeps its four terminator bytes, and any
// body bytes that arrived with it stay in buffer_.
std::optional<HttpResponse> Http1Connection::parse_head(Clock::time_point deadline) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpResponse r;
  r.head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  // "HTTP/1.1 200 OK"
  const std::size_t sp = r.head.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // The status is whatever atoi reads after the first space, so "HTTP/1.1 204 No Content" gives
  // 204.
  r.status = std::atoi(r.head.c_str() + sp + 1);
  // The first header line starts after the status line, and the loop stops at end, the start of
  // the final CRLF pair. Lines without a colon are skipped, and values are trimmed of spaces and
  // tabs at both ends.
  std::size_t pos = r.head.find("\r\n") + 2;
  while (pos < end) {
    const std::size_t eol = r.head.find("\r\n", pos);
    const std::string line = r.head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    r.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  return r;
}

// Interim 100 replies are discarded and the next head is read under the same deadline.
std::optional<HttpResponse> Http1Connection::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto r = parse_head(deadline);
    if (!r) return std::nullopt;
    if (r->status == 100) continue;  // interim reply
    return r;
  }
}

// Reads one chunk as a hex size line, the data, then CRLF. For example, "5\r\nhello\r\n" returns
// "hello" and erases 3+5+2 = 10 bytes. The last chunk "0\r\n\r\n" returns an empty string and is
// consumed whole when no trailer lines follow.
std::optional<std::string> Http1Connection::read_chunk(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t eol;
  while ((eol = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
  while (buffer_.size() < eol + 2 + size + 2) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string data = buffer_.substr(eol + 2, size);
  buffer_.erase(0, eol + 2 + size + 2);
  return data;
}

// Returns everything up to and including the marker and keeps the rest buffered.
std::optional<std::string> Http1Connection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t at;
  while ((at = buffer_.find(marker)) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, at + marker.size());
  buffer_.erase(0, at + marker.size());
  return out;
}

// One deadline covers the whole response, so each later step gets only the time that is left.
// Chunked framing wins over content-length. Without either, the body runs to connection close,
// except for 1xx, 204 and 304 replies, which have no body.
std::optional<HttpResponse> Http1Connection::read_response(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto r = read_head(timeout);
  if (!r) return std::nullopt;
  const auto te = r->header("transfer-encoding");
  const auto cl = r->header("content-length");
  if (te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto chunk = read_chunk(left);
      if (!chunk) return std::nullopt;
      // The empty final chunk ends the body.
      if (chunk->empty()) break;
      r->body += *chunk;
    }
  } else if (cl) {
    const std::size_t n = std::stoul(*cl);
    while (buffer_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    r->body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else if (r->status >= 200 && r->status != 204 && r->status != 304) {
    while (fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    // clear() leaves the moved-from buffer in a known empty state for any later read.
    r->body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

std::optional<HttpResponse> Http1Connection::request(std::string_view method, std::string_view target,
                                                     const HeaderList& headers, std::string_view body,
                                                     std::chrono::milliseconds timeout) {
  if (!send_request(method, target, headers, body)) return std::nullopt;
  return read_response(timeout);
}

// Drains incoming bytes into buffer_ until the peer closes. It returns true on end of stream or
// when the socket is already closed locally, and false if the deadline passes first.
bool Http1Connection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void Http1Connection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// With reset, a zero-second SO_LINGER makes close send RST instead of an orderly FIN. Setting fd_
// to -1 makes repeated calls, including the destructor's, do nothing.
void Http1Connection::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

// A one-shot request on its own connection with request's default timeout. A failed connect throws
// here, because nothing catches it.
std::optional<HttpResponse> http1_request(std::uint16_t port, std::string_view method, std::string_view target,
                                          const HeaderList& headers, std::string_view body) {
  Http1Connection c(port);
  return c.request(method, target, headers, body);
}

// ---------------------------------------------------------------------------------------------- HTTP/2

struct Http2Callbacks {
  // Returns nullptr for connection-level frames (id 0) and for streams that were never opened or
  // were released, so the callbacks ignore them.
  static Http2Connection::Stream* stream(void* user, std::int32_t id) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(id);
    return it == self->streams_.end() ? nullptr : it->second.get();
  }
  // Never called, since frames are pulled with nghttp2_session_mem_send.
  static ssize_t send(nghttp2_session*, const std::uint8_t*, std::size_t, int, void*) {
    return NGHTTP2_ERR_WOULDBLOCK;  // mem_send is used instead
  }
  // The :status pseudo-header becomes the numeric status. Every other field is appended as
  // received, including fields from trailer HEADERS frames.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* s = stream(user, frame->hd.stream_id);
    if (!s) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s->response.status = std::atoi(v.c_str());
    } else {
      s->response.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  // A GOAWAY records its error code, so wait_goaway sees even a code of 0. Any HEADERS frame on a
  // stream sets headers_done, which wait_response requires.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Http2Connection*>(user)->goaway_error_ = frame->goaway.error_code;
    auto* s = stream(user, frame->hd.stream_id);
    if (s && frame->hd.type == NGHTTP2_HEADERS) s->headers_done = true;
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    if (auto* s = stream(user, id)) s->response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  // An error of 0 is a clean close. A nonzero value is the code the stream ended with, for example
  // a reset's.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    if (auto* s = stream(user, id)) {
      s->closed = true;
      s->error = error;
    }
    return 0;
  }
  // nghttp2 calls this when it can send DATA and takes up to `length` bytes from upload_offset.
  // For an unfinished upload whose bytes are all sent, it returns DEFERRED so the stream pauses
  // instead of ending. For example, a finished 10-byte upload with a length of 16384 sends all 10
  // bytes and sets EOF.
  static ssize_t read_upload(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Http2Connection::Stream*>(source->ptr);
    if (s->upload_unfinished && s->upload_offset == s->upload.size()) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, s->upload.size() - s->upload_offset);
    std::memcpy(buf, s->upload.data() + s->upload_offset, n);
    s->upload_offset += n;
    if (s->upload_offset == s->upload.size() && !s->upload_unfinished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // NO_END_STREAM keeps the last DATA frame from ending the stream, and the submitted trailer
      // HEADERS frame ends it instead. The name and value pointers refer to strings owned by the
      // Stream.
      if (!s->trailers.empty()) {
        // The stream ends with the trailer section instead.
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : s->trailers) {
          nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                   NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }
};

namespace {
nghttp2_session* as_session(void* p) { return static_cast<nghttp2_session*>(p); }
}  // namespace

// The session's user data is `this`, so the callbacks reach streams_ and goaway_error_ through it.
// With window_updates off, automatic WINDOW_UPDATE frames are not sent, so the server's sending
// stops once the flow-control window fills.
Http2Connection::Http2Connection(std::uint16_t port, Http2Options options) : fd_(connect_loopback(port)) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, Http2Callbacks::send);
  nghttp2_session_callbacks_set_on_header_callback(cb, Http2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Http2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Http2Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Http2Callbacks::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  if (!options.window_updates) nghttp2_option_set_no_auto_window_update(option, 1);
  // Header blocks (trailers) larger than nghttp2's default of 64 KiB may be sent: the server judges them.
  nghttp2_option_set_max_send_header_block_length(option, 1u << 20);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cb, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cb);
  session_ = session;
  // Announces 100 concurrent streams and the chosen initial stream window. With updates on, the
  // connection window is raised to 64 MiB (64 << 20 = 67108864). send_pending then writes the
  // client preface and these frames immediately.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  if (options.window_updates) nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  send_pending();
}

// The socket is closed before the session is freed.
Http2Connection::~Http2Connection() {
  close();
  nghttp2_session_del(as_session(session_));
}

// Pulls and writes frames until nghttp2 has nothing left. Any library or write failure sets dead_,
// and dead_ is sticky, so later calls return false without sending.
bool Http2Connection::send_pending() {
  if (dead_) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(as_session(session_), &data);
    if (n < 0) {
      dead_ = true;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
      dead_ = true;
      return false;
    }
  }
}

// Every exit returns done() rather than a plain false, so a condition already met when the socket
// dies or the poll times out still counts as success. A recv of 0 (peer closed) sets dead_, which
// wait_connection_closed waits for.
template <class Done>
bool Http2Connection::pump_until(Done done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (!send_pending()) return done();
    // Sending can end a stream (its last frame went out): look again before waiting.
    if (done()) return true;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc <= 0) return done();
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      dead_ = true;
      return done();
    }
    if (nghttp2_session_mem_recv(as_session(session_), reinterpret_cast<const std::uint8_t*>(buf),
                                 static_cast<std::size_t>(n)) < 0) {
      dead_ = true;
      return done();
    }
  }
}

std::int32_t Http2Connection::submit(std::string_view method, std::string_view path, const HeaderList& headers,
                                     std::optional<std::string> body, const HeaderList& trailers) {
  return open_stream(method, path, headers, std::move(body), trailers, false);
}

std::int32_t Http2Connection::submit_unfinished(std::string_view method, std::string_view path,
                                                const HeaderList& headers, std::string body_start) {
  return open_stream(method, path, headers, std::move(body_start), {}, true);
}

std::int32_t Http2Connection::open_stream(std::string_view method, std::string_view path, const HeaderList& headers,
                                          std::optional<std::string> body, const HeaderList& trailers,
                                          bool unfinished) {
  // Pseudo-headers come first, as HTTP/2 requires, and the caller's headers follow unchecked. nva
  // points into `all`, and nghttp2 copies names and values when the flags are NONE.
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", std::string(method)}, {":path", std::string(path)}, {":scheme", "http"}, {":authority", "127.0.0.1"}};
  for (const auto& h : headers) all.push_back(h);
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                             n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto stream = std::make_unique<Stream>();
  nghttp2_data_provider provider{};
  const nghttp2_data_provider* prd = nullptr;
  // Without a body, no provider is given and the HEADERS frame ends the stream. An empty body
  // still uses a provider, so an empty DATA frame ends it. Trailers only take effect when there is
  // a body.
  if (body) {
    stream->upload = std::move(*body);
    stream->trailers = trailers;
    stream->upload_unfinished = unfinished;
    provider.source.ptr = stream.get();
    provider.read_callback = Http2Callbacks::read_upload;
    prd = &provider;
  }
  // A negative id is an nghttp2 error code passed back to the caller, and the stream object is
  // dropped. The Stream lives on the heap, so moving its unique_ptr into the map keeps the
  // provider's pointer valid.
  const std::int32_t id = nghttp2_submit_request(as_session(session_), nullptr, nva.data(), nva.size(), prd, nullptr);
  if (id < 0) return id;
  streams_.emplace(id, std::move(stream));
  // Sends the HEADERS frame and as much DATA as the flow-control windows allow.
  send_pending();
  return id;
}

// Returns nullopt for an unknown id, a timeout, a stream that closed with an error code, or one
// that closed without response headers. The stream stays in the map until release.
std::optional<HttpResponse> Http2Connection::wait_response(std::int32_t id, std::chrono::milliseconds timeout) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  Stream& s = *it->second;
  if (!pump_until([&] { return s.closed; }, Clock::now() + timeout)) return std::nullopt;
  if (s.error != 0 || !s.headers_done) return std::nullopt;
  return s.response;
}

std::optional<std::string> Http2Connection::wait_body(std::int32_t id, std::string_view marker,
                                                      std::chrono::milliseconds timeout) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  Stream& s = *it->second;
  // Succeeds as soon as the marker appears after the headers, so a streaming reply can be checked
  // before it ends. A stream that closes without the marker gives nullopt.
  auto done = [&] { return s.headers_done && s.response.body.find(marker) != std::string::npos; };
  if (!pump_until([&] { return done() || s.closed; }, Clock::now() + timeout) || !done()) return std::nullopt;
  return s.response.body;
}

void Http2Connection::reset_stream(std::int32_t id) {
  nghttp2_submit_rst_stream(as_session(session_), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  send_pending();
}

bool Http2Connection::wait_closed(std::int32_t id, std::chrono::milliseconds timeout) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  Stream& s = *it->second;
  return pump_until([&] { return s.closed; }, Clock::now() + timeout);
}

// An unknown id also gives 0, which looks the same as a clean close.
std::uint32_t Http2Connection::close_error(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second->error;
}

// Only closed streams are erased, so an open stream whose upload nghttp2 may still read keeps its
// Stream alive.
void Http2Connection::release(std::int32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second->closed) streams_.erase(it);
}

// Sums the bytes handed to nghttp2 across streams still in the map. Released streams no longer
// count.
std::size_t Http2Connection::uploaded() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->upload_offset;
  return n;
}

// The condition is never true, so this keeps exchanging frames until the deadline passes or the
// connection dies.
void Http2Connection::flush(std::chrono::milliseconds timeout) {
  pump_until([] { return false; }, Clock::now() + timeout);
}

// Sends GOAWAY with a last stream id of 0.
void Http2Connection::goaway(std::uint32_t error_code) {
  nghttp2_submit_goaway(as_session(session_), NGHTTP2_FLAG_NONE, 0, error_code, nullptr, 0);
  send_pending();
}

// Marks the connection dead so later sends and pumps stop. The session itself is freed only by the
// destructor.
void Http2Connection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  dead_ = true;
}

bool Http2Connection::wait_goaway(std::chrono::milliseconds timeout) {
  return pump_until([&] { return goaway_error_.has_value(); }, Clock::now() + timeout);
}

bool Http2Connection::wait_connection_closed(std::chrono::milliseconds timeout) {
  return pump_until([&] { return dead_; }, Clock::now() + timeout);
}

// Submits the request with no trailers and waits for its full response. The stream stays in the
// map afterwards.
std::optional<HttpResponse> Http2Connection::request(std::string_view method, std::string_view path,
                                                     const HeaderList& headers, std::optional<std::string> body,
                                                     std::chrono::milliseconds timeout) {
  const std::int32_t id = submit(method, path, headers, std::move(body));
  if (id < 0) return std::nullopt;
  return wait_response(id, timeout);
}

}  // namespace test_support
