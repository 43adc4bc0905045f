// HTTP/1.1 connections.
//
// One coroutine per connection reads a request head, hands the request to the application and writes
// the reply, then goes on with the next request of the connection (keep-alive and pipelining). Bodies are
// read only when the handler asks for them. Every read and write of the connection is made by this
// coroutine, which also feeds the parser, so nothing the parser does can escape the connection; each
// read and write has its deadline (limits.hpp), kept by the connection's watchdog. While a request is
// being handled, a wait for readability on the socket notices the client going away; bytes of a
// pipelined next request that arrive meanwhile are kept in the connection's buffer for the next round.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The connection's input buffer holds at most this much: a header block at the limit and one more read.
// Whatever must be whole before it is parsed (a header block, a chunk header line, a trailer section)
// has to fit in it, and pipelined requests are read ahead only this far.
constexpr std::size_t kBufferLimit = kHeaderLimit + kReadChunk;
// An unread request body up to this size is read and dropped after the reply to keep the connection;
// a larger one closes it.
constexpr std::uint64_t kDrainLimit = kRestoreBodyLimit;
// How long a closing connection keeps reading (and dropping) what the client still sends, so that
// the close does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);

constexpr std::string_view kCutBody = "connection closed before message completed";
// The most text of a request's fields whose room a connection keeps for its next request.
constexpr std::size_t kKeptFieldText = 4096;

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::need_more;
}

