// The HTTP server end to end: HTTP/1.1 and HTTP/2 on one port, bodies and their limits, server-sent
// events, client disconnects, and bad input. Runs the real application router with a test route group.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/json_body.hpp"
#include "http/server.hpp"
#include "http/sse.hpp"
#include "wire_types/workspaces.hpp"
#include "support/backend.hpp"
#include "support/http_client.hpp"
#include "support/subprocess.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Http2Connection;

// What the test routes saw.
struct Probe {
  // started, cancelled, released and finished are counted by /test/wait; released is counted in a
  // destructor, so it also covers exits by exception.
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> released{0};
  std::atomic<int> finished{0};
  std::atomic<int> body_reads{0};
  // Constructions and destructions of ProbeStream; equal counts show that each stream was dropped
  // or finished.
  std::atomic<int> streams_made{0};
  std::atomic<int> streams_destroyed{0};
  // Set by the test to let a gated stream go on past its first event.
  std::atomic<bool> gate{false};
  // Guards body_errors, which handlers append to while the test thread reads it.
  std::mutex mutex;
  std::vector<std::string> body_errors;

  void record_error(std::string text) {
    std::lock_guard lock(mutex);
    body_errors.push_back(std::move(text));
  }
  // Returns a copy taken under the lock, so the caller never sees the vector while it is growing.
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex);
    return body_errors;
  }
};

// Waits on a steady timer; on cancellation, async_wait with use_awaitable throws system_error,
// which /test/wait catches to count cancellations.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Events "data: event <i>"; the first is named "hello". With a gate, every event after the first waits
// until the test opens the gate, which shows that the first was delivered on its own.
class ProbeStream final : public http::BodyStream {
 public:
  // Counts each construction; the destructor below counts destruction, so the test can see when
  // the server drops a stream.
  ProbeStream(Probe& probe, int count, bool gated) : probe_(probe), count_(count), gated_(gated) { ++probe_.streams_made; }
  ~ProbeStream() override { ++probe_.streams_destroyed; }

  // A negative count_ means the stream never ends; with a count of 3 it yields three events and
  // then nullopt to end the stream.
  asio::awaitable<std::optional<std::string>> next() override {
    if (count_ >= 0 && sent_ >= count_) co_return std::nullopt;
    // Only the events after the first wait: gated ones poll the gate every millisecond, the others
    // pause 5 ms.
    if (sent_ > 0) {
      if (gated_) {
        while (!probe_.gate) co_await sleep_for(1ms);
      } else {
        co_await sleep_for(5ms);
      }
    }
    ++sent_;
    // sent_ is incremented first, so events are numbered from 1 and only the first is named
    // "hello".
    co_return http::sse::event("event " + std::to_string(sent_),
                               sent_ == 1 ? std::optional<std::string_view>("hello") : std::nullopt);
  }

 private:
  Probe& probe_;
  // -1 for the endless streams.
  int count_;
  bool gated_;
  int sent_ = 0;
};

