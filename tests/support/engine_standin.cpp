/*
 * Runs an HTTP/1.1 server on loopback that stands in for the model engine, with helpers that build
 * its canned JSON. An accept loop on a private one-thread io_context spawns a serve coroutine per
 * connection. That coroutine parses each request with Beast, records it, and takes a Reply from
 * the path's queue, else from its handler, else from default_reply's model catalogue. answer then
 * writes the reply with its scripted delays, chunking and ending, watching for the client leaving
 * during pauses. Scripted and recorded state sits under one mutex, and changed is notified on each
 * change so the wait_for_* methods can block.
 */
#include "support/engine_standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "support/subprocess.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// --- canned JSON ---

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
constexpr std::string_view kCreatedAt = "\"created_at\":\"2026-01-01T00:00:00Z\"";
}

// Builds one chat stream line for model m. A done line also carries done_reason stop, while a line
// not done carries only done false. thinking goes inside message, and only when it is given.
std::string chat_line(std::string_view content, std::optional<std::string_view> thinking, bool done) {
  std::string out = "{\"model\":\"m\"," + std::string(kCreatedAt) +
                    ",\"message\":{\"role\":\"assistant\",\"content\":" + json_quote(content);
  if (thinking) out += ",\"thinking\":" + json_quote(*thinking);
  out += "},\"done\":";
  out += done ? "true,\"done_reason\":\"stop\"}" : "false}";
  return out;
}

// Like chat_line, but the text is the top-level response member, and a done line ends with a fixed
// context array.
std::string generate_line(std::string_view response, bool done) {
  std::string out = "{\"model\":\"m\"," + std::string(kCreatedAt) + ",\"response\":" + json_quote(response) +
                    ",\"done\":";
  out += done ? "true,\"done_reason\":\"stop\",\"context\":[1,2,3]}" : "false}";
  return out;
}

std::string error_line(std::string_view message) { return "{\"error\":" + json_quote(message) + "}"; }

namespace {
// A single write with no delay; chunked stays false, so answer sends it with a Content-Length.
Reply whole_body(unsigned status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.writes = {{0ms, std::move(body)}};
  return r;
}
}  // namespace

Reply Reply::json(unsigned status, std::string body) {
  return whole_body(status, "application/json; charset=utf-8", std::move(body));
}

Reply Reply::text(unsigned status, std::string body) {
  return whole_body(status, "text/plain; charset=utf-8", std::move(body));
}

// The first line goes out at once and each later one after between. The newline is added here, so
// callers pass lines without one.
Reply Reply::ndjson(const std::vector<std::string>& lines, std::chrono::milliseconds between) {
  std::vector<BodyWrite> writes;
  for (std::size_t i = 0; i < lines.size(); ++i) writes.push_back({i == 0 ? 0ms : between, lines[i] + "\n"});
  return stream(std::move(writes));
}

