// How a handler's reply fields go out on each protocol: the exact HTTP/1.1 head (names as given, line
// breaks made blanks, the framing fields the server's own, the handler's Date kept) and the HTTP/2
// field list (names lower-cased, line breaks and NUL made blanks, connection-specific fields left out).

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"
#include "server_core/rate_limit.hpp"
#include "support/backend.hpp"
#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct ReplyFieldsCase {
  const char* what;
  Fields given;                    // the handler's fields, in order
  std::string http1;               // the header lines they become on HTTP/1.1, in order
  bool own_date;                   // the handler gave a Date: the server adds none
  std::optional<Fields> http2;     // the fields they become on HTTP/2 (none: not asked over HTTP/2)
};

// The HTTP/2 date a reply carries when the handler gives none is the server's: any value.
constexpr const char* kAnyDate = "*";

// Heads far longer than an ordinary reply's: many fields, and one value of 60,000 bytes with line
// breaks in it.
ReplyFieldsCase many_fields_case() {
  ReplyFieldsCase k{"300 fields", {}, "", false, Fields{}};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "X-Field-" + std::to_string(i);
    const std::string value = std::string(static_cast<std::size_t>(i % 40), 'v') + std::to_string(i);
    k.given.emplace_back(name, value);
    k.http1 += name + ": " + value + "\r\n";
    k.http2->emplace_back("x-field-" + std::to_string(i), value);
  }
  return k;
}
ReplyFieldsCase long_value_case() {
  std::string value;
  std::string blanked;
  for (int i = 0; i < 6'000; ++i) {
    value += i % 7 == 0 ? "line\r\nbrk." : "0123456789";
    blanked += i % 7 == 0 ? "line  brk." : "0123456789";
  }
  return {"a value of 60,000 bytes", {{"x-long", value}, {"x-after", "1"}}, "x-long: " + blanked + "\r\nx-after: 1\r\n",
          false, Fields{{"x-long", blanked}, {"x-after", "1"}}};
}

const std::vector<ReplyFieldsCase>& reply_fields_cases() {
  static const std::vector<ReplyFieldsCase> cases = {
      {"no fields", {}, "", false, Fields{}},
      {"names keep their case on HTTP/1.1", {{"X-Mixed-Case", "v"}}, "X-Mixed-Case: v\r\n", false,
       Fields{{"x-mixed-case", "v"}}},
      {"line breaks in a value", {{"x-a", "one\r\ntwo\nthree\rfour"}}, "x-a: one  two three four\r\n", false,
       Fields{{"x-a", "one  two three four"}}},
      {"line breaks in a name", {{"x-b\r\nx-c", "v"}}, "x-b  x-c: v\r\n", false, std::nullopt},
      {"NUL in a value", {{"x-d", "a\0b"s}}, "x-d: a\0b\r\n"s, false, Fields{{"x-d", "a b"}}},
      {"the framing fields are the server's",
       {{"Content-Length", "99"}, {"Connection", "close"}, {"Transfer-Encoding", "chunked"}, {"x-e", "1"}},
       "x-e: 1\r\n", false, Fields{{"x-e", "1"}}},
      {"connection-specific fields on HTTP/2 only", {{"Keep-Alive", "timeout=5"}, {"Upgrade", "h2c"}},
       "Keep-Alive: timeout=5\r\nUpgrade: h2c\r\n", false, Fields{}},
      {"the handler's date", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", true,
       Fields{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
      {"repeated names in order", {{"x-r", "1"}, {"X-R", "2"}, {"x-s", ""}}, "x-r: 1\r\nX-R: 2\r\nx-s: \r\n", false,
       Fields{{"x-r", "1"}, {"x-r", "2"}, {"x-s", ""}}},
      many_fields_case(),
      long_value_case(),
  };
  return cases;
}

// What the CORS layer adds to every reply on the way out.
constexpr const char* kCorsLines =
    "access-control-expose-headers: x-corvanti-token\r\n"
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";
const Fields kCorsFields = {
    {"access-control-expose-headers", "x-corvanti-token"},
    {"vary", "origin, access-control-request-method, access-control-request-headers"},
};

// A streamed body of two pieces, "ab" and "cd".
class TwoPieces final : public http::BodyStream {
 public:
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_ == 2) co_return std::nullopt;
    co_return ++sent_ == 1 ? "ab" : "cd";
  }

 private:
  int sent_ = 0;
};