// Builds the routes that the fixture mounts beside the application's own.
http::Router test_routes(Probe& probe) {
  http::Router r;
  // Echo replies with the byte count and the first 16 bytes, e.g. "16777216:" and sixteen letters;
  // a failed read is recorded and answered 413 for TooLarge, 400 otherwise.
  auto echo = [&probe](http::Request& req) -> asio::awaitable<http::Response> {
    ++probe.body_reads;
    auto body = co_await req.read_body();
    if (body) co_return http::Response::text(200, std::to_string(body->size()) + ":" + body->substr(0, 16));
    probe.record_error(body.error().text);
    const unsigned status = body.error().kind == http::BodyError::Kind::TooLarge ? 413 : 400;
    co_return http::Response::text(status, "Failed to buffer the request body: " + body.error().text);
  };
  r.post("/test/echo", echo);
  // The same handler under the larger restore limit instead of the default.
  r.post("/test/echo-big", echo, http::kRestoreBodyLimit);
  // Never reads its body, so the server itself must drain it.
  r.post("/test/ignore-body", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "ignored");
  });
  r.get("/test/peer", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, req.peer ? req.peer->address : "none");
  });
  // Waits 60 s unless cancelled; Held's destructor counts every exit, and the catch counts a
  // cancellation and rethrows so the handler still ends cancelled.
  r.get("/test/wait", [&probe](http::Request&) -> asio::awaitable<http::Response> {
    struct Held {
      Probe& p;
      ~Held() { ++p.released; }
    } held{probe};
    ++probe.started;
    try {
      co_await sleep_for(60s);
    } catch (const boost::system::system_error&) {
      ++probe.cancelled;
      throw;
    }
    ++probe.finished;
    co_return http::Response::text(200, "waited");
  });
  r.get("/test/header", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response resp = http::Response::text(200, "h");
    // A value containing CR LF followed by text shaped like a header line.
    resp.headers.add("x-test", "a\r\ninjected: 1");
    co_return resp;
  });
  r.get("/test/slow", [](http::Request&) -> asio::awaitable<http::Response> {
    co_await sleep_for(30ms);
    co_return http::Response::text(200, "slow");
  });
  r.get("/test/sse", [&probe](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::sse::response(std::make_shared<ProbeStream>(probe, 3, true));
  });
  r.get("/test/sse-forever", [&probe](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::sse::response(std::make_shared<ProbeStream>(probe, -1, false));
  });
  // HEAD on the SSE path gets an endless, ungated stream, which the server must drop without
  // pulling from it.
  r.route("HEAD", "/test/sse", [&probe](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::sse::response(std::make_shared<ProbeStream>(probe, -1, false));
  });
  r.post("/test/decode", [](http::Request& req) -> asio::awaitable<http::Response> {
    // decode_body checks the content type and decodes the body, and its error converts straight
    // into a ready response.
    auto body = co_await http::decode_body<wire_types::RegisterRequest>(req);
    if (!body) co_return body.error().into_response();
    co_return http::Response::text(200, std::to_string(body->roots.size()));
  });
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::TestBackend::Options options;
    options.extra_routes = test_routes(probe);
    // Every check opens a new window: these tests are about the server, not the limiter.
    options.buckets = std::make_shared<rate_limit::Buckets>([t = std::make_shared<std::atomic<long>>(0)] {
      // Each clock read is 10 s later than the previous one, so every rate check lands in a fresh
      // window.
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 * ++*t);
    });
    // A new backend for each test, so the probe counts start from zero.
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
  }
  std::uint16_t port() const { return backend->port(); }
  HeaderList auth() const { return {backend->token_header()}; }

  // probe is declared before backend, so it is destroyed after it and outlives the routes that
  // refer to it.
  Probe probe;
  std::unique_ptr<test_support::TestBackend> backend;
};

// Returns a raw HTTP/1.1 head ending in its blank line; callers append any body and can join
// several heads to pipeline them.
std::string request_head(std::string_view method, std::string_view target, const HeaderList& headers) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  return out + "\r\n";
}

// --------------------------------------------------------------------------------------------- HTTP/1.1

TEST_F(ServerTest, KeepAliveAndPeerAddress) {
  Http1Connection c(port());
  // Three requests on one connection test keep-alive.
  for (int i = 0; i < 3; ++i) {
    auto r = c.request("GET", "/test/peer", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "127.0.0.1");
    EXPECT_TRUE(r->header("date").has_value());
  }
}

TEST_F(ServerTest, LineBreaksInReplyHeaderValuesCannotStartAHeader) {
  auto r1 = test_support::http1_request(port(), "GET", "/test/header", auth());
  ASSERT_TRUE(r1);
  // The CR LF became two spaces, so the value stays on one header line and no "injected" header
  // appears; HTTP/2 gives the same value.
  EXPECT_EQ(r1->header("x-test"), std::optional<std::string>("a  injected: 1"));
  EXPECT_FALSE(r1->header("injected"));
  auto r2 = Http2Connection(port()).request("GET", "/test/header", auth());
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->header("x-test"), std::optional<std::string>("a  injected: 1"));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Http1Connection c(port());
  // The first request is still being handled while the others arrive.
  ASSERT_TRUE(c.send(request_head("GET", "/test/slow", auth()) + request_head("GET", "/test/peer", auth()) +
                     request_head("GET", "/test/slow", auth())));
  // Answers come in request order although the first and third take 30 ms and the middle one is
  // immediate.
  for (const char* expected : {"slow", "127.0.0.1", "slow"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, expected);
  }
}