// Decodes base64url without padding (the HTTP2-Settings header); nothing when malformed.
std::optional<std::string> decode_base64url(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::iequals_ascii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

enum class Framing { Length, Chunked, Close, None };

// True for the framing fields, which the server writes itself.
bool is_framing_field(std::string_view name) {
  switch (name.size()) {
    case 10: return text::iequals_ascii(name, "connection");
    case 14: return text::iequals_ascii(name, "content-length");
    case 17: return text::iequals_ascii(name, "transfer-encoding");
    default: return false;
  }
}

// Writes a reply head into room made for it beforehand, so that each piece is a plain copy.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // A header name or value as it may be written: line breaks (which would end the header) become blanks.
  void put_blanked(std::string_view text) {
    char* const from = at_;
    put(text);
    std::replace_if(from, at_, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  void put_decimal(std::uint64_t n) {
    char digits[20];
    char* const end = digits + sizeof digits;
    char* p = end;
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    put(std::string_view(p, static_cast<std::size_t>(end - p)));
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

// Appends the status line and header block of a reply to `out`. The framing fields (content-length,
// transfer-encoding, connection) are the server's own; the handler's are left out.
void append_reply_head(std::string& out, unsigned version, const Response& resp, bool keep_alive, Framing framing,
                       std::size_t length) {
  using namespace std::string_view_literals;
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
  const std::string_view texts = resp.headers.texts();
  const std::string& date = cached_http_date();
  // Room for the longest head these fields can make: each field adds ": " and "\r\n" to its texts; the
  // status line, the date and the framing fields need less than the fixed part.
  constexpr std::size_t kFixedRoom = 160;
  const std::size_t at = out.size();
  out.resize(at + kFixedRoom + reason.size() + date.size() + texts.size() + 4 * resp.headers.size());
  HeadWriter w(out.data() + at);

  w.put(version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  w.put_decimal(resp.status);
  w.put(" "sv);
  w.put(std::string_view(reason.data(), reason.size()));
  w.put("\r\n"sv);
  // One look through all the fields' texts usually shows that none holds a line break.
  const bool breaks = std::memchr(texts.data(), '\r', texts.size()) != nullptr ||
                      std::memchr(texts.data(), '\n', texts.size()) != nullptr;
  bool has_date = false;
  for (const auto& [name, value] : resp.headers.fields()) {
    if (is_framing_field(name)) continue;
    has_date = has_date || (name.size() == 4 && text::iequals_ascii(name, "date"));
    if (breaks) {
      w.put_blanked(name);
      w.put(": "sv);
      w.put_blanked(value);
    } else {
      w.put(name);
      w.put(": "sv);
      w.put(value);
    }
    w.put("\r\n"sv);
  }
  if (!has_date) {
    w.put("Date: "sv);
    w.put(date);
    w.put("\r\n"sv);
  }
  switch (framing) {
    case Framing::Length:
      w.put("Content-Length: "sv);
      w.put_decimal(length);
      w.put("\r\n"sv);
      break;
    case Framing::Chunked:
      w.put("Transfer-Encoding: chunked\r\n"sv);
      break;
    case Framing::Close:
    case Framing::None:
      break;
  }
  if (version >= 11 && !keep_alive) w.put("Connection: close\r\n"sv);
  if (version < 11 && keep_alive) w.put("Connection: keep-alive\r\n"sv);
  w.put("\r\n"sv);
  out.resize(static_cast<std::size_t>(w.at() - out.data()));
}

class H1Connection : public std::enable_shared_from_this<H1Connection> {
 public:
  H1Connection(std::shared_ptr<ConnectionControl> control, std::string_view initial, const Handler& app)
      : control_(std::move(control)),
        socket_(control_->socket),
        app_(app),
        limits_(control_->limits),
        watchdog_(*control_->watchdog),
        buffer_(kBufferLimit) {
    if (!initial.empty()) {
      auto mb = buffer_.prepare(initial.size());
      std::memcpy(mb.data(), initial.data(), initial.size());
      buffer_.commit(initial.size());
    }
    error_code ec;
    // The disconnect watch reads without blocking; asynchronous operations are not affected.
    socket_.non_blocking(true, ec);
  }

  asio::awaitable<void> run();
  asio::awaitable<corvanti::Result<std::string, BodyError>> read_body(std::uint64_t exchange, std::size_t limit);

 private:
  asio::awaitable<void> serve();
  asio::awaitable<error_code> read_head(bool first);
  asio::awaitable<error_code> read_more();
  asio::awaitable<std::pair<error_code, std::size_t>> read_body_some(char* data, std::size_t size);
  // The head and body of a whole reply, the head in reply_head_.
  std::array<asio::const_buffer, 2> whole_reply(unsigned version, const Response& resp, bool keep_alive);
  asio::awaitable<bool> write_stream(unsigned version, Response& resp, bool& keep_alive);
  asio::awaitable<void> reply_to_bad_request(const error_code& ec);
  asio::awaitable<bool> drain_body();
  asio::awaitable<void> close_gracefully();
  asio::awaitable<bool> write_raw(std::string_view bytes);
  asio::awaitable<bool> write_buffers(std::array<asio::const_buffer, 2> buffers);
  // Writes what the socket takes now, without waiting; false when the socket failed.
  bool write_now(std::array<asio::const_buffer, 2>& buffers);
  // Writes the rest, waiting for the socket as it drains.
  asio::awaitable<bool> write_rest(std::array<asio::const_buffer, 2> buffers);
  bool wants_h2c_upgrade(const Request& req) const;
  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  // How much the next read may add to the input buffer.
  std::size_t read_room() const { return std::min(kReadChunk, buffer_.max_size() - buffer_.size()); }

  // Deadlines.
  void deadline(std::chrono::milliseconds limit) {
    timed_out_ = false;
    watchdog_.expire_after(limit);
  }
  void on_deadline();

  // Disconnect watch.
  void watch_start();
  void watch_stop();
  void arm_watch();
  // Reads more of a request head (as async_read_some); when the read resumes the connection and a
  // handler then waits, the watch is armed right there (see watch_start).
  template <class Handler>
  void read_head_bytes(Handler handler, asio::mutable_buffer into);
  void on_readable(const error_code& ec);
  void peer_gone();

  std::shared_ptr<ConnectionControl> control_;
  tcp::socket& socket_;
  const Handler& app_;
  const Limits& limits_;
  Watchdog& watchdog_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Kept from one request to the next, so that their room is made once per connection: the fields of
  // the last request (cleared) and the head of the last reply.
  Headers spare_fields_;
  std::string reply_head_;
  std::uint64_t exchange_ = 0;  // numbers the requests; a body can be read only during its own
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool head_request_ = false;  // HEAD: the reply carries its headers only
  bool input_closed_ = false;  // the client closed its side (seen while reading a body)
  bool broken_ = false;        // a read failed; the connection cannot go on
  bool timed_out_ = false;     // the deadline of the current read or write passed

  bool watching_ = false;
  bool paused_ = false;  // a body is being read: the watch leaves the socket alone
  bool resumed_by_head_read_ = false;  // the connection runs on from a read_head_bytes completion
  bool waiting_ = false;
  bool peer_gone_ = false;
  asio::cancellation_signal wait_cancel_;
};

class H1Body final : public BodySource {
 public:
  H1Body(std::shared_ptr<H1Connection> conn, std::uint64_t exchange) : conn_(std::move(conn)), exchange_(exchange) {}
  asio::awaitable<corvanti::Result<std::string, BodyError>> read_all(std::size_t limit) override {
    co_return co_await conn_->read_body(exchange_, limit);
  }

 private:
  std::shared_ptr<H1Connection> conn_;
  std::uint64_t exchange_;
};

asio::awaitable<void> H1Connection::run() {
  watchdog_.on_expired([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_deadline();
  });
  try {
    co_await serve();
  } catch (const boost::system::system_error& e) {
    // Cancelled: the client went away or the server is stopping.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  watchdog_.clear();
  watch_stop();
  if (waiting_) wait_cancel_.emit(asio::cancellation_type::all);
  error_code ec;
  socket_.close(ec);
}

void H1Connection::on_deadline() {
  // Ends the read or write that is waiting; the coroutine finds timed_out_ and acts on it.
  timed_out_ = true;
  error_code ec;
  socket_.cancel(ec);
}

asio::awaitable<error_code> H1Connection::read_more() {
  const std::size_t room = read_room();
  if (room == 0) co_return error_code(bhttp::error::header_limit);
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), asio::as_tuple(asio::use_awaitable));
  buffer_.commit(n);
  if (ec && timed_out_) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<error_code> H1Connection::read_head(bool first) {
  parser_.emplace(kHeaderLimit, std::move(spare_fields_));
  // The first request's deadline runs from the accept (set before the protocol was known). A
  // keep-alive connection waits for its next request up to the idle time; once the first byte of a
  // request is there, its whole header block is due within the header time.
  bool started = buffer_.size() > 0;
  if (!first) deadline(started ? limits_.header : limits_.idle);
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->feed(buffered(), ec));
      if (ec != bhttp::error::need_more) {
        watchdog_.clear();
        co_return ec;  // the head is complete, or it cannot be
      }
    }
    // As read_more(), without a coroutine of its own.
    const std::size_t room = read_room();
    if (room == 0) {
      watchdog_.clear();
      co_return error_code(bhttp::error::header_limit);
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) { read_head_bytes(std::move(handler), into); }, token,
        buffer_.prepare(room));
    buffer_.commit(n);
    if (ec) {
      watchdog_.clear();
      co_return timed_out_ ? error_code(asio::error::timed_out) : ec;
    }
    if (!started) {
      started = true;
      deadline(limits_.header);
    }
  }
}

// Serves the connection's requests one after the other, in one coroutine for the whole connection,
// until one of them ends it.
asio::awaitable<void> H1Connection::serve() {
  for (bool first = true;; first = false) {
    if (error_code ec = co_await read_head(first)) {
      co_await reply_to_bad_request(ec);
      co_return;
    }
    ++exchange_;
    RequestParser& parser = *parser_;
    const unsigned version = parser.version();

    Request req;
    req.method = std::move(parser.method());
    req.target = std::move(parser.target());
    split_target(req);
    req.headers = std::move(parser.headers());
    req.peer = control_->peer;
    expect_continue_ =
        version >= 11 && text::iequals_ascii(req.headers.first("expect").value_or(""), "100-continue");
    head_request_ = req.method == "HEAD";
    continue_sent_ = false;
    if (!parser.is_done()) req.body = std::make_shared<H1Body>(shared_from_this(), exchange_);

    if (wants_h2c_upgrade(req)) {
      auto settings = decode_base64url(req.headers.first("http2-settings").value_or(""));
      if (settings && h2c_settings_acceptable(*settings)) {
        if (co_await write_raw("HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n")) {
          std::string rest(buffered());
          buffer_.consume(buffer_.size());
          co_await serve_http2_upgraded(control_, std::move(rest), app_, std::move(req), std::string(),
                                        std::move(*settings));
        }
        co_return;
      }
      // An upgrade that cannot be honoured is optional for the client: the request is served over
      // HTTP/1.1 as if none had been asked.
    }

    watch_start();
    Response resp = co_await call_app(app_, req);
    if (peer_gone_) co_return;
    // A whole reply needs no watch while it is written: a client gone by then fails the write. A
    // streamed one keeps it, so that a client leaving mid-stream ends the stream.
    if (!resp.stream) watch_stop();

    bool keep_alive = parser.keep_alive() && !broken_ && !input_closed_;
    if (!parser.is_done()) {
      if (expect_continue_ && !continue_sent_) {
        keep_alive = false;  // the client may be waiting for "100 Continue" before it sends the body
      } else if (!parser.chunked() && parser.content_length_remaining().value_or(0) > kDrainLimit) {
        keep_alive = false;
      }
    }
    bool written = false;
    if (resp.stream) {
      written = co_await write_stream(version, resp, keep_alive);
    } else {
      // A whole reply usually fits in the socket's send buffer: written at once, without waiting.
      std::array<asio::const_buffer, 2> buffers = whole_reply(version, resp, keep_alive);
      written = write_now(buffers);
      if (written && buffers[0].size() + buffers[1].size() > 0) written = co_await write_rest(buffers);
    }
    watch_stop();
    resp = Response();  // ends a streamed body before the next request
    // The room of an ordinary request's fields is kept for the next; a large block's goes.
    if (req.headers.texts().size() <= kKeptFieldText) {
      spare_fields_ = std::move(req.headers);
      spare_fields_.clear();
    }
    req = Request();
    if (!written || peer_gone_) co_return;
    if (keep_alive && !parser.is_done()) keep_alive = co_await drain_body();
    if (!keep_alive) {
      co_await close_gracefully();
      co_return;
    }
  }
}

bool H1Connection::wants_h2c_upgrade(const Request& req) const {
  // Only requests without a body switch; others are answered over HTTP/1.1 (the upgrade is optional).
  const auto connection = req.headers.first("connection").value_or("");
  return parser_->version() == 11 && parser_->is_done() &&
         has_token(req.headers.first("upgrade").value_or(""), "h2c") && has_token(connection, "upgrade") &&
         has_token(connection, "http2-settings") && req.headers.contains("http2-settings");
}

std::array<asio::const_buffer, 2> H1Connection::whole_reply(unsigned version, const Response& resp, bool keep_alive) {
  const bool no_body = resp.status < 200 || resp.status == 204 || resp.status == 304;
  reply_head_.clear();
  append_reply_head(reply_head_, version, resp, keep_alive, no_body ? Framing::None : Framing::Length,
                    resp.body.size());
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(reply_head_), asio::buffer(resp.body)};
  // A reply to HEAD announces the length of its body but never sends it.
  if (no_body || head_request_) buffers[1] = asio::const_buffer();
  return buffers;
}