// Streamed replies are always chunked, so writes can go out over time with no length known in
// advance; status keeps its default.
Reply Reply::stream(std::vector<BodyWrite> writes, std::string content_type) {
  Reply r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.writes = std::move(writes);
  r.chunked = true;
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  // Names compare case-insensitively by lower-casing both sides; the first match wins, and nullopt
  // means no header of that name.
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

// --- deterministic embeddings ---

std::vector<double> standin_embedding(std::string_view text, std::size_t dimensions) {
  // At least one element, so the modulo in flush never divides by zero.
  std::vector<double> v(std::max<std::size_t>(1, dimensions), 0.0);
  std::string word;
  // Each lower-cased alphanumeric word is hashed with a 64-bit xor-and-multiply loop and adds 1 to
  // the element at hash modulo size. Repeated words add up: a a b gives 2 in one element and 1 in
  // another, or 3 in one if the two hashes collide.
  auto flush = [&] {
    if (word.empty()) return;
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : word) {
      h ^= c;
      h *= 1099511628211ull;
    }
    v[h % v.size()] += 1.0;
    word.clear();
  };
  // Any byte that is not alphanumeric ends the current word; the last word is flushed after the
  // loop.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      word += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  flush();
  double norm = 0;
  for (double x : v) norm += x * x;
  // Text with no word gives a zero vector, which cannot be normalised, so it becomes the unit
  // vector along the first element.
  if (norm == 0) {
    v[0] = 1.0;
    return v;
  }
  // Dividing by the Euclidean length makes every vector unit length, so the dot product of two
  // vectors is their cosine. Counts of 2 and 1 give length sqrt 5, and elements of about 0.894427
  // and 0.447214.
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

namespace {

// --- minimal reading of the backend's request bodies (compact JSON the backend wrote) ---

// Reads the JSON string that starts at s[i] (the opening quote); advances i past it.
std::optional<std::string> read_json_string(std::string_view s, std::size_t& i) {
  // On success i ends just past the closing quote. An unterminated string or a cut escape gives
  // nullopt, and escapes not listed below (quote, backslash, slash) keep the character itself.
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= s.size()) return std::nullopt;
        unsigned cp = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16));
        // i now rests on the last hex digit; the loop's ++i steps past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          unsigned lo = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        // One to four bytes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
        // else four. For example, 0xE9 becomes 0xC3 0xA9.
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: out += s[i]; break;
    }
  }
  return std::nullopt;
}

// Finds the first "key": anywhere in the body, at any depth, and returns the offset just after the
// colon. This expects the compact JSON the backend writes, with no space before the value.
std::optional<std::size_t> member_value(std::string_view body, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  std::size_t p = body.find(needle);
  if (p == std::string_view::npos) return std::nullopt;
  return p + needle.size();
}

std::optional<std::string> string_member(std::string_view body, std::string_view key) {
  auto p = member_value(body, key);
  if (!p) return std::nullopt;
  return read_json_string(body, *p);
}

// A string member, or every string of an array member.
std::vector<std::string> strings_member(std::string_view body, std::string_view key) {
  std::vector<std::string> out;
  auto p = member_value(body, key);
  if (!p) return out;
  std::size_t i = *p;
  if (i < body.size() && body[i] == '"') {
    if (auto s = read_json_string(body, i)) out.push_back(*s);
    return out;
  }
  if (i >= body.size() || body[i] != '[') return out;
  ++i;
  while (i < body.size() && body[i] != ']') {
    if (body[i] == '"') {
      auto s = read_json_string(body, i);
      if (!s) break;
      out.push_back(*s);
    } else {
      ++i;
    }
  }
  return out;
}

// A plain text search for the compact form; any other spelling of the member counts as streaming.
bool stream_off(std::string_view body) { return body.find("\"stream\":false") != std::string_view::npos; }

std::string vector_json(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The text printf's "%.6f" gives, at a fraction of its cost (a third of an answer's time went
    // there). The elements are normalised, so the buffer always holds one; printf is the fallback.
    char buf[64];
    // Fixed notation with precision 6 gives the same text as %.6f, e.g. 0.894427 for 2 / sqrt 5.
    const auto written = std::to_chars(buf, buf + sizeof buf, v[i], std::chars_format::fixed, 6);
    if (i) out += ',';
    if (written.ec == std::errc()) {
      out.append(buf, written.ptr);
    } else {
      std::snprintf(buf, sizeof buf, "%.6f", v[i]);
      out += buf;
    }
  }
  return out + "]";
}

// Only the phrase comes from this table; an unlisted status still goes out with its own number,
// followed by the word Status.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The write with every marker replaced by the steady-clock time in nanoseconds.
std::string stamped(const std::string& bytes, const std::string& marker) {
  // The time is read once per call, so every marker in one write gets the same value. answer calls
  // this after the write's delay.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  std::string out;
  std::size_t from = 0;
  // Copies the text between markers and the time in place of each marker, then the tail. With
  // marker @T, a@Tb@T becomes a<now>b<now>.
  for (std::size_t at; (at = bytes.find(marker, from)) != std::string::npos; from = at + marker.size()) {
    out.append(bytes, from, at - from);
    out += now;
  }
  out.append(bytes, from, std::string::npos);
  return out;
}

}  // namespace