TEST_F(ServerTest, ExpectContinue) {
  {
    Http1Connection c(port());
    HeaderList h = auth();
    h.emplace_back("expect", "100-continue");
    h.emplace_back("content-length", "5");
    ASSERT_TRUE(c.send(request_head("POST", "/test/echo", h)));
    // The server sends 100 Continue once it accepts the head, before the client sends the five
    // bytes.
    EXPECT_EQ(c.read_until("\r\n\r\n"), std::optional<std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5:hello");
    EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().status, 200);  // still open
  }
  {
    // A declared length over the limit is refused before any "100 Continue"; the client never has to
    // send the body, and the connection closes.
    Http1Connection c(port());
    HeaderList h = auth();
    h.emplace_back("expect", "100-continue");
    // The declared length is one byte over the default limit.
    h.emplace_back("content-length", std::to_string(http::kDefaultBodyLimit + 1));
    ASSERT_TRUE(c.send(request_head("POST", "/test/echo", h)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(c.wait_closed());
  }
}

TEST_F(ServerTest, BodyLimitOfOrdinaryRoutes) {
  Http1Connection c(port());
  // A body of exactly the default limit is accepted, and the echo shows it is 16777216 bytes.
  const std::string exact(http::kDefaultBodyLimit, 'a');
  auto r = c.request("POST", "/test/echo", auth(), exact, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "16777216:aaaaaaaaaaaaaaaa");

  // One byte more: 413 at once from the declared length; the body is drained and the connection stays.
  r = c.request("POST", "/test/echo", auth(), exact + "a", 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().status, 200);

  // Chunked, without a declared length: refused once the limit is passed.
  HeaderList h = auth();
  h.emplace_back("transfer-encoding", "chunked");
  std::string chunked = request_head("POST", "/test/echo", h);
  // Sixteen chunks of 1 MiB make exactly the limit, and the final one-byte chunk passes it.
  const std::string piece(1 << 20, 'b');
  char size_line[32];
  // Chunk sizes are written in hex, so 1 << 20 is sent as 100000.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 16; ++i) chunked += size_line + piece + "\r\n";
  chunked += "1\r\nb\r\n0\r\n\r\n";
  ASSERT_TRUE(c.send(chunked));
  r = c.read_response(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The connection stays usable after a chunked refusal as well.
  EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().status, 200);
}

TEST_F(ServerTest, RoutesWithTheirOwnBodyLimit) {
  Http1Connection c(port());
  // 20 MiB lies between the default limit and kRestoreBodyLimit, so only the restore route accepts
  // it.
  const std::string twenty(20u << 20, 'r');
  EXPECT_EQ(c.request("POST", "/test/echo-big", auth(), twenty, 60s).value().status, 200);
  EXPECT_EQ(c.request("POST", "/test/echo", auth(), twenty, 60s).value().status, 413);
  const std::string exact(http::kRestoreBodyLimit, 'r');
  auto r = c.request("POST", "/test/echo-big", auth(), exact, 60s);
  ASSERT_TRUE(r);
  // Exactly the restore limit, 67108864 bytes, is accepted; one byte more gets 413.
  EXPECT_EQ(r->body, "67108864:rrrrrrrrrrrrrrrr");
  EXPECT_EQ(c.request("POST", "/test/echo-big", auth(), exact + "r", 60s).value().status, 413);
}

TEST_F(ServerTest, ContentTypeIsCheckedBeforeTheBodyIsRead) {
  // 20 MiB is over the body limit: a body that was read would be refused with 413.
  const std::string big(20u << 20, ' ');
  struct Case {
    const char* content_type;
    const std::string* body;
    int status;
    std::string text;
  } cases[] = {
      {"text/plain", &big, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", &big, 413, "Failed to buffer the request body: length limit exceeded"},
  };
  Http1Connection c1(port());
  Http2Connection c2(port());
  // On both protocols, the wrong type gets 415 although the body is oversized, so the type check
  // came before any read; with JSON the body is read and hits 413.
  for (const auto& k : cases) {
    HeaderList h = auth();
    h.emplace_back("content-type", k.content_type);
    auto r1 = c1.request("POST", "/test/decode", h, *k.body, 60s);
    auto r2 = c2.request("POST", "/test/decode", h, *k.body, 60s);
    for (const auto& r : {r1, r2}) {
      ASSERT_TRUE(r) << k.content_type;
      EXPECT_EQ(r->status, k.status) << k.content_type;
      EXPECT_EQ(r->body, k.text);
      EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));
    }
  }
  HeaderList json = auth();
  json.emplace_back("content-type", "application/json");
  // On both protocols, a valid body decodes and the handler replies with the number of roots.
  EXPECT_EQ(c1.request("POST", "/test/decode", json, R"({"roots":["/a"]})").value().body, "1");
  EXPECT_EQ(c2.request("POST", "/test/decode", json, std::string(R"({"roots":[]})")).value().body, "0");
}

TEST_F(ServerTest, RepliesToHeadCarryNoBody) {
  Http1Connection c(port());
  // Refused by the token check: the head announces the refusal's length, no body follows.
  ASSERT_TRUE(c.send("HEAD /anything HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
  auto head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 401 Unauthorized\r\n")) << *head;
  EXPECT_NE(head->find("\r\nContent-Length: 35\r\n"), std::string::npos) << *head;
  // The next reply follows the head directly.
  auto r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
  // A streamed reply: its head only; the stream is never pulled and is dropped.
  ASSERT_TRUE(c.send(request_head("HEAD", "/test/sse", auth())));
  head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("\r\ncontent-type: text/event-stream\r\n"), std::string::npos) << *head;
  r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
  // The HEAD stream was made and destroyed without being read.
  EXPECT_TRUE(eventually([&] { return probe.streams_made == 1 && probe.streams_destroyed == 1; }));

  Http2Connection c2(port());
  r = c2.request("HEAD", "/anything");
  ASSERT_TRUE(r);  // a DATA frame would have reset the stream
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("content-length"), std::optional<std::string>("35"));
  EXPECT_EQ(r->body, "");
  r = c2.request("HEAD", "/test/sse", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(eventually([&] { return probe.streams_made == 2 && probe.streams_destroyed == 2; }));
}

TEST_F(ServerTest, UnreadBodyIsDrainedAndTheConnectionGoesOn) {
  Http1Connection c(port());
  // The handler ignores this 1 MiB body.
  auto r = c.request("POST", "/test/ignore-body", auth(), std::string(1 << 20, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  // The next request on the same connection is answered, so the unread body was consumed rather
  // than parsed as a new request.
  EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().body, "127.0.0.1");
}

TEST_F(ServerTest, CutBody) {
  {
    // The client stops sending and half-closes: the handler's read fails and its 400 still arrives.
    Http1Connection c(port());
    HeaderList h = auth();
    h.emplace_back("content-length", "100");
    // The head declares 100 bytes but only ten follow.
    ASSERT_TRUE(c.send(request_head("POST", "/test/echo", h) + "only ten.."));
    // The half-close lets the server see end of input, so its read fails with the text below.
    c.shutdown_write();
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Failed to buffer the request body: connection closed before message completed");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // The client resets the connection mid-body: the read fails, the server goes on.
    Http1Connection c(port());
    HeaderList h = auth();
    h.emplace_back("content-length", "1000000");
    ASSERT_TRUE(c.send(request_head("POST", "/test/echo", h) + std::string(5000, 'z')));
    // The count includes the read from the block above, so two means this request's read has
    // started.
    ASSERT_TRUE(eventually([&] { return probe.body_reads == 2; }));
    c.close(/*reset=*/true);
    // The second error is recorded even though the client is gone and no reply can reach it.
    ASSERT_TRUE(eventually([&] { return probe.errors().size() == 2; }));
  }
  // A fresh connection is still served.
  EXPECT_EQ(test_support::http1_request(port(), "GET", "/test/peer", auth()).value().status, 200);
}

TEST_F(ServerTest, BadInputGetsItsErrorAndTheServerGoesOn) {
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nbad header line\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nx-big: " + std::string(100 * 1024, 'h') + "\r\n\r\n", 431},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Http1Connection conn(port());
    ASSERT_TRUE(conn.send(c.bytes));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.bytes.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 40);
    // After each of these errors the server closes the connection.
    EXPECT_TRUE(conn.wait_closed());
  }
  {
    // Malformed chunked encoding: the body read fails.
    Http1Connection conn(port());
    HeaderList h = auth();
    h.emplace_back("transfer-encoding", "chunked");
    // "zz" is not a hex chunk size.
    ASSERT_TRUE(conn.send(request_head("POST", "/test/echo", h) + "zz\r\nxx\r\n"));
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(conn.wait_closed());
  }
  EXPECT_EQ(test_support::http1_request(port(), "GET", "/test/peer", auth()).value().status, 200);
}

TEST_F(ServerTest, FloodOfConnections) {
  std::vector<std::unique_ptr<Http1Connection>> flood;
  // Three hundred connections held open: a third send a truncated request line, a third send bytes
  // that are not HTTP, and a third send nothing.
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<Http1Connection>(port()));
    if (i % 3 == 0) flood.back()->send("GET / HT");  // never finished
    if (i % 3 == 1) flood.back()->send("\x16\x03\x01garbage\r\n\r\n");
  }
  // A real request is still served while the flood is held open.
  EXPECT_EQ(test_support::http1_request(port(), "GET", "/test/peer", auth()).value().body, "127.0.0.1");
  flood.clear();
  // After the client closes them all, the server's count falls to zero, so none were left behind.
  EXPECT_TRUE(eventually([&] { return backend->server().open_connections() == 0; }));
}

