// The application's layers end to end: CORS, the rate limiter, the token check, and the 404/405
// answers of the route table, byte for byte.

#include <gtest/gtest.h>

#include <regex>

#include "common/logging.hpp"
#include "support/backend.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::Http1Connection;

// The Vary header value that every reply in these tests carries, preflight answers included,
// spelled exactly as sent so that whole-head comparisons can match byte for byte.
constexpr const char* kVary = "vary: origin, access-control-request-method, access-control-request-headers\r\n";
// Ordinary replies (401, 404, 405, 429) carry this line, but the preflight head built in
// PreflightIsAnsweredByCorsAndNotCounted does not.
constexpr const char* kExpose = "access-control-expose-headers: x-corvanti-token\r\n";

// The reply head with its (changing) date replaced by "*".
std::string stable_head(const std::string& head) {
  // The pattern needs a CRLF on both sides, so only a whole Date line is replaced. For example,
  // "...\r\nDate: Mon, 01 ...\r\nContent-Length: 0" becomes "...\r\nDate: *\r\nContent-Length: 0".
  // Expected heads therefore write "Date: *" in the header's own position.
  return std::regex_replace(head, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

class MiddlewareTest : public ::testing::Test {
 protected:
  // Each test gets a new backend that shares this fixture's bucket store, so a test can advance
  // the limiter's clock and count buckets directly.
  void SetUp() override {
    test_support::TestBackend::Options options;
    options.buckets = buckets;
    // A route with only a POST handler, so that a GET to the same path gets the route table's 405
    // rather than its 404.
    options.extra_routes.post("/test/only-post", [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, "posted");
    });
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
  }
  // Only valid after SetUp has built the backend; the test bodies run after SetUp, so the case
  // tables that call it are fine.
  HeaderList auth() const { return {backend->token_header()}; }

  // Tests move time by writing through this pointer; the lambda handed to the buckets holds a copy
  // of it and reads the current value on each check.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  // Members are initialised in declaration order, so `now` already exists when this initialiser
  // copies it into the clock lambda; swapping the two declarations would copy an empty pointer.
  std::shared_ptr<rate_limit::Buckets> buckets =
      std::make_shared<rate_limit::Buckets>([now = now] { return *now; });
  std::unique_ptr<test_support::TestBackend> backend;
};

// Each refusal or unmatched request must have an exact head of status, expose, vary, date and
// length, with no Content-Type line.
TEST_F(MiddlewareTest, RefusalsAndUnmatchedRequestsCarryNoContentType) {
  Http1Connection c(backend->port());
  struct Case {
    const char* method;
    const char* target;
    HeaderList headers;
    std::string head;
    std::string body;
  } cases[] = {
      {"GET", "/anything", {}, "HTTP/1.1 401 Unauthorized\r\n", "missing or invalid X-Corvanti-Token"},
      {"GET", "/anything", auth(), "HTTP/1.1 404 Not Found\r\n", ""},
      {"GET", "/test/only-post", auth(), "HTTP/1.1 405 Method Not Allowed\r\n", ""},
  };
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target, k.headers);
    ASSERT_TRUE(r);
    // The 401 body "missing or invalid X-Corvanti-Token" is 35 bytes long and gives
    // "Content-Length: 35\r\n"; the empty 404 and 405 bodies give "Content-Length: 0\r\n".
    const std::string length = "Content-Length: " + std::to_string(k.body.size()) + "\r\n";
    EXPECT_EQ(stable_head(r->head), k.head + kExpose + kVary + "Date: *\r\n" + length + "\r\n");
    EXPECT_EQ(r->body, k.body);
  }
  // The POST succeeding on the same route shows the earlier 405 came from the method alone;
  // .value() throws if there is no reply, which fails the test.
  EXPECT_EQ(c.request("POST", "/test/only-post", auth()).value().body, "posted");
}