// --- the server ---

struct EngineStandin::Impl {
  // Run by thread alone, so every coroutine below runs on it; holders and the sockets are touched
  // only there.
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the fields below it except holders. It is mutable so that the const getters and wait
  // can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Per-path replies used once each, in order, ahead of any handler; std::less<> lets string_view
  // lookups skip building a string.
  std::map<std::string, std::deque<Reply>, std::less<>> queued;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>, std::less<>> handlers;
  bool strict_paths = false;
  KeptConnections kept = KeptConnections::Kept;
  // The catalogue default_reply answers from; pull adds to it and delete removes from it.
  std::vector<StandinModel> models = fixture_models();
  std::vector<LoadedModel> loaded;
  // Length of every embedding default_reply makes; its setter keeps it at least 1.
  std::size_t dimensions = 256;

  std::vector<RecordedRequest> recorded;
  // Connection ids start at 1 because accepted is incremented before use.
  std::uint64_t accepted = 0;
  std::size_t client_closed = 0;
  std::size_t open = 0;
  // Requests of each path whose reply has not ended. most_flying keeps the highest count each path
  // reached, and left_mid_reply counts the replies a client left before they ended.
  std::map<std::string, std::size_t, std::less<>> flying;
  std::map<std::string, std::size_t, std::less<>> most_flying;
  std::map<std::string, std::size_t, std::less<>> left_mid_reply;

  // Wakes replies that hold until enough requests of their path are in flight (io thread only).
  std::vector<std::shared_ptr<asio::steady_timer>> holders;

  // Blocks until pred holds or timeout passes and returns pred's last result. pred runs under the
  // mutex after each notification of changed, so it reads the fields directly.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> sock, std::uint64_t id);
  asio::awaitable<bool> pause(const std::shared_ptr<tcp::socket>& sock, std::chrono::milliseconds d);
  asio::awaitable<void> hold(const std::string& path, const Reply& r);
  enum class Outcome { Keep, Close, ClientLeft };
  asio::awaitable<Outcome> answer(const std::shared_ptr<tcp::socket>& sock, const Reply& r);
  Reply choose(const RecordedRequest& req);
  Reply default_reply(const RecordedRequest& req);
};

// Ends at the first accept error. Each connection gets the next id and a detached serve coroutine
// on the same context; the socket is shared so that pause's wait handler can keep it alive.
asio::awaitable<void> EngineStandin::Impl::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Sends each small write without waiting to merge it with the next; a failure to set the
    // option is ignored.
    s.set_option(tcp::no_delay(true), ec);
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = ++accepted;
      ++open;
      changed.notify_all();
    }
    asio::co_spawn(ctx, serve(std::make_shared<tcp::socket>(std::move(s)), id), asio::detached);
  }
}

// Waits `d`; returns false as soon as the client closes or resets the connection.
asio::awaitable<bool> EngineStandin::Impl::pause(const std::shared_ptr<tcp::socket>& sock, std::chrono::milliseconds d) {
  // The timer and the flag live in shared state because the read-wait handler can still run after
  // the coroutine has returned.
  struct State {
    explicit State(asio::io_context& c) : timer(c) {}
    asio::steady_timer timer;
    bool left = false;
  };
  auto st = std::make_shared<State>(ctx);
  st->timer.expires_after(d);
  // A readable socket during a pause means data or the peer's close. Peeking one byte without
  // consuming it tells them apart: 0 is an orderly close, and an error other than would-block is a
  // reset. Either one cancels the timer to end the pause early, while data of a next request stays
  // in place.
  sock->async_wait(tcp::socket::wait_read, [st, sock](const error_code& ec) {
    if (ec) return;
    char b;
    ssize_t n = ::recv(sock->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      st->left = true;
      st->timer.cancel();
    }
  });
  error_code ec;
  co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Cancelling the read wait once the timer has fired ends that wait with operation_aborted, whose
  // handler returns at once.
  sock->cancel(ec);
  co_return !st->left;
}