TEST_F(ServerTest, ServerSentEventsOverHttp1) {
  Http1Connection c(port());
  ASSERT_TRUE(c.send_request("GET", "/test/sse", auth()));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), std::optional<std::string>("text/event-stream"));
  EXPECT_EQ(head->header("cache-control"), std::optional<std::string>("no-cache"));
  EXPECT_EQ(head->header("transfer-encoding"), std::optional<std::string>("chunked"));
  // The first event arrives while the stream still waits to produce the second.
  EXPECT_EQ(c.read_chunk(), std::optional<std::string>("event: hello\ndata: event 1\n\n"));
  probe.gate = true;
  EXPECT_EQ(c.read_chunk(), std::optional<std::string>("data: event 2\n\n"));
  EXPECT_EQ(c.read_chunk(), std::optional<std::string>("data: event 3\n\n"));
  // The empty chunk ends the chunked body after the third event.
  EXPECT_EQ(c.read_chunk(), std::optional<std::string>(""));
  EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().status, 200);
  // The same connection serves another request, and the finished stream has been destroyed.
  EXPECT_EQ(probe.streams_destroyed.load(), 1);
}

TEST_F(ServerTest, ClientLeavingCancelsTheHandler) {
  // Both a graceful close and a reset must cancel the handler.
  for (bool reset : {false, true}) {
    // The counters accumulate across rounds, so each round's checks are relative to this value.
    const int before = probe.cancelled;
    Http1Connection c(port());
    ASSERT_TRUE(c.send_request("GET", "/test/wait", auth()));
    ASSERT_TRUE(eventually([&] { return probe.started == before + 1; }));
    c.close(reset);
    EXPECT_TRUE(eventually([&] { return probe.cancelled == before + 1 && probe.released == before + 1; }));
  }
  // No handler ever reached the end of its 60 s wait.
  EXPECT_EQ(probe.finished.load(), 0);
}