asio::awaitable<bool> H1Connection::write_stream(unsigned version, Response& resp, bool& keep_alive) {
  reply_head_.clear();
  // A streamed body: chunked on HTTP/1.1; on HTTP/1.0 the end of the body is the end of the connection.
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  append_reply_head(reply_head_, version, resp, keep_alive, chunked ? Framing::Chunked : Framing::Close, 0);
  if (!co_await write_raw(reply_head_)) co_return false;
  if (head_request_) co_return true;  // the stream is never pulled
  std::string frame;
  for (;;) {
    std::optional<std::string> piece = co_await resp.stream->next();
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end the body
    if (chunked) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
      frame.assign(size, static_cast<std::size_t>(n));
      frame += *piece;
      frame += "\r\n";
      if (!co_await write_raw(frame)) co_return false;
    } else if (!co_await write_raw(*piece)) {
      co_return false;
    }
  }
  if (chunked && !co_await write_raw("0\r\n\r\n")) co_return false;
  co_return true;
}

// Reads body bytes into [data, data + size) until it is full or the body has ended. Each read waits at
// most the body time for the client to send something.
asio::awaitable<std::pair<error_code, std::size_t>> H1Connection::read_body_some(char* data, std::size_t size) {
  parser_->body_buffer(data, size);
  parser_->eager(true);
  auto placed = [&] { return size - parser_->body_room(); };
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->feed(buffered(), ec));
      if (ec == bhttp::error::need_buffer || (!ec && (parser_->is_done() || parser_->body_room() == 0))) {
        co_return std::pair(error_code(), placed());
      }
      if (ec && ec != bhttp::error::need_more) co_return std::pair(ec, placed());
      if (!ec && buffer_.size() > 0) continue;
    }
    if (parser_->is_done()) co_return std::pair(error_code(), placed());
    deadline(limits_.body);
    error_code ec = co_await read_more();
    watchdog_.clear();
    if (ec) co_return std::pair(ec, placed());
  }
}

