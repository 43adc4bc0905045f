// The server's time-outs end to end, on shortened limits (the product's own values are checked once):
// a header block due within the header time (HTTP/1.1, a partial HTTP/2 preface, an unfinished HTTP/2
// header block), idle connections (HTTP/1.1 closed, HTTP/2 GOAWAY), request bodies without progress,
// readers that stop taking a reply (both protocols), handlers that take longer than every limit; and the
// reserve of descriptors.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "http/server.hpp"
#include "http/sse.hpp"
#include "support/backend.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Http2Connection;

// Short enough for tests, long enough that a loaded machine meets them when it should.
http::Limits short_limits() {
  http::Limits l;
  l.header = 400ms;
  l.idle = 600ms;
  l.body = 400ms;
  l.reply = 500ms;
  return l;
}

asio::awaitable<void> timer_sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Endless events of 16 KiB, as fast as they are taken.
class Firehose final : public http::BodyStream {
 public:
  explicit Firehose(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~Firehose() override { ++destroyed_; }
  asio::awaitable<std::optional<std::string>> next() override {
    co_return http::sse::event(std::string(16 * 1024, 'f'));
  }

 private:
  std::atomic<int>& destroyed_;
};

class TimeoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::TestBackend::Options options;
    options.limits = short_limits();
    options.extra_routes.post("/test/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
      auto body = co_await req.read_body();
      if (body) co_return http::Response::text(200, std::to_string(body->size()));
      co_return http::Response::text(400, "Failed to buffer the request body: " + body.error().text);
    });
    options.extra_routes.get("/test/peer", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, req.peer ? req.peer->address : "none");
    });
    options.extra_routes.get("/test/think", [](http::Request&) -> asio::awaitable<http::Response> {
      co_await timer_sleep_for(1500ms);  // longer than every limit
      co_return http::Response::text(200, "thought");
    });
    options.extra_routes.get("/test/firehose", [this](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::sse::response(std::make_shared<Firehose>(streams_destroyed));
    });
    options.buckets = std::make_shared<rate_limit::Buckets>([t = std::make_shared<std::atomic<long>>(0)] {
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * ++*t);
    });
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
  }
  std::uint16_t port() const { return backend->port(); }
  HeaderList auth() const { return {backend->token_header()}; }
  std::string request_head(std::string_view method, std::string_view target, const HeaderList& extra = {}) const {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                      "x-corvanti-token: " + backend->token() + "\r\n";
    for (const auto& [n, v] : extra) out += n + ": " + v + "\r\n";
    return out + "\r\n";
  }

  const http::Limits limits = short_limits();
  std::atomic<int> streams_destroyed{0};
  std::unique_ptr<test_support::TestBackend> backend;
};

TEST(HttpLimits, TheProductsValues) {
  const http::Limits product;
  EXPECT_EQ(product.header, 10s);
  EXPECT_EQ(product.idle, 60s);
  EXPECT_EQ(product.body, 30s);
  EXPECT_EQ(product.reply, 60s);
  EXPECT_EQ(product.descriptor_reserve, 128u);
  EXPECT_EQ(http::kHeaderLimit, 64u * 1024u);
}

// ---------------------------------------------------------------------------------------------- HTTP/1.1

TEST_F(TimeoutsTest, ConnectionThatSendsNothingIsClosed) {
  const auto start = Clock::now();
  Http1Connection c(port());
  EXPECT_TRUE(c.wait_closed());
  EXPECT_GE(Clock::now() - start, limits.header);
}

TEST_F(TimeoutsTest, HeaderBlockIsDueWithinTheHeaderTimeOfItsFirstByte) {
  // One byte at a time, never the end of the header block: progress does not extend the time.
  Http1Connection c(port());
  const auto first = Clock::now();
  ASSERT_TRUE(c.send("GET /test/peer HTTP/1.1\r\n"));
  bool closed = false;
  while (!closed && Clock::now() - first < 10s) {
    closed = !c.send("x") || c.wait_closed(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - first, limits.header);
}

TEST_F(TimeoutsTest, IdleKeepAliveConnectionIsClosed) {
  Http1Connection c(port());
  // The idle time starts once the reply is written, after the request was sent.
  const auto sent = Clock::now();
  auto r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.wait_closed());
  EXPECT_GE(Clock::now() - sent, limits.idle);
}

TEST_F(TimeoutsTest, BodyWithoutProgressEndsAsACutBody) {
  Http1Connection c(port());
  const auto start = Clock::now();
  ASSERT_TRUE(c.send(request_head("POST", "/test/echo", {{"content-length", "100"}}) + "only ten.."));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_GE(Clock::now() - start, limits.body);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to buffer the request body: request body timed out");
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(TimeoutsTest, HandlersTakingLongerThanEveryLimitAreNotCut) {
  Http1Connection c1(port());
  auto r1 = c1.request("GET", "/test/think", auth());
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "thought");
  Http2Connection c2(port());
  auto r2 = c2.request("GET", "/test/think", auth());
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "thought");
}

TEST_F(TimeoutsTest, ReaderThatStopsReadingCountsAsGone) {
  // A small receive window and no reads: the server's writes stall, and after the reply time its
  // stream is dropped and the connection closed.
  Http1Connection c(port(), 4096);
  ASSERT_TRUE(c.send(request_head("GET", "/test/firehose")));
  EXPECT_TRUE(eventually([&] { return streams_destroyed == 1; }, 30s));
  EXPECT_TRUE(eventually([&] { return backend->server().open_connections() == 0; }));
}