TEST_F(ServerTest, ClientLeavingCancelsAHandlerHoweverItsRequestArrived) {
  // The watch on the client is armed along different paths depending on what read the request's head
  // and what ran the connection on to the handler: each must notice the client leaving.
  struct Case {
    const char* what;
    std::vector<std::string> before;  // requests sent (and answered) before the waiting one
    bool pipelined;                   // sent together with the waiting one, in one write
  };
  const Case cases[] = {
      {"the first request of the connection", {}, false},
      {"a request after an answered one", {"/test/peer"}, false},
      {"after two answered ones", {"/test/peer", "/test/peer"}, false},
      {"pipelined behind a request answered at once", {"/test/peer"}, true},
      {"pipelined behind a request that waited", {"/test/slow"}, true},
  };
  for (const Case& k : cases) {
    for (bool reset : {false, true}) {
      const int before = probe.cancelled;
      Http1Connection c(port());
      std::string bytes;
      // Unpipelined requests are answered one at a time; pipelined ones are only appended to the
      // single write that carries /test/wait.
      for (const std::string& target : k.before) {
        if (k.pipelined) {
          bytes += request_head("GET", target, auth());
        } else {
          ASSERT_EQ(c.request("GET", target, auth()).value().status, 200) << k.what;
        }
      }
      ASSERT_TRUE(c.send(bytes + request_head("GET", "/test/wait", auth()))) << k.what;
      if (k.pipelined) {
        // Reading the earlier answers first ensures the connection has moved on to the waiting
        // handler.
        for (std::size_t i = 0; i < k.before.size(); ++i) ASSERT_TRUE(c.read_response()) << k.what;
      }
      ASSERT_TRUE(eventually([&] { return probe.started == before + 1; })) << k.what;
      c.close(reset);
      EXPECT_TRUE(eventually([&] { return probe.cancelled == before + 1 && probe.released == before + 1; }))
          << k.what << (reset ? ", reset" : ", closed");
    }
  }
  EXPECT_EQ(probe.finished.load(), 0);
}