// Loops until the path's in-flight count reaches hold_until_in_flight or hold_deadline has passed
// since the call. Each round parks on a timer set to the deadline, which serve cancels when a
// request arrives so that the count is checked again.
asio::awaitable<void> EngineStandin::Impl::hold(const std::string& path, const Reply& r) {
  const auto deadline = std::chrono::steady_clock::now() + r.hold_deadline;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      auto it = flying.find(path);
      if (it != flying.end() && it->second >= r.hold_until_in_flight) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto timer = std::make_shared<asio::steady_timer>(ctx, deadline);
    holders.push_back(timer);
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Tell the other holders that one more is in flight (they recheck).
  for (auto& t : holders) t->cancel();
  holders.clear();
}

// Writes the reply; tells whether the connection can serve another request.
asio::awaitable<EngineStandin::Impl::Outcome> EngineStandin::Impl::answer(const std::shared_ptr<tcp::socket>& sock,
                                                                         const Reply& r) {
  // never_answer waits stall_for without writing a byte and then closes, or reports ClientLeft if
  // the client went first.
  if (r.never_answer) co_return co_await pause(sock, r.stall_for) ? Outcome::Close : Outcome::ClientLeft;
  if (r.head_delay.count() > 0 && !co_await pause(sock, r.head_delay)) co_return Outcome::ClientLeft;
  // answer_when is polled every millisecond until it holds or hold_deadline passes; after the
  // deadline the reply is sent anyway.
  if (r.answer_when) {
    const auto deadline = std::chrono::steady_clock::now() + r.hold_deadline;
    while (!r.answer_when() && std::chrono::steady_clock::now() < deadline) {
      if (!co_await pause(sock, 1ms)) co_return Outcome::ClientLeft;
    }
  }
  // Closes after the delays without sending a single byte.
  if (r.close_before_head) co_return Outcome::Close;
  std::size_t total = 0;
  for (const auto& w : r.writes) total += w.bytes.size();
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
  for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // A reply that does not finish claims one byte more than it sends, so the client finds the
    // body short: writes of 5 and 3 bytes announce 9.
    head += "Content-Length: " + std::to_string(total + (r.end == ReplyEnd::Finish ? 0 : 1)) + "\r\n";
  }
  if (r.close_after) head += "Connection: close\r\n";
  head += "\r\n";
  error_code ec;
  co_await asio::async_write(*sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Outcome::ClientLeft;
  for (const auto& w : r.writes) {
    if (w.delay.count() > 0 && !co_await pause(sock, w.delay)) co_return Outcome::ClientLeft;
    // Markers are replaced after the write's delay, so the stamp is the time of sending.
    std::string bytes = r.stamp_marker.empty() ? w.bytes : stamped(w.bytes, r.stamp_marker);
    std::string data;
    if (r.chunked) {
      if (bytes.empty()) continue;  // an empty chunk would end the body
      char size[24];
      // The chunk size is in hex, so a 26-byte write goes out as 1a, CRLF, the bytes, CRLF.
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      data = size + bytes + "\r\n";
    } else {
      data = std::move(bytes);
    }
    co_await asio::async_write(*sock, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Outcome::ClientLeft;
  }
  // Finish closes a chunked body with the zero chunk and keeps the connection unless close_after
  // is set. Stall stays silent for stall_for. Cut shuts both directions and leaves the close to
  // serve. Reset sets linger to zero so that close sends a reset instead of an orderly close.
  switch (r.end) {
    case ReplyEnd::Finish:
      if (r.chunked) {
        co_await asio::async_write(*sock, asio::buffer(std::string_view("0\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Outcome::ClientLeft;
      }
      co_return r.close_after ? Outcome::Close : Outcome::Keep;
    case ReplyEnd::Stall:
      co_return co_await pause(sock, r.stall_for) ? Outcome::Close : Outcome::ClientLeft;
    case ReplyEnd::Cut:
      sock->shutdown(tcp::socket::shutdown_both, ec);
      co_return Outcome::Close;
    case ReplyEnd::Reset:
      sock->set_option(asio::socket_base::linger(true, 0), ec);
      sock->close(ec);
      co_return Outcome::Close;
  }
  co_return Outcome::Close;
}

// One request at a time per connection. The flat buffer lives across requests, so bytes read past
// one request begin the next.
asio::awaitable<void> EngineStandin::Impl::serve(std::shared_ptr<tcp::socket> sock, std::uint64_t id) {
  beast::flat_buffer buffer;
  bool client_left = false;
  for (bool served_one = false;; served_one = true) {
    beast::http::request_parser<beast::http::string_body> parser;
    // Raises Beast's default body limit to 1 GiB so that large request bodies are read whole.
    parser.body_limit(std::uint64_t{1} << 30);
    error_code ec;
    co_await beast::http::async_read(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // These errors mean the peer closed or reset the connection, and they are counted in
    // client_closed; any other read error closes without counting.
    if (ec) {
      client_left = ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == beast::http::error::partial_message;
      break;
    }
    auto& msg = parser.get();
    RecordedRequest req;
    req.connection = id;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // The path drops the query string; queued replies, handlers and counters are all keyed by it.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.arrived = std::chrono::steady_clock::now();
    Reply reply;
    KeptConnections kept_mode;
    {
      std::lock_guard lock(mutex);
      kept_mode = kept;
      // In this mode every request after the first on a connection is recorded but is neither
      // counted in flight nor answered.
      if (served_one && kept_mode == KeptConnections::DroppedOnNextRequest) {
        // Recorded like any request, then the connection closes without a status line.
        recorded.push_back(req);
        changed.notify_all();
        break;
      }
      recorded.push_back(req);
      std::size_t n = ++flying[req.path];
      auto& most = most_flying[req.path];
      most = std::max(most, n);
      changed.notify_all();
      reply = choose(req);
    }
    // A new request wakes every holder so that it rechecks its count.
    for (auto& t : holders) t->cancel();
    holders.clear();
    if (reply.hold_until_in_flight > 0) co_await hold(req.path, reply);
    const Outcome outcome = co_await answer(sock, reply);
    {
      std::lock_guard lock(mutex);
      // The count drops once the reply ends, however it ended.
      --flying[req.path];
      if (outcome == Outcome::ClientLeft) ++left_mid_reply[req.path];
      changed.notify_all();
    }
    if (outcome != Outcome::Keep) {
      client_left = outcome == Outcome::ClientLeft;
      break;
    }
    // Serves one request per connection even when the reply allowed keeping it.
    if (kept_mode == KeptConnections::ClosedAfterReply) break;
  }
  error_code ec;
  // Also closes the socket that a Cut ending only shut down.
  sock->close(ec);
  {
    std::lock_guard lock(mutex);
    --open;
    if (client_left) ++client_closed;
    changed.notify_all();
  }
}

Reply EngineStandin::Impl::choose(const RecordedRequest& req) {
  // With strict_paths, a target containing a double slash gets a plain-text 404 before any script
  // is looked at.
  if (strict_paths && req.target.find("//") != std::string::npos) return Reply::text(404, "404 page not found");
  auto q = queued.find(req.path);
  // A path whose queue has run dry falls through to its handler or the default, so once() replies
  // come before an on() reply.
  if (q != queued.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  auto h = handlers.find(req.path);
  if (h != handlers.end()) return h->second(req);
  return default_reply(req);
}

namespace {

// A model name as the engine compares it: lower-cased, with ":latest" when it names no tag.
std::string normal_name(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t slash = n.rfind('/');
  // A colon after the last slash marks a tag. Qwen3 becomes qwen3:latest, and host:5000/model
  // becomes host:5000/model:latest because its colon comes before the slash.
  if (n.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) n += ":latest";
  return n;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Splits before each space and keeps the space at the start of the next piece, so joined pieces
  // give the text back: a b c gives a, space b, space c. Empty text gives no pieces.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
    }
  }
  return pieces;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Runs under the mutex through choose, so it may change models as pull and delete do.
Reply EngineStandin::Impl::default_reply(const RecordedRequest& req) {
  const std::string& p = req.path;
  // The engine reads "model", and the older "name" where it has none (pull, delete).
  const std::optional<std::string> named =
      string_member(req.body, "model") ? string_member(req.body, "model") : string_member(req.body, "name");
  const std::string model = named.value_or("m");
  const std::string head = "{\"model\":" + json_quote(model) + "," + std::string(kCreatedAt);
  auto find_model = [&](const std::string& name) -> std::vector<StandinModel>::iterator {
    const std::string wanted = normal_name(name);
    return std::find_if(models.begin(), models.end(),
                        [&](const StandinModel& m) { return normal_name(m.name) == wanted; });
  };
  auto details_json = [](const StandinModel& m) {
    return "{\"parent_model\":\"\",\"format\":\"gguf\",\"family\":" + json_quote(m.family) + ",\"families\":[" +
           json_quote(m.family) + "],\"parameter_size\":" + json_quote(m.parameter_size) +
           ",\"quantization_level\":" + json_quote(m.quantization) + "}";
  };
  if (p == "/api/version") return Reply::json(200, "{\"version\":\"0.6.0\"}");
  if (p == "/api/tags") {
    std::string out = "{\"models\":[";
    for (std::size_t i = 0; i < models.size(); ++i) {
      const auto& m = models[i];
      if (i) out += ',';
      out += "{\"name\":" + json_quote(m.name) + ",\"model\":" + json_quote(m.name) +
             ",\"modified_at\":\"2026-01-01T00:00:00Z\",\"size\":" + std::to_string(m.size) +
             ",\"digest\":" + json_quote(m.digest) + ",\"details\":" + details_json(m) + "}";
    }
    return Reply::json(200, out + "]}");
  }
  if (p == "/api/ps") {
    std::string out = "{\"models\":[";
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      const auto& m = loaded[i];
      if (i) out += ',';
      out += "{\"name\":" + json_quote(m.name) + ",\"model\":" + json_quote(m.name) +
             ",\"size\":" + std::to_string(m.size) + ",\"size_vram\":" + std::to_string(m.size_vram) + "}";
    }
    return Reply::json(200, out + "]}");
  }
  if (p == "/api/pull") {
    // With "stream":false the engine answers once, when the download has ended.
    if (find_model(model) == models.end()) {
      StandinModel pulled;
      pulled.name = model;
      models.push_back(std::move(pulled));
    }
    if (stream_off(req.body)) return Reply::json(200, "{\"status\":\"success\"}");
    return Reply::ndjson({"{\"status\":\"pulling manifest\"}", "{\"status\":\"verifying sha256 digest\"}",
                          "{\"status\":\"writing manifest\"}", "{\"status\":\"success\"}"});
  }

  // Any other path gets a plain-text 404 before the model is looked up.
  const bool names_a_model = p == "/api/chat" || p == "/api/generate" || p == "/api/embed" ||
                             p == "/api/embeddings" || p == "/api/show" || p == "/api/delete";
  if (!names_a_model) return Reply::text(404, "404 page not found");
  const auto installed = find_model(model);
  // Names match after normal_name, so llama3.2 finds llama3.2:latest.
  if (installed == models.end()) return Reply::json(404, error_line("model '" + model + "' not found"));

  if (p == "/api/chat" || p == "/api/generate") {
    const bool chat = p == "/api/chat";
    // Only models with the thinking capability think, and not when the request has think false.
    const bool thinks = has(installed->capabilities, "thinking") &&
                        req.body.find("\"think\":false") == std::string::npos;
    auto piece_json = [&](std::string_view text, std::optional<std::string_view> thinking) {
      if (chat) {
        std::string m = ",\"message\":{\"role\":\"assistant\",\"content\":" + json_quote(text);
        if (thinking) m += ",\"thinking\":" + json_quote(*thinking);
        return m + "}";
      }
      std::string m = ",\"response\":" + json_quote(text);
      if (thinking) m += ",\"thinking\":" + json_quote(*thinking);
      return m;
    };
    const std::optional<std::string_view> all_thinking =
        thinks ? std::optional<std::string_view>(kDefaultThinking) : std::nullopt;
    if (stream_off(req.body)) {
      // A generate request with stream false and an empty prompt is answered as a load, with an
      // empty response and done_reason load. A missing prompt defaults to x here, so only a prompt
      // that is present and empty takes this path.
      if (!chat && string_member(req.body, "prompt").value_or("x").empty()) {
        return Reply::json(200, head + ",\"response\":\"\",\"done\":true,\"done_reason\":\"load\"}");
      }
      return Reply::json(200, head + piece_json(kDefaultAnswer, all_thinking) + ",\"done\":true,\"done_reason\":\"stop\"}");
    }
    std::vector<std::string> lines;
    // A streamed reply sends the thinking pieces first, each with empty content, then the answer's
    // pieces, then a done line with empty text; generate's done line adds a context array.
    if (thinks) {
      for (const auto& piece : words_of(kDefaultThinking)) lines.push_back(head + piece_json("", piece) + ",\"done\":false}");
    }
    for (const auto& piece : words_of(kDefaultAnswer)) lines.push_back(head + piece_json(piece, std::nullopt) + ",\"done\":false}");
    lines.push_back(head + piece_json("", std::nullopt) + ",\"done\":true,\"done_reason\":\"stop\"" +
                    (chat ? "}" : ",\"context\":[1,2,3]}"));
    return Reply::ndjson(lines);
  }
  if (p == "/api/embed") {
    std::string out = "{\"model\":" + json_quote(model) + ",\"embeddings\":[";
    std::vector<std::string> inputs = strings_member(req.body, "input");
    // A plain empty string as input gives no embeddings, while an array holding one empty string
    // still gives one. string_member succeeds only on a plain string value, which tells the two
    // apart.
    if (inputs.size() == 1 && inputs[0].empty() && string_member(req.body, "input")) inputs.clear();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (i) out += ',';
      out += vector_json(standin_embedding(inputs[i], dimensions));
    }
    return Reply::json(200, out + "]}");
  }
  if (p == "/api/embeddings") {
    const std::string prompt = string_member(req.body, "prompt").value_or("");
    // An empty or missing prompt gives an empty embedding array.
    if (prompt.empty()) return Reply::json(200, "{\"embedding\":[]}");
    return Reply::json(200, "{\"embedding\":" + vector_json(standin_embedding(prompt, dimensions)) + "}");
  }
  if (p == "/api/show") {
    const StandinModel& m = *installed;
    std::string info = "{\"general.architecture\":" + json_quote(m.family);
    // The key is prefixed with the family, so the fixture's qwen3:8b reports qwen3.context_length
    // as 32768.
    if (m.context_length) info += "," + json_quote(m.family + ".context_length") + ":" + std::to_string(*m.context_length);
    info += "}";
    std::string caps = "[";
    for (std::size_t i = 0; i < m.capabilities.size(); ++i) caps += (i ? "," : "") + json_quote(m.capabilities[i]);
    caps += "]";
    return Reply::json(200, "{\"license\":\"\",\"modelfile\":\"\",\"parameters\":\"\",\"template\":\"\",\"details\":" +
                                details_json(m) + ",\"model_info\":" + info + ",\"capabilities\":" + caps + "}");
  }
  // /api/delete
  models.erase(installed);
  return Reply{};
}

// Every fixture model has a context length of 32768. Only qwen3:8b has thinking, and the two
// nomic-bert models only embedding.
std::vector<StandinModel> fixture_models() {
  auto model = [](std::string name, std::string family, std::vector<std::string> capabilities) {
    StandinModel m;
    m.name = std::move(name);
    m.family = std::move(family);
    m.capabilities = std::move(capabilities);
    m.context_length = 32768;
    return m;
  };
  return {model("m:latest", "llama", {"completion"}),
          model("llama3.2:latest", "llama", {"completion", "tools"}),
          model("qwen2.5-coder:1.5b", "qwen2", {"completion"}),
          model("qwen3:8b", "qwen3", {"completion", "tools", "thinking"}),
          model("e:latest", "nomic-bert", {"embedding"}),
          model("nomic-embed-text:latest", "nomic-bert", {"embedding"})};
}

// The port is bound and listening before the thread starts, so port() is valid once the
// constructor returns, and early connections wait in the backlog.
EngineStandin::EngineStandin() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx.run(); });
}

// Stopping the context leaves the coroutines where they are. Joining the thread ensures that none
// runs once Impl is destroyed after this body.
EngineStandin::~EngineStandin() {
  impl_->ctx.stop();
  impl_->thread.join();
}

std::uint16_t EngineStandin::port() const { return impl_->port; }
std::string EngineStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// The same port with the all-zeros host address instead of loopback.
std::string EngineStandin::remote_base_url() const { return "http://0.0.0.0:" + std::to_string(impl_->port); }

// Per path, queued replies are used in the order given, ahead of any on() handler.
void EngineStandin::once(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[std::move(path)].push_back(std::move(reply));
}

void EngineStandin::on(std::string path, Reply reply) {
  // The reply is copied for each request, so it answers any number of times.
  on(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void EngineStandin::on(std::string path, std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier handler of the path.
  impl_->handlers[std::move(path)] = std::move(handler);
}

// Drops both the queue and the handler of the path, so it falls back to default_reply.
void EngineStandin::unscript(std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->queued.find(path); it != impl_->queued.end()) impl_->queued.erase(it);
  if (auto it = impl_->handlers.find(path); it != impl_->handlers.end()) impl_->handlers.erase(it);
}

void EngineStandin::set_kept_connections(KeptConnections mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->kept = mode;
}

void EngineStandin::set_strict_paths(bool strict) {
  std::lock_guard lock(impl_->mutex);
  impl_->strict_paths = strict;
}

void EngineStandin::set_models(std::vector<StandinModel> models) {
  std::lock_guard lock(impl_->mutex);
  impl_->models = std::move(models);
}

void EngineStandin::set_loaded(std::vector<LoadedModel> loaded) {
  std::lock_guard lock(impl_->mutex);
  impl_->loaded = std::move(loaded);
}

void EngineStandin::set_embedding_dimensions(std::size_t dimensions) {
  std::lock_guard lock(impl_->mutex);
  impl_->dimensions = std::max<std::size_t>(1, dimensions);
}

std::vector<RecordedRequest> EngineStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, so the caller reads it while new requests keep arriving.
  return impl_->recorded;
}

void EngineStandin::forget_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

std::vector<RecordedRequest> EngineStandin::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t EngineStandin::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t EngineStandin::client_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closed;
}