// Raw request text lets each case control header-name case, duplicate headers and exact bytes.
TEST_F(MiddlewareTest, TokenCheck) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      // Only the exact path /health is exempt, whatever the method and query.
      {"GET /health HTTP/1.1\r\n\r\n", 200},
      {"POST /health?x=1 HTTP/1.1\r\n\r\n", 405},
      {"GET /health/ HTTP/1.1\r\n\r\n", 401},
      {"GET /health/details HTTP/1.1\r\n\r\n", 401},
      {"GET /x HTTP/1.1\r\nx-corvanti-token: test-token\r\n\r\n", 404},
      {"GET /x HTTP/1.1\r\nX-Corvanti-Token: test-token\r\n\r\n", 404},
      {"GET /x HTTP/1.1\r\nx-corvanti-token: \r\n\r\n", 401},
      {"GET /x HTTP/1.1\r\nx-corvanti-token: test-toke\r\n\r\n", 401},
      {"GET /x HTTP/1.1\r\nx-corvanti-token: test-tokenn\r\n\r\n", 401},
      // DEL is no valid header byte: the request is malformed before any layer sees it.
      {"GET /x HTTP/1.1\r\nx-corvanti-token: test-token\x7f\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nx-corvanti-token: test-tok\xc3\xa9n\r\n\r\n", 401},
      // The first value counts.
      {"GET /x HTTP/1.1\r\nx-corvanti-token: wrong\r\nx-corvanti-token: test-token\r\n\r\n", 401},
      {"GET /x HTTP/1.1\r\nx-corvanti-token: test-token\r\nx-corvanti-token: wrong\r\n\r\n", 404},
      // An absolute-form target is checked by its path.
      {"GET http://127.0.0.1:8787/health?x=1 HTTP/1.1\r\n\r\n", 200},
      {"GET http://127.0.0.1/health/ HTTP/1.1\r\n\r\n", 401},
      {"GET http://127.0.0.1 HTTP/1.1\r\n\r\n", 401},
  };
  for (const auto& k : cases) {
    // A new connection for each case, so a malformed request that gets a 400 cannot affect the
    // cases after it.
    Http1Connection c(backend->port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, k.status) << k.request;
  }
}

// The Data plane admits 120 requests per window. Requests 1 to 120 pass the limiter and get 415,
// request 121 gets 429, and the window is measured from the first request.
TEST_F(MiddlewareTest, DataPlaneWindowAnd429Bytes) {
  // Collects log events emitted while it is alive, so counts cover only this test.
  logging::Capture capture;
  Http1Connection c(backend->port());
  // Requests that pass the limiter reach the chat route, which refuses a body that is not JSON.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(c.request("POST", "/chat", auth()).value().status, 415) << i;
  auto r = c.request("POST", "/chat", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(stable_head(r->head), std::string("HTTP/1.1 429 Too Many Requests\r\nretry-after: 1\r\n") + kExpose + kVary +
                                      "Date: *\r\nContent-Length: 19\r\n\r\n");
  EXPECT_EQ(r->body, "rate limit exceeded");
  // Counted before the token check: a caller without the token gets 429 too.
  EXPECT_EQ(c.request("POST", "/chat/x").value().status, 429);
  // The Control budget is separate.
  EXPECT_EQ(c.request("GET", "/health").value().status, 200);
  // The window began with the first request; ten seconds later a new one opens.
  *now += 9999ms;
  // At 9999 ms after the window opened, the old count still applies.
  EXPECT_EQ(c.request("POST", "/chat", auth()).value().status, 429);
  *now += 1ms;
  // At exactly 10000 ms a new window opens and the request reaches the route again.
  EXPECT_EQ(c.request("POST", "/chat", auth()).value().status, 415);

  // There are two matches: the rejections of the authorised /chat requests above. The /chat/x
  // rejection names a different path, so the exact text leaves it out.
  EXPECT_EQ(capture.count("[rate_limit] rejected request from 127.0.0.1 client=anonymous on /chat plane=Data (limit exceeded)",
                          logging::Level::Warn),
            2u);
  EXPECT_EQ(capture.count("on /chat/x plane=Data"), 1u);
  // Every limiter log line must carry this target, whichever rejection produced it.
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("[rate_limit]")) {
      EXPECT_EQ(e.target, "extension_backend::rate_limit");
    }
  }
}

// The 200 /health calls and 100 /warmup calls together admit 300 requests. The 301st is refused,
// and after that /health is refused too, which shows the two share one count. /warmup passes the
// limiter and is refused by its route with 415.
TEST_F(MiddlewareTest, ControlAndExemptShareABudgetPerClient) {
  logging::Capture capture;
  Http1Connection c(backend->port());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(c.request("GET", "/health").value().status, 200);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.request("POST", "/warmup", auth()).value().status, 415);
  EXPECT_EQ(c.request("POST", "/warmup", auth()).value().status, 429);
  EXPECT_EQ(c.request("GET", "/health").value().status, 429);
  EXPECT_EQ(capture.count("client=anonymous on /warmup plane=Exempt"), 1u);
  // Another client id (case-folded) has its own budget.
  EXPECT_EQ(c.request("GET", "/health", {{"x-corvanti-client", "Editor"}}).value().status, 200);
  // "Editor" and "editor" land in one bucket. With the anonymous bucket that makes 2 in total, not
  // 3.
  EXPECT_EQ(c.request("GET", "/health", {{"x-corvanti-client", "editor"}}).value().status, 200);
  EXPECT_EQ(buckets->size(), 2u);
}