http::Router reply_fields_routes() {
  http::Router r;
  for (std::size_t i = 0; i < reply_fields_cases().size(); ++i) {
    r.get("/test/fields/" + std::to_string(i), [i](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp(200);
      resp.body = "x";
      for (const auto& [name, value] : reply_fields_cases()[i].given) resp.headers.add(name, value);
      co_return resp;
    });
  }
  for (unsigned status : {200u, 204u, 304u, 404u, 299u}) {
    auto reply = [status](http::Request&) -> asio::awaitable<http::Response> {
      http::Response resp(status);
      resp.body = "x";  // never sent with a status that has no body
      co_return resp;
    };
    r.get("/test/status/" + std::to_string(status), reply);
    r.route("HEAD", "/test/status/" + std::to_string(status), reply);
  }
  auto stream = [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response resp(200);
    resp.stream = std::make_shared<TwoPieces>();
    co_return resp;
  };
  r.get("/test/stream", stream);
  r.route("HEAD", "/test/stream", stream);
  return r;
}

class ReplyFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::TestBackend::Options options;
    options.extra_routes = reply_fields_routes();
    // Every check opens a new window: these tests are about the replies, not the limiter.
    options.buckets = std::make_shared<rate_limit::Buckets>([t = std::make_shared<std::atomic<long>>(0)] {
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * ++*t);
    });
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
  }
  std::unique_ptr<test_support::TestBackend> backend;
};

TEST_F(ReplyFieldsTest, Http1HeadIsExact) {
  test_support::Http1Connection c(backend->port());
  for (std::size_t i = 0; i < reply_fields_cases().size(); ++i) {
    const ReplyFieldsCase& k = reply_fields_cases()[i];
    auto r = c.request("GET", "/test/fields/" + std::to_string(i), {backend->token_header()});
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->body, "x") << k.what;
    // The server's date changes every second: compared as a pattern.
    const std::string head =
        k.own_date ? r->head
                   : std::regex_replace(r->head,
                                        std::regex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                   "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"),
                                        "\r\nDate: *\r\n");
    const std::string expected = "HTTP/1.1 200 OK\r\n" + k.http1 + kCorsLines + (k.own_date ? "" : "Date: *\r\n") +
                                 "Content-Length: 1\r\n\r\n";
    EXPECT_EQ(head, expected) << k.what;
  }
}

TEST_F(ReplyFieldsTest, Http2FieldsAreLowerCaseAndClean) {
  test_support::Http2Connection c(backend->port());
  for (std::size_t i = 0; i < reply_fields_cases().size(); ++i) {
    const ReplyFieldsCase& k = reply_fields_cases()[i];
    if (!k.http2) continue;
    auto r = c.request("GET", "/test/fields/" + std::to_string(i), {backend->token_header()});
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200) << k.what;
    EXPECT_EQ(r->body, "x") << k.what;
    Fields expected = *k.http2;
    expected.insert(expected.end(), kCorsFields.begin(), kCorsFields.end());
    if (!k.own_date) expected.emplace_back("date", kAnyDate);
    expected.emplace_back("content-length", "1");
    Fields got = r->headers;
    for (auto& [name, value] : got) {
      if (name == "date" && !k.own_date && value.size() == 29 && value.ends_with(" GMT")) value = kAnyDate;
    }
    EXPECT_EQ(got, expected) << k.what;
  }
}

// The status line and the framing lines of an HTTP/1.x reply, and what follows the head, by the
// request's version, method and connection field and by the reply.
struct FramingCase {
  const char* what;
  std::string request_line;  // "GET /test/status/200 HTTP/1.1"
  std::string connection;    // the request's connection field ("": none)
  std::string status_line;   // the reply's, without its line end
  std::string framing;       // the lines after the date
  std::string after_head;    // the bytes the reply sends after its head
  bool closes;               // the server closes the connection after the reply
};