std::size_t EngineStandin::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::size_t EngineStandin::in_flight(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->flying.find(path);
  return it == impl_->flying.end() ? 0 : it->second;
}

std::size_t EngineStandin::max_in_flight(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->most_flying.find(path);
  return it == impl_->most_flying.end() ? 0 : it->second;
}

std::size_t EngineStandin::abandoned(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->left_mid_reply.find(path);
  return it == impl_->left_mid_reply.end() ? 0 : it->second;
}

bool EngineStandin::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // Blocks the calling thread on changed and returns false if the timeout passes first.
  return impl_->wait(timeout, [&] { return impl_->recorded.size() >= count; });
}

bool EngineStandin::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->client_closed >= count; });
}

bool EngineStandin::wait_for_abandoned(std::string_view path, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    auto it = impl_->left_mid_reply.find(path);
    return it != impl_->left_mid_reply.end() && it->second >= count;
  });
}

bool EngineStandin::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  // An exact match, so a count of 0 waits until every connection has closed.
  return impl_->wait(timeout, [&] { return impl_->open == count; });
}

std::uint16_t closed_port() {
  // Bound for the rest of the process, never listening: connecting is refused, and no other process
  // (a parallel test's server) can be given the port meanwhile.
  return hold_loopback_port(false);
}

}  // namespace test_support