// ----------------------------------------------------------------------------------------------- HTTP/2

TEST_F(TimeoutsTest, PartialHttp2PrefaceIsClosed) {
  Http1Connection c(port());
  const auto first = Clock::now();
  ASSERT_TRUE(c.send("PRI * HTTP/2.0\r\n"));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_GE(Clock::now() - first, limits.header);
}

TEST_F(TimeoutsTest, UnfinishedHttp2HeaderBlockIsClosed) {
  // The preface, empty SETTINGS, then HEADERS for stream 1 without END_HEADERS and no CONTINUATION.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string block = "\x82\x86\x84";  // :method GET, :scheme http, :path /
  bytes += std::string("\x00\x00\x03\x01\x01\x00\x00\x00\x01", 9) + block;  // END_STREAM only
  Http1Connection c(port());
  const auto sent = Clock::now();
  ASSERT_TRUE(c.send(bytes));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_GE(Clock::now() - sent, limits.header);
}

TEST_F(TimeoutsTest, IdleHttp2ConnectionGetsGoaway) {
  Http2Connection c(port());
  const auto sent = Clock::now();
  auto r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  ASSERT_TRUE(c.wait_goaway());
  EXPECT_GE(Clock::now() - sent, limits.idle);
  EXPECT_EQ(c.goaway_error(), std::optional<std::uint32_t>(0));  // NO_ERROR
  EXPECT_TRUE(c.wait_connection_closed());
}

TEST_F(TimeoutsTest, Http2BodyWithoutProgressEndsAsACutBody) {
  Http2Connection c(port());
  HeaderList h = auth();
  h.emplace_back("content-length", "100");
  const auto start = Clock::now();
  const std::int32_t id = c.submit_unfinished("POST", "/test/echo", h, "only ten..");
  auto r = c.wait_response(id);
  ASSERT_TRUE(r);
  EXPECT_GE(Clock::now() - start, limits.body);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to buffer the request body: request body timed out");
}

TEST_F(TimeoutsTest, Http2ReaderWithAShutWindowCountsAsGone) {
  // The client's stream window lets 1 KiB through and is never opened further.
  test_support::Http2Options shut;
  shut.initial_window = 1024;
  shut.window_updates = false;
  Http2Connection c(port(), shut);
  const std::int32_t id = c.submit("GET", "/test/firehose", auth());
  ASSERT_TRUE(c.wait_closed(id, 30s));
  EXPECT_EQ(c.close_error(id), 8u);  // CANCEL
  EXPECT_TRUE(eventually([&] { return streams_destroyed == 1; }));
  // Only that stream: the connection serves the next request.
  auto r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
}

TEST_F(TimeoutsTest, Http2ConnectionWhoseSocketTakesNothingIsClosed) {
  // Windows wide open, but the client reads nothing at all: the server's writes stall on the socket.
  Http2Connection c(port());
  ASSERT_GT(c.submit("GET", "/test/firehose", auth()), 0);
  EXPECT_TRUE(eventually([&] { return streams_destroyed == 1; }, 30s));
  EXPECT_TRUE(eventually([&] { return backend->server().open_connections() == 0; }));
}

// --------------------------------------------------------------------------------------------- reserve

// The lowest descriptor number that is free in this process.
int lowest_free_descriptor() {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int n = 0;
  while (open.contains(n)) ++n;
  return n;
}

TEST(DescriptorReserve, NewConnectionsAreClosedWhileFewDescriptorsAreLeft) {
  test_support::TestBackend::Options options;
  // The flood's connections, which send nothing, end after this: far later than the refused ones.
  options.limits.header = 10s;
  options.extra_routes.get("/test/peer", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "served");
  });
  test_support::TestBackend backend(std::move(options));
  const HeaderList auth = {backend.token_header()};
  Http1Connection established(backend.port());
  ASSERT_EQ(established.request("GET", "/test/peer", auth)->status, 200);

  // Room for 30 connections above the reserve (each holds two descriptors here, the client's and the
  // server's).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit low{static_cast<rlim_t>(lowest_free_descriptor() + 128 + 60), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};

  std::vector<std::unique_ptr<Http1Connection>> flood;
  const auto opened = Clock::now();
  for (int i = 0; i < 45; ++i) flood.push_back(std::make_unique<Http1Connection>(backend.port()));
  // The last ones are closed at once, without a word; the first ones are held (until their time-out).
  EXPECT_TRUE(flood.back()->wait_closed(5s));
  EXPECT_FALSE(flood.back()->read_response(0ms));
  if (Clock::now() - opened < 5s) {
    EXPECT_FALSE(flood.front()->wait_closed(0ms));
  }

  // The reserve is there for the rest of the process, and open connections are served.
  std::vector<int> reserve;
  for (int i = 0; i < 100; ++i) reserve.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(std::all_of(reserve.begin(), reserve.end(), [](int fd) { return fd >= 0; }));
  for (int fd : reserve) {
    if (fd >= 0) ::close(fd);
  }
  auto r = established.request("GET", "/test/peer", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served");

  // The held ones time out; then new connections are served again.
  EXPECT_TRUE(flood.front()->wait_closed(30s));
  EXPECT_TRUE(eventually([&] {
    try {
      auto next = test_support::http1_request(backend.port(), "GET", "/test/peer", auth);
      return next && next->status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

}  // namespace