TEST_F(ServerTest, ClientLeavingEndsTheStream) {
  Http1Connection c(port());
  ASSERT_TRUE(c.send_request("GET", "/test/sse-forever", auth()));
  // The head and first chunk show the endless stream is running before the close.
  ASSERT_TRUE(c.read_head());
  ASSERT_TRUE(c.read_chunk());
  c.close();
  EXPECT_TRUE(eventually([&] { return probe.streams_destroyed == 1; }));
}

TEST_F(ServerTest, StoppingTheServerCancelsRunningHandlers) {
  Http1Connection c(port());
  ASSERT_TRUE(c.send_request("GET", "/test/wait", auth()));
  ASSERT_TRUE(eventually([&] { return probe.started == 1; }));
  // When stop returns, the handler has already been cancelled and its guard has run, as the
  // immediate checks show.
  backend->stop();
  EXPECT_EQ(probe.cancelled.load(), 1);
  EXPECT_EQ(probe.released.load(), 1);
  EXPECT_TRUE(c.wait_closed());
}

// ----------------------------------------------------------------------------------------------- HTTP/2

TEST_F(ServerTest, Http2WithPriorKnowledgeOnTheSamePort) {
  Http2Connection c(port());
  auto r = c.request("GET", "/test/peer", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "127.0.0.1");
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));

  auto unauthorized = c.request("GET", "/test/peer");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
  // On HTTP/2 the token refusal carries no content-type header.
  EXPECT_FALSE(unauthorized->header("content-type"));

  // Streams are served side by side on one connection.
  const std::int32_t slow = c.submit("GET", "/test/slow", auth());
  const std::int32_t quick = c.submit("GET", "/test/peer", auth());
  auto q = c.wait_response(quick);
  auto s = c.wait_response(slow);
  ASSERT_TRUE(q && s);
  EXPECT_EQ(q->body, "127.0.0.1");
  EXPECT_EQ(s->body, "slow");
}

