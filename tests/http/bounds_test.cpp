// What a request may hold, end to end: its header block, trailer section and chunk extensions share the
// one 64 KiB header budget (HTTP/1.1 and HTTP/2 trailers), nothing a request carries ends the process or
// is held beyond that budget, and an h2c upgrade that cannot be honoured is served over HTTP/1.1.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/backend.hpp"
#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Http2Connection;

constexpr std::string_view kOverBudget = "Failed to buffer the request body: header limit exceeded";

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::TestBackend::Options options;
    options.extra_routes.post("/test/echo", [this](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = co_await req.read_body();
      if (body) co_return http::Response::text(200, std::to_string(body->size()) + ":" + body->substr(0, 16));
      ++body_errors;
      co_return http::Response::text(400, "Failed to buffer the request body: " + body.error().text);
    });
    // Reads its body only once the test lets it.
    options.extra_routes.post("/test/later", [this](http::Request& req) -> asio::awaitable<http::Response> {
      ++holding;
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!let_go.load()) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto body = co_await req.read_body();
      co_return http::Response::text(body ? 200 : 400, body ? std::to_string(body->size()) : body.error().text);
    });
    options.extra_routes.get("/test/peer", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, req.peer ? req.peer->address : "none");
    });
    // Every check opens a new window: these tests are about the server, not the limiter.
    options.buckets = std::make_shared<rate_limit::Buckets>([t = std::make_shared<std::atomic<long>>(0)] {
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * ++*t);
    });
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
  }
  std::uint16_t port() const { return backend->port(); }
  HeaderList auth() const { return {backend->token_header()}; }
  // The head of a chunked POST.
  std::string chunked_head(std::string_view path) const {
    return "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n" +
           "x-corvanti-token: " + backend->token() + "\r\n\r\n";
  }
  bool still_serving() const {
    auto r = test_support::http1_request(port(), "GET", "/test/peer", auth());
    return r && r->status == 200;
  }

  std::atomic<int> body_errors{0};
  std::atomic<int> holding{0};
  std::atomic<bool> let_go{false};
  std::unique_ptr<test_support::TestBackend> backend;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(BoundsTest, LongTrailerFieldsDoNotEndTheProcess) {
  // A trailer field name or value of 65,534 bytes or more once ended the process, on any route and
  // without a token. Such a trailer section is over the budget: the refusal of the token check still
  // arrives (it is answered before the body is read), then the connection closes.
  for (const std::size_t n : {65'533u, 65'534u, 65'535u, 100'000u}) {
    for (const bool in_name : {false, true}) {
      Http1Connection c(port());
      const std::string field = in_name ? "x-" + std::string(n, 't') + ": v" : "x-t: " + std::string(n, 't');
      c.send("POST /nope HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + field + "\r\n\r\n");
      auto r = c.read_response();
      ASSERT_TRUE(r) << n << (in_name ? " name" : " value");
      EXPECT_EQ(r->status, 401);
      EXPECT_TRUE(c.wait_closed()) << n;
    }
  }
  EXPECT_TRUE(still_serving());
}

TEST_F(BoundsTest, TrailersAndChunkExtensionsShareTheHeaderBudget) {
  struct Case {
    const char* what;
    std::string body;  // the chunked body that follows the head
    int status;
    std::string reply;
  } cases[] = {
      {"a small trailer", "5\r\nhello\r\n0\r\nx-sum: 1\r\n\r\n", 200, "5:hello"},
      {"small extensions", "2;a=b\r\nhe\r\n3;c;d=\"e\"\r\nllo\r\n0;f\r\n\r\n", 200, "5:hello"},
      {"a trailer that fits beside the head", "5\r\nhello\r\n0\r\nx-t: " + std::string(65'000, 't') + "\r\n\r\n", 200,
       "5:hello"},
      {"a trailer past the budget", "5\r\nhello\r\n0\r\nx-t: " + std::string(65'500, 't') + "\r\n\r\n", 400,
       std::string(kOverBudget)},
      {"many small trailer fields", "5\r\nhello\r\n0\r\n" + repeated("a: b\r\n", 20'000) + "\r\n", 400,
       std::string(kOverBudget)},
      {"a trailer section longer than the input buffer",
       "5\r\nhello\r\n0\r\n" + repeated("x-t: " + std::string(1000, 't') + "\r\n", 200) + "\r\n", 400,
       std::string(kOverBudget)},
      {"one extension past the budget", "5;" + std::string(70'000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400,
       std::string(kOverBudget)},
      {"extensions adding up past the budget", repeated("1;" + std::string(40, 'e') + "\r\nx\r\n", 2'000) + "0\r\n\r\n",
       400, std::string(kOverBudget)},
      {"an extension longer than the input buffer", "5;" + std::string(300'000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400,
       std::string(kOverBudget)},
  };
  for (const auto& k : cases) {
    Http1Connection c(port());
    c.send(chunked_head("/test/echo") + k.body);
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_EQ(r->body, k.reply) << k.what;
    if (k.status == 200) {
      // Within the budget the connection goes on.
      auto next = c.request("GET", "/test/peer", auth());
      ASSERT_TRUE(next) << k.what;
      EXPECT_EQ(next->status, 200) << k.what;
    } else {
      EXPECT_TRUE(c.wait_closed()) << k.what;
    }
  }
  // Bodies that no handler reads are drained under the same budget: past it the connection closes.
  for (const std::string& body : std::vector<std::string>{"5\r\nhello\r\n0\r\nx-t: " + std::string(65'500, 't') + "\r\n\r\n",
                                 "5;" + std::string(70'000, 'e') + "\r\nhello\r\n0\r\n\r\n"}) {
    Http1Connection c(port());
    c.send(chunked_head("/nope") + body);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_TRUE(still_serving());
}

TEST_F(BoundsTest, EndlessTrailersAndExtensionsAreRefusedEarly) {
  // Hundreds of megabytes of trailer or chunk extension were once all kept in memory before anything
  // was checked. Now the request is refused (and its connection closed) as soon as the input buffer is
  // full, while the client is still sending.
  const std::string filler(1 << 20, 'a');
  for (const std::string path : {"/test/echo", "/nope"}) {
    for (const std::string& start : std::vector<std::string>{std::string("5\r\nhello\r\n0\r\nx-a: "), std::string("5;")}) {
      Http1Connection c(port());
      ASSERT_TRUE(c.send(chunked_head(path) + start + filler));
      auto r = c.read_response();
      ASSERT_TRUE(r) << path << " " << start;
      EXPECT_EQ(r->status, path == "/nope" ? 404 : 400);
      // The server closes while the client could send for ever; what it reads meanwhile is dropped.
      for (int i = 0; i < 64 && c.send(filler); ++i) {
      }
      EXPECT_TRUE(c.wait_closed());
    }
  }
  EXPECT_TRUE(still_serving());
}

TEST_F(BoundsTest, Http2TrailersShareTheHeaderBudget) {
  Http2Connection c(port());
  const std::int32_t small = c.submit("POST", "/test/echo", auth(), std::string("hello"), {{"x-sum", "1"}});
  auto r = c.wait_response(small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "5:hello");

  // Past the budget (in fields that each fit the header compression), the stream is reset.
  HeaderList big;
  for (int i = 0; i < 5; ++i) big.emplace_back("x-t" + std::to_string(i), std::string(16'000, 't'));
  const std::int32_t over = c.submit("POST", "/test/echo", auth(), std::string("hello"), big);
  ASSERT_TRUE(c.wait_closed(over));
  EXPECT_NE(c.close_error(over), 0u);
  EXPECT_FALSE(c.wait_response(over));

  // The connection goes on.
  r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
  EXPECT_TRUE(still_serving());
}

TEST_F(BoundsTest, Http2UnreadBodiesOfManyStreamsAreBoundedByTheConnectionWindow) {
  // 24 streams of 1 MiB each, none of whose handlers reads yet: the connection takes at most its
  // window (16 MiB) of them, not a stream window (1 MiB) per stream.
  constexpr int kStreams = 24;
  constexpr std::size_t kBody = 1 << 20;
  Http2Connection c(port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(c.submit("POST", "/test/later", auth(), std::string(kBody, 'b')));
  for (int i = 0; i < 100 && holding.load() < kStreams; ++i) c.flush(50ms);
  ASSERT_EQ(holding.load(), kStreams);
  std::size_t sent = 0;
  for (int i = 0; i < 100 && c.uploaded() != sent; ++i) {
    sent = c.uploaded();
    c.flush(100ms);
  }
  EXPECT_LE(c.uploaded(), std::size_t{16} << 20);

  // Once the handlers read, every body comes through whole.
  let_go = true;
  for (auto id : ids) {
    auto r = c.wait_response(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(kBody));
  }
}

TEST_F(BoundsTest, UpgradeThatCannotBeHonouredIsServedOverHttp1) {
  // Settings that are not base64url, of a length that is no whole number of settings, or with values
  // that HTTP/2 forbids (push enabled as 2, a window past 2^31 - 1).
  for (const char* settings : {"!!!", "AAA", "AAIAAAAC", "AASAAAAA"}) {
    Http1Connection c(port());
    HeaderList h = auth();
    h.emplace_back("connection", "Upgrade, HTTP2-Settings");
    h.emplace_back("upgrade", "h2c");
    h.emplace_back("http2-settings", settings);
    auto r = c.request("GET", "/test/peer", h);
    ASSERT_TRUE(r) << settings;
    EXPECT_EQ(r->status, 200) << settings;
    EXPECT_EQ(r->body, "127.0.0.1") << settings;
    EXPECT_FALSE(r->header("upgrade")) << settings;
    // Still HTTP/1.1, still open.
    auto next = c.request("GET", "/test/peer", auth());
    ASSERT_TRUE(next) << settings;
    EXPECT_EQ(next->status, 200) << settings;
  }
  // Acceptable settings (here none at all) switch.
  Http1Connection c(port());
  ASSERT_TRUE(c.send("GET /test/peer HTTP/1.1\r\nhost: x\r\nconnection: Upgrade, HTTP2-Settings\r\nupgrade: h2c\r\n"
                     "http2-settings: \r\nx-corvanti-token: " + backend->token() + "\r\n\r\n"));
  auto switched = c.read_until("\r\n\r\n");
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << *switched;
}

}  // namespace