asio::awaitable<corvanti::Result<std::string, BodyError>> H1Connection::read_body(std::uint64_t exchange,
                                                                                  std::size_t limit) {
  using Result = corvanti::Result<std::string, BodyError>;
  if (exchange != exchange_ || !parser_) {
    co_return corvanti::err(BodyError{BodyError::Kind::Transport, "the request is over"});
  }
  if (parser_->is_done()) co_return std::string();
  const auto declared = parser_->content_length();
  if (declared && *declared > limit) {
    co_return corvanti::err(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
  }
  if (broken_ || input_closed_) {
    co_return corvanti::err(BodyError{BodyError::Kind::Transport, std::string(kCutBody)});
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n")) {
      broken_ = true;
      co_return corvanti::err(BodyError{BodyError::Kind::Transport, std::string(kCutBody)});
    }
  }

  paused_ = true;
  struct Resume {
    H1Connection* self;
    ~Resume() {
      self->paused_ = false;
      self->arm_watch();
    }
  } resume{this};

  std::string body;
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  while (!parser_->is_done()) {
    const std::size_t old = body.size();
    // Never hold more than limit + 1 bytes: one byte past the limit is enough to refuse. A declared
    // body is read into the room reserved for it and no further: growing the string past it for the
    // last read would copy the whole body into twice the room.
    std::size_t room = std::min(kReadChunk, limit + 1 - old);
    if (declared && old < *declared) room = std::min<std::size_t>(room, static_cast<std::size_t>(*declared) - old);
    body.resize(old + room);
    auto [ec, n] = co_await read_body_some(body.data() + old, room);
    body.resize(old + n);
    if (ec) {
      std::string text;
      if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
        input_closed_ = true;
        text = kCutBody;
      } else if (ec == asio::error::timed_out) {
        broken_ = true;
        text = kBodyTimedOut;
      } else {
        broken_ = true;
        text = ec.message();
      }
      co_return Result(corvanti::err(BodyError{BodyError::Kind::Transport, std::move(text)}));
    }
    if (body.size() > limit) {
      co_return Result(corvanti::err(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
    }
  }
  co_return body;
}

asio::awaitable<bool> H1Connection::drain_body() {
  std::string scratch(kReadChunk, '\0');
  std::uint64_t drained = 0;
  while (!parser_->is_done()) {
    auto [ec, n] = co_await read_body_some(scratch.data(), scratch.size());
    drained += n;
    if (ec || drained > kDrainLimit) co_return false;
  }
  co_return true;
}

asio::awaitable<void> H1Connection::reply_to_bad_request(const error_code& ec) {
  if (!is_parse_error(ec)) co_return;  // the connection closed, failed or timed out: nothing to answer
  const char* status = ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request";
  std::string reply = std::string("HTTP/1.1 ") + status + "\r\ncontent-length: 0\r\nconnection: close\r\ndate: " +
                      http_date() + "\r\n\r\n";
  if (co_await write_raw(reply)) co_await close_gracefully();
}

asio::awaitable<bool> H1Connection::write_raw(std::string_view bytes) {
  co_return co_await write_buffers({asio::const_buffer(bytes.data(), bytes.size()), asio::const_buffer()});
}

// Writes both buffers whole: what the socket takes at once, then the rest as it drains.
asio::awaitable<bool> H1Connection::write_buffers(std::array<asio::const_buffer, 2> buffers) {
  if (!write_now(buffers)) co_return false;
  if (buffers[0].size() + buffers[1].size() == 0) co_return true;
  co_return co_await write_rest(buffers);
}

// Drops the first `n` bytes of the two buffers.
void advance(std::array<asio::const_buffer, 2>& buffers, std::size_t n) {
  const std::size_t first = std::min(n, buffers[0].size());
  buffers[0] += first;
  buffers[1] += n - first;
}

bool H1Connection::write_now(std::array<asio::const_buffer, 2>& buffers) {
  // A reply usually fits in the socket's send buffer: written at once, it needs no trip through the
  // event loop.
  error_code ec;
  const std::size_t n = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
  advance(buffers, n);
  return true;
}

// Each write waits at most the reply time for the client to take bytes; a client that takes none for
// that long counts as gone.
asio::awaitable<bool> H1Connection::write_rest(std::array<asio::const_buffer, 2> buffers) {
  while (buffers[0].size() + buffers[1].size() > 0) {
    deadline(limits_.reply);
    auto [ec, n] = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    watchdog_.clear();
    if (ec) co_return false;
    advance(buffers, n);
  }
  co_return true;
}

asio::awaitable<void> H1Connection::close_gracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  const bool unread = (parser_ && !parser_->is_done()) || buffer_.size() > 0 || socket_.available(ec) > 0;
  if (unread && !input_closed_) {
    deadline(kLingerTime);  // the watchdog ends the reads below once it passes
    std::string scratch(kReadChunk, '\0');
    std::uint64_t dropped = 0;
    while (dropped <= kDrainLimit) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      dropped += n;
    }
    watchdog_.clear();
  }
  socket_.close(ec);
}