TEST_F(ServerTest, Http2Bodies) {
  Http2Connection c(port());
  // 3 MiB, echoed as 3145728.
  auto r = c.request("POST", "/test/echo", auth(), std::string(3u << 20, 'q'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3145728:qqqqqqqqqqqqqqqq");
  r = c.request("POST", "/test/echo", auth(), std::string(http::kDefaultBodyLimit, 'q'), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = c.request("POST", "/test/echo", auth(), std::string(http::kDefaultBodyLimit + 1, 'q'), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  HeaderList declared = auth();
  declared.emplace_back("content-length", std::to_string(20u << 20));
  // A declared content-length over the limit gets 413 even over HTTP/2.
  r = c.request("POST", "/test/echo", declared, std::string(20u << 20, 'q'), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  r = c.request("POST", "/test/echo-big", auth(), std::string(20u << 20, 'q'), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A 4 MiB body that the handler never reads; the request that follows shows the connection is
  // still usable.
  r = c.request("POST", "/test/ignore-body", auth(), std::string(4u << 20, 'q'), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().status, 200);
}

TEST_F(ServerTest, ServerSentEventsOverHttp2) {
  Http2Connection c(port());
  const std::int32_t id = c.submit("GET", "/test/sse", auth());
  // wait_body returns once the body holds "event 1", before the gate opens.
  auto first = c.wait_body(id, "event 1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "event: hello\ndata: event 1\n\n");
  probe.gate = true;
  auto r = c.wait_response(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/event-stream"));
  // After the gate opens, the full body is all three events in order.
  EXPECT_EQ(r->body, "event: hello\ndata: event 1\n\ndata: event 2\n\ndata: event 3\n\n");
}

TEST_F(ServerTest, Http2StreamResetCancelsOnlyThatStream) {
  Http2Connection c(port());
  const std::int32_t waiting = c.submit("GET", "/test/wait", auth());
  // Each poll flushes the client so the submitted request is actually sent and handled.
  ASSERT_TRUE(eventually([&] {
    c.flush(1ms);
    return probe.started == 1;
  }));
  // Resetting one stream cancels only its handler; the later request on the same connection shows
  // the connection survived.
  c.reset_stream(waiting);
  EXPECT_TRUE(eventually([&] { return probe.cancelled == 1 && probe.released == 1; }));

  const std::int32_t stream = c.submit("GET", "/test/sse-forever", auth());
  // Two events read means the endless stream is running before it is reset.
  ASSERT_TRUE(c.wait_body(stream, "event 2"));
  c.reset_stream(stream);
  EXPECT_TRUE(eventually([&] { return probe.streams_destroyed == 1; }));

  EXPECT_EQ(c.request("GET", "/test/peer", auth()).value().body, "127.0.0.1");
}

TEST_F(ServerTest, Http2ConnectionCloseCancelsEveryStream) {
  Http2Connection c(port());
  // Two waiting handlers and one endless stream share one connection.
  c.submit("GET", "/test/wait", auth());
  c.submit("GET", "/test/wait", auth());
  const std::int32_t stream = c.submit("GET", "/test/sse-forever", auth());
  ASSERT_TRUE(c.wait_body(stream, "event 1"));
  ASSERT_TRUE(eventually([&] {
    c.flush(1ms);
    return probe.started == 2;
  }));
  c.close();
  EXPECT_TRUE(eventually([&] {
    return probe.cancelled == 2 && probe.released == 2 && probe.streams_destroyed == 1;
  }));
  // The server also releases the connection itself.
  EXPECT_TRUE(eventually([&] { return backend->server().open_connections() == 0; }));
}

TEST_F(ServerTest, Http2GoawayWithAnErrorCancelsTheStreams) {
  Http2Connection c(port());
  c.submit("GET", "/test/wait", auth());
  ASSERT_TRUE(eventually([&] {
    c.flush(1ms);
    return probe.started == 1;
  }));
  // A GOAWAY carrying an error code must cancel the streams still running.
  c.goaway(/*INTERNAL_ERROR*/ 2);
  EXPECT_TRUE(eventually([&] { return probe.cancelled == 1 && probe.released == 1; }));
}

TEST_F(ServerTest, Http2GarbageAfterThePrefaceClosesOnlyThatConnection) {
  Http1Connection raw(port());
  // The HTTP/2 client preface followed by 64 bytes of 0xff, which do not form a valid frame.
  ASSERT_TRUE(raw.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff')));
  EXPECT_TRUE(raw.wait_closed());
  // Other connections are unaffected.
  EXPECT_EQ(test_support::http1_request(port(), "GET", "/test/peer", auth()).value().status, 200);
}

TEST_F(ServerTest, UpgradeToH2c) {
  test_support::Subprocess::Options options;
  // With --http2 on a plain http URL, curl sends HTTP/1.1 and asks to upgrade to h2c; -w prints
  // the protocol version and status, so "2 200" means the upgrade happened and the request
  // succeeded.
  options.program = "/usr/bin/curl";
  options.args = {"--http2", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", "-H",
                  "x-corvanti-token: " + backend->token(), "http://127.0.0.1:" + std::to_string(port()) + "/test/peer"};
  test_support::Subprocess curl(std::move(options));
  EXPECT_EQ(curl.wait_exit(), std::optional<int>(0));
  EXPECT_EQ(curl.stdout_text(), "2 200");
}

}  // namespace