// 150 preflights exceed the 120 that the Data plane admits, yet all succeed. A bucket count of
// zero afterwards shows that no preflight reached the limiter.
TEST_F(MiddlewareTest, PreflightIsAnsweredByCorsAndNotCounted) {
  const std::string common = std::string("access-control-allow-methods: GET,POST,DELETE\r\n") +
                             "access-control-allow-headers: content-type,x-corvanti-token,x-corvanti-workspace,"
                             "x-corvanti-client,x-corvanti-confirm,x-corvanti-mutate-scope\r\n" +
                             "access-control-max-age: 600\r\n" + kVary + "Date: *\r\nContent-Length: 0\r\n\r\n";
  Http1Connection c(backend->port());
  for (int i = 0; i < 150; ++i) {
    // A path with no route still gets 200, because CORS answers OPTIONS before the route table is
    // consulted.
    auto r = c.request("OPTIONS", "/no/such/route", {{"origin", "http://localhost:5173"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(stable_head(r->head),
              "HTTP/1.1 200 OK\r\naccess-control-allow-origin: http://localhost:5173\r\n" + common);
    EXPECT_EQ(r->body, "");
  }
  // An origin that is not allowed, or no origin at all, gets the same 200 head without any
  // allow-origin line.
  auto r = c.request("OPTIONS", "/chat", {{"origin", "http://127.0.0.10"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(stable_head(r->head), "HTTP/1.1 200 OK\r\n" + common);
  r = c.request("OPTIONS", "/chat");
  ASSERT_TRUE(r);
  EXPECT_EQ(stable_head(r->head), "HTTP/1.1 200 OK\r\n" + common);
  EXPECT_EQ(buckets->size(), 0u);
}

// Allowed origins are echoed back, an empty Origin is echoed as empty, and lookalike or foreign
// hosts get no allow-origin header. The expose and vary headers appear in every case. A valid
// token makes every reply the route table's 404.
TEST_F(MiddlewareTest, AllowOriginOnOrdinaryReplies) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> allow;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"http://localhost", "http://localhost"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"vscode-webview://abc123", "vscode-webview://abc123"},
      {"http://localhost.example", std::nullopt},
      {"https://evil.example", std::nullopt},
  };
  Http1Connection c(backend->port());
  for (const auto& k : cases) {
    HeaderList h = auth();
    if (k.origin) h.emplace_back("origin", *k.origin);
    auto r = c.request("GET", "/anything", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("access-control-allow-origin"), k.allow) << k.origin.value_or("<none>");
    EXPECT_EQ(r->header("access-control-expose-headers"), std::optional<std::string>("x-corvanti-token"));
    EXPECT_EQ(r->header("vary"), std::optional<std::string>("origin, access-control-request-method, access-control-request-headers"));
  }
}

// The earlier 401, 401 and 405 replies count against the Data budget because the limiter runs
// before the token check, while the OPTIONS request is not counted. So 3 + 117 = 120 requests
// pass, and the 118th /chat request is the 121st counted, which gets 429.
TEST_F(MiddlewareTest, SameLayersOverHttp2) {
  test_support::Http2Connection c(backend->port());
  auto r = c.request("GET", "/anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "missing or invalid X-Corvanti-Token");
  EXPECT_FALSE(r->header("content-type"));
  // Non-ASCII bytes in the token value are refused with 401, as the é case over HTTP/1.1 is.
  r = c.request("GET", "/anything", {{"x-corvanti-token", "test-token\xc3\xa9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.request("GET", "/test/only-post", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->header("content-type"));
  r = c.request("OPTIONS", "/x", {{"origin", "vscode-webview://abc"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("access-control-allow-origin"), std::optional<std::string>("vscode-webview://abc"));
  EXPECT_EQ(r->header("access-control-max-age"), std::optional<std::string>("600"));
  for (int i = 0; i < 117; ++i) ASSERT_EQ(c.request("POST", "/chat", auth()).value().status, 415);
  r = c.request("POST", "/chat", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->header("retry-after"), std::optional<std::string>("1"));
  EXPECT_EQ(r->body, "rate limit exceeded");
  EXPECT_FALSE(r->header("content-type"));
}

}  // namespace