void H1Connection::watch_start() {
  watching_ = true;
  paused_ = false;
  peer_gone_ = false;
  // Armed once the handler has had its turn: a handler that answers without waiting is done (and the
  // watch stopped) before that, so it costs no wait on the socket. When the connection runs on from
  // the read of this request's head, the read's completion arms it as soon as the handler waits;
  // otherwise (a head that was read with an earlier request) it is armed from the event loop.
  if (resumed_by_head_read_) return;
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->arm_watch(); });
}

template <class Handler>
void H1Connection::read_head_bytes(Handler handler, asio::mutable_buffer into) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  socket_.async_read_some(
      into, asio::bind_cancellation_slot(slot, [self = shared_from_this(), handler = std::move(handler)](
                                                   const error_code& ec, std::size_t n) mutable {
        // Resumes the connection, which returns here once it waits again: for the next bytes, or in a
        // handler of the request these bytes completed.
        self->resumed_by_head_read_ = true;
        struct Done {
          H1Connection& c;
          ~Done() { c.resumed_by_head_read_ = false; }
        } done{*self};
        std::move(handler)(ec, n);
        if (self->watching_) self->arm_watch();
      }));
}

void H1Connection::watch_stop() {
  // A wait still pending stays: it completes with the next bytes, finds the watch off and ends, and
  // the next request's watch does not need a new one.
  watching_ = false;
}