const std::vector<FramingCase>& framing_cases() {
  static const std::vector<FramingCase> cases = {
      {"1.1", "GET /test/status/200 HTTP/1.1", "", "HTTP/1.1 200 OK", "Content-Length: 1\r\n", "x", false},
      {"1.1 asking to close", "GET /test/status/200 HTTP/1.1", "close", "HTTP/1.1 200 OK",
       "Content-Length: 1\r\nConnection: close\r\n", "x", true},
      {"1.0", "GET /test/status/200 HTTP/1.0", "", "HTTP/1.0 200 OK", "Content-Length: 1\r\n", "x", true},
      {"1.0 keep-alive", "GET /test/status/200 HTTP/1.0", "keep-alive", "HTTP/1.0 200 OK",
       "Content-Length: 1\r\nConnection: keep-alive\r\n", "x", false},
      {"HEAD announces the length only", "HEAD /test/status/200 HTTP/1.1", "", "HTTP/1.1 200 OK",
       "Content-Length: 1\r\n", "", false},
      {"204 has no body", "GET /test/status/204 HTTP/1.1", "", "HTTP/1.1 204 No Content", "", "", false},
      {"304 has no body", "GET /test/status/304 HTTP/1.1", "", "HTTP/1.1 304 Not Modified", "", "", false},
      {"404", "GET /test/status/404 HTTP/1.1", "", "HTTP/1.1 404 Not Found", "Content-Length: 1\r\n", "x", false},
      {"a status without a reason of its own", "GET /test/status/299 HTTP/1.1", "", "HTTP/1.1 299 <unknown-status>",
       "Content-Length: 1\r\n", "x", false},
      {"a stream on 1.1 is chunked", "GET /test/stream HTTP/1.1", "", "HTTP/1.1 200 OK",
       "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", false},
      {"a chunked stream asking to close", "GET /test/stream HTTP/1.1", "close", "HTTP/1.1 200 OK",
       "Transfer-Encoding: chunked\r\nConnection: close\r\n", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", true},
      {"a stream on 1.0 ends with the connection", "GET /test/stream HTTP/1.0", "keep-alive", "HTTP/1.0 200 OK", "",
       "abcd", true},
      {"HEAD of a stream", "HEAD /test/stream HTTP/1.1", "", "HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "",
       false},
  };
  return cases;
}

TEST_F(ReplyFieldsTest, Http1StatusLineAndFramingAreExact) {
  for (const FramingCase& k : framing_cases()) {
    test_support::Http1Connection c(backend->port());
    std::string request = k.request_line + "\r\nhost: x\r\nx-corvanti-token: " + backend->token() + "\r\n";
    if (!k.connection.empty()) request += "connection: " + k.connection + "\r\n";
    ASSERT_TRUE(c.send(request + "\r\n")) << k.what;
    auto r = c.read_head();
    ASSERT_TRUE(r) << k.what;
    const std::string head = std::regex_replace(
        r->head,
        std::regex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"),
        "\r\nDate: *\r\n");
    EXPECT_EQ(head, k.status_line + "\r\n" + kCorsLines + "Date: *\r\n" + k.framing + "\r\n") << k.what;
    if (k.closes) {
      // Everything up to the close is what follows the head.
      ASSERT_TRUE(c.wait_closed()) << k.what;
      EXPECT_EQ(c.read_until(k.after_head).value_or("(not all there)"), k.after_head) << k.what;
      continue;
    }
    // What follows the head, then nothing before the next reply's head.
    if (!k.after_head.empty()) {
      EXPECT_EQ(c.read_until(k.after_head).value_or("(not all there)"), k.after_head) << k.what;
    }
    auto next = c.request("GET", "/test/status/404", {backend->token_header()});
    ASSERT_TRUE(next) << k.what;
    EXPECT_TRUE(next->head.starts_with("HTTP/1.1 404 Not Found\r\n")) << k.what << ": " << next->head;
  }
}

}  // namespace