void H1Connection::arm_watch() {
  if (!watching_ || paused_ || waiting_ || input_closed_ || buffer_.size() >= kBufferLimit) return;
  waiting_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_cancellation_slot(wait_cancel_.slot(), [self = shared_from_this()](const error_code& ec) {
                       // A plain completion handler: nothing may escape it into the event loop.
                       try {
                         self->on_readable(ec);
                       } catch (const std::exception& e) {
                         logging::get("http")->debug("[http] disconnect watch failed: {}", e.what());
                         self->peer_gone();
                       }
                     }));
}

void H1Connection::on_readable(const error_code& ec) {
  waiting_ = false;
  // Once a body read has seen the client's end of input, the reply still goes out: the end of input
  // is no longer news of the client leaving.
  if (!watching_ || paused_ || input_closed_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    peer_gone();
    return;
  }
  // Keep whatever arrived (the start of a pipelined request) for the next round.
  while (buffer_.size() < buffer_.max_size()) {
    error_code rec;
    const std::size_t n = socket_.read_some(buffer_.prepare(read_room()), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) break;
    if (rec) {
      peer_gone();
      return;
    }
    buffer_.commit(n);
  }
  arm_watch();
}

void H1Connection::peer_gone() {
  peer_gone_ = true;
  watching_ = false;
  control_->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<ConnectionControl> control, std::string initial, const Handler& app) {
  auto conn = std::make_shared<H1Connection>(std::move(control), initial, app);
  co_await conn->run();
}

}  // namespace http::detail
