// The engine HTTP client against the engine stand-in: replies whole and streamed, time-outs,
// cancellation, pooling and the failures of the transport.

#include "ollama/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "ollama/client.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::client;
using test_support::BodyWrite;
using test_support::EngineStandin;
using test_support::Reply;
using test_support::ReplyEnd;
using test_support::run_async;
using Kind = TransportError::Kind;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

struct Whole {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};

// Sends the request and reads the whole body.
corvanti::Result<Whole, TransportError> fetch(const HttpClient& client, HttpRequest request) {
  return run_async([&]() -> asio::awaitable<corvanti::Result<Whole, TransportError>> {
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return corvanti::err(reply.error());
    Whole w{reply->status(), reply->headers(), {}};
    auto body = co_await reply->read_all();
    if (!body) co_return corvanti::err(body.error());
    w.body = std::move(*body);
    co_return w;
  }());
}

// Every piece of the body until its end or failure.
struct Pieces {
  std::vector<std::string> pieces;
  std::optional<TransportError> failure;
  std::string joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

asio::awaitable<Pieces> read_pieces(HttpResponse& reply, std::chrono::milliseconds pause_between = 0ms) {
  Pieces out;
  for (;;) {
    if (pause_between.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, pause_between);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto p = co_await reply.next_piece();
    if (!p) {
      out.failure = p.error();
      co_return out;
    }
    if (!*p) co_return out;
    out.pieces.push_back(std::move(**p));
  }
}

// Sends the request and reads every piece of the body; a failed send is the failure.
Pieces stream_all(const HttpClient& client, HttpRequest request, std::chrono::milliseconds pause_between = 0ms) {
  return run_async([&]() -> asio::awaitable<Pieces> {
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
      Pieces p;
      p.failure = reply.error();
      co_return p;
    }
    co_return co_await read_pieces(*reply, pause_between);
  }());
}

// A chunked stream that writes `first` and then never ends.
Reply stalled_after(std::string first) {
  Reply r = Reply::stream({{0ms, std::move(first)}});
  r.end = ReplyEnd::Stall;
  return r;
}

TEST(HttpClient, WholeReplyWithStatusHeadersAndBody) {
  EngineStandin engine;
  HttpClient client;
  auto r = fetch(client, get(engine.base_url() + "/api/version"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->headers.first("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"version":"0.6.0"})");

  engine.on("/api/show", Reply::json(500, R"({"error":"boom"})"));
  auto e = fetch(client, get(engine.base_url() + "/api/show"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 500u);
  EXPECT_EQ(e->body, R"({"error":"boom"})");
}

TEST(HttpClient, BodiesAreSentAsGivenWithJsonAsTheDefaultType) {
  EngineStandin engine;
  HttpClient client;
  HttpRequest post = get(engine.base_url() + "/api/show");
  post.method = "POST";
  post.body = std::string("{\"model\":\"x\xC3\xA9\"}\n\x01", 17);
  ASSERT_TRUE(fetch(client, post).ok());
  HttpRequest typed = get(engine.base_url() + "/api/tokenize");
  typed.method = "POST";
  typed.body = "abc";
  typed.headers.add("Content-Type", "text/plain");
  typed.headers.add("X-Empty", "");
  ASSERT_TRUE(fetch(client, typed).ok());
  HttpRequest del = get(engine.base_url() + "/api/delete");
  del.method = "DELETE";
  del.body = R"({"model":"gone"})";
  ASSERT_TRUE(fetch(client, del).ok());

  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, *post.body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("expect"), std::nullopt);
  EXPECT_EQ(reqs[1].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[1].header("x-empty"), "");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, R"({"model":"gone"})");
}

TEST(HttpClient, PiecesArriveBeforeTheBodyEnds) {
  EngineStandin engine;
  // The first line is written, then the body stalls: the reader must get it without the end.
  engine.on("/api/chat", stalled_after("{\"a\":1}\n"));
  HttpClient client;
  auto first = run_async([&]() -> asio::awaitable<std::string> {
    auto reply = co_await client.send(get(engine.base_url() + "/api/chat"));
    if (!reply) co_return "send failed: " + reply.error().text;
    EXPECT_EQ(reply->headers().first("content-type"), "application/x-ndjson");
    auto p = co_await reply->next_piece();
    if (!p || !*p) co_return "no piece";
    co_return **p;
  }());
  EXPECT_EQ(first, "{\"a\":1}\n");
  // Dropping the reply mid-body closed the connection.
  EXPECT_TRUE(engine.wait_for_client_closes(1));
}

TEST(HttpClient, TimedWritesComeThroughInOrder) {
  EngineStandin engine;
  engine.on("/api/generate", Reply::stream({{0ms, "a"}, {30ms, "b\n"}, {30ms, "c"}, {30ms, "\n"}}));
  auto got = stream_all(HttpClient(), get(engine.base_url() + "/api/generate"));
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.joined(), "ab\nc\n");
  EXPECT_GE(got.pieces.size(), 2u);
}

TEST(HttpClient, SlowReaderGetsEveryByteThroughBackpressure) {
  EngineStandin engine;
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  std::vector<BodyWrite> writes;
  for (std::size_t off = 0; off < big.size(); off += 256 * 1024) writes.push_back({0ms, big.substr(off, 256 * 1024)});
  engine.on("/api/chat", Reply::stream(writes));
  ClientSettings s;
  s.read_ahead = 1024;
  auto got = stream_all(HttpClient(s), get(engine.base_url() + "/api/chat"));
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.joined(), big);
}

TEST(HttpClient, NextDataJoinsWhatHasArrivedUnderTheSameBackpressure) {
  EngineStandin engine;
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  std::vector<BodyWrite> writes;
  for (std::size_t off = 0; off < big.size(); off += 1000) writes.push_back({0ms, big.substr(off, 1000)});
  engine.on("/api/chat", Reply::stream(writes));
  ClientSettings s;
  s.read_ahead = 4096;
  HttpClient client(s);
  auto parts = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto reply = co_await client.send(get(engine.base_url() + "/api/chat"));
    if (!reply) co_return out;
    for (;;) {
      // A slow reader: pieces pile up (up to the read-ahead) between two calls.
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      auto p = co_await reply->next_data();
      if (!p || !*p) co_return out;
      out.push_back(std::move(**p));
    }
  }());
  std::string joined;
  std::size_t largest = 0;
  for (const auto& p : parts) {
    joined += p;
    largest = std::max(largest, p.size());
  }
  EXPECT_EQ(joined, big);
  EXPECT_LT(parts.size(), writes.size()) << "waiting pieces come together";
  // Never more than the read-ahead plus one delivery of curl's.
  EXPECT_LE(largest, s.read_ahead + 16 * 1024 + 1000);
}

TEST(HttpClient, RequestTimeOutBeforeTheHead) {
  EngineStandin engine;
  Reply slow = Reply::json(200, "{}");
  slow.head_delay = 5s;
  engine.on("/api/version", slow);
  HttpClient client;
  HttpRequest r = get(engine.base_url() + "/api/version");
  r.timeout = 300ms;
  auto result = fetch(client, r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Kind::Timeout);
  EXPECT_FALSE(result.error().during_body);
  EXPECT_NE(result.error().text.find("timed out"), std::string::npos) << result.error().text;
  EXPECT_TRUE(engine.wait_for_client_closes(1));
}

TEST(HttpClient, RequestTimeOutBoundsTheBody) {
  EngineStandin engine;
  engine.on("/api/generate", stalled_after("{\"response\":\"x\"}\n"));
  ClientSettings s;
  s.request_timeout = 400ms;
  auto got = stream_all(HttpClient(s), get(engine.base_url() + "/api/generate"));
  EXPECT_EQ(got.joined(), "{\"response\":\"x\"}\n");
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->kind, Kind::Timeout);
  EXPECT_TRUE(got.failure->during_body);
  EXPECT_EQ(got.failure->text.rfind("error reading response body: ", 0), 0u) << got.failure->text;
}

TEST(HttpClient, RequestTimeOutCutsAStreamThatKeepsSending) {
  // The request time-out bounds the whole exchange, not the silence between writes.
  EngineStandin engine;
  std::vector<BodyWrite> writes;
  for (int i = 0; i < 150; ++i) writes.push_back({20ms, "{\"response\":\"x\"}\n"});
  engine.on("/api/generate", Reply::stream(writes));
  ClientSettings s;
  s.request_timeout = 400ms;
  auto got = stream_all(HttpClient(s), get(engine.base_url() + "/api/generate"));
  ASSERT_TRUE(got.failure) << "read " << got.joined().size() << " bytes";
  EXPECT_EQ(got.failure->kind, Kind::Timeout);
  EXPECT_TRUE(got.failure->during_body);
  EXPECT_FALSE(got.joined().empty());
}

TEST(HttpClient, RequestTimeOutHoldsForASlowReaderToo) {
  EngineStandin engine;
  std::vector<BodyWrite> writes;
  for (int i = 0; i < 200; ++i) writes.push_back({0ms, std::string(16 * 1024, 'x')});
  engine.on("/api/chat", Reply::stream(writes));
  ClientSettings s;
  s.request_timeout = 300ms;
  s.read_ahead = 1024;
  auto got = stream_all(HttpClient(s), get(engine.base_url() + "/api/chat"), 20ms);
  ASSERT_TRUE(got.failure) << "read " << got.joined().size() << " bytes";
  EXPECT_EQ(got.failure->kind, Kind::Timeout);
}

TEST(HttpClient, ConnectTimeOut) {
  // A listener that never accepts, with its backlog already full: further connection attempts get no
  // answer at all, so only the connect time-out ends them.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(full.local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(fillers.back(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ClientSettings s;
  s.connect_timeout = 300ms;
  s.request_timeout = 10s;
  auto r = fetch(HttpClient(s), get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/version"));
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Timeout) << r.error().text;
  EXPECT_FALSE(r.error().during_body);
}

TEST(HttpClient, CancellingTheWaitForTheHeadClosesTheConnection) {
  EngineStandin engine;
  Reply silent;
  silent.never_answer = true;
  engine.on("/api/chat", silent);
  HttpClient client;
  auto outcome = test_support::run_cancelled(
      [&]() -> asio::awaitable<int> {
        auto reply = co_await client.send(get(engine.base_url() + "/api/chat"));
        co_return reply.ok() ? 1 : 2;
      }(),
      [&] { EXPECT_TRUE(engine.wait_for_requests(1)); });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_TRUE(engine.wait_for_client_closes(1));
  EXPECT_TRUE(engine.wait_for_open_connections(0));
}

TEST(HttpClient, CancellingAPendingBodyReadClosesTheConnection) {
  EngineStandin engine;
  engine.on("/api/chat", stalled_after("{\"a\":1}\n"));
  HttpClient client;
  std::promise<bool> first_piece;
  auto outcome = test_support::run_cancelled(
      [&]() -> asio::awaitable<int> {
        auto reply = co_await client.send(get(engine.base_url() + "/api/chat"));
        if (!reply) co_return 1;
        auto first = co_await reply->next_piece();
        first_piece.set_value(first.ok() && first->has_value());
        auto second = co_await reply->next_piece();  // waits: the body stalls
        co_return second.ok() ? 2 : 3;
      }(),
      [&] {
        auto f = first_piece.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(f.get());
      });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_TRUE(engine.wait_for_client_closes(1));
}

// Runs `request` in an event loop of its own until the engine has received it, then stops and
// destroys the loop with the request still waiting (as the application's loops are when it ends with
// work under way). The request must not complete.
template <class Request>
void destroy_loop_while_waiting(EngineStandin& engine, Request request) {
  auto loop = std::make_unique<asio::io_context>(1);
  asio::co_spawn(
      *loop,
      [request]() -> asio::awaitable<void> {
        co_await request();
        ADD_FAILURE() << "the request completed in a stopped loop";
      },
      asio::detached);
  std::thread runner([&] { loop->run(); });
  EXPECT_TRUE(engine.wait_for_requests(1));
  loop->stop();
  runner.join();
  loop.reset();
}

// The waiting handler goes with its loop, and the reply that arrives later is never handed to the
// dead loop.
TEST(HttpClient, CallerLoopDestroyedWhileARequestWaits) {
  // Kept connections of earlier tests in this process may still be open (or close meanwhile).
  const std::size_t sockets_before = open_engine_sockets();
  EngineStandin engine;
  std::atomic<bool> answer{false};
  Reply held = Reply::json(200, "{}");
  held.answer_when = [&] { return answer.load(); };
  held.close_after = true;  // the client closes its socket once the transfer is over
  engine.on("/api/chat", held);
  HttpClient client;
  struct Sentinel {
    std::atomic<bool>* gone;
    ~Sentinel() { *gone = true; }
  };
  std::atomic<bool> handler_gone{false};
  destroy_loop_while_waiting(engine, [&]() -> asio::awaitable<void> {
    Sentinel sentinel{&handler_gone};
    auto reply = co_await client.send(get(engine.base_url() + "/api/chat"));
  });
  EXPECT_TRUE(handler_gone.load());
  answer = true;
  EXPECT_TRUE(test_support::eventually([&] { return open_engine_sockets() <= sockets_before; }))
      << open_engine_sockets() << " sockets open, " << sockets_before << " before";
  // The client still serves other callers.
  engine.on("/api/tags", Reply::json(200, "{}"));
  auto again = fetch(client, get(engine.base_url() + "/api/tags"));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->status, 200u);
}

// The same while send_whole gathers a body that has begun and then stalls: the transfer goes with
// its caller and its connection is closed (nobody would take the rest of the body).
TEST(HttpClient, CallerLoopDestroyedWhileAWholeBodyIsGathered) {
  EngineStandin engine;
  engine.on("/api/embed", stalled_after("{\"embeddings\":[[1,"));
  HttpClient client;
  const std::size_t sockets_before = open_engine_sockets();
  destroy_loop_while_waiting(engine, [&]() -> asio::awaitable<void> {
    auto reply = co_await client.send_whole(get(engine.base_url() + "/api/embed"));
  });
  EXPECT_TRUE(engine.wait_for_client_closes(1));
  EXPECT_TRUE(test_support::eventually([&] { return open_engine_sockets() == sockets_before; }));
}

TEST(HttpClient, ConnectionsArePooledAndReleased) {
  const std::size_t sockets_before = open_engine_sockets();
  EngineStandin engine;
  {
    ClientSettings s;
    s.max_idle_connections = 4;
    HttpClient client(s);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch(client, get(engine.base_url() + "/api/version")).ok());
    EXPECT_EQ(engine.connections_accepted(), 1u) << "sequential requests reuse one connection";

    // Three calls in flight at once need three connections; the stand-in holds each reply until all
    // three have arrived.
    Reply held = Reply::json(200, "{}");
    held.hold_until_in_flight = 3;
    held.hold_deadline = 60s;  // only the overlap, not the deadline, may let it go
    engine.on("/api/show", held);
    auto n = run_async([&]() -> asio::awaitable<int> {
      auto one = [&]() -> asio::awaitable<int> {
        auto w = co_await client.send(get(engine.base_url() + "/api/show"));
        if (!w) co_return 0;
        auto b = co_await w->read_all();
        co_return b.ok() && *b == "{}" ? 1 : 0;
      };
      using namespace asio::experimental::awaitable_operators;
      auto [a, b, c] = co_await (one() && one() && one());
      co_return a + b + c;
    }());
    EXPECT_EQ(n, 3);
    EXPECT_EQ(engine.max_in_flight("/api/show"), 3u);
    EXPECT_GE(engine.connections_accepted(), 3u);
  }
  // The client is gone: every one of its connections is closed. The count of open sockets goes down
  // on the engine thread right after each close, so it is awaited as well.
  EXPECT_TRUE(engine.wait_for_open_connections(0));
  EXPECT_TRUE(test_support::eventually([&] { return open_engine_sockets() == sockets_before; }))
      << open_engine_sockets() << " sockets open, " << sockets_before << " before";
}

ClientSettings shared_pool_settings() {
  ClientSettings s;
  s.shared_pool = true;
  s.max_idle_connections = 4;
  return s;
}

// Clients of the shared pool made for one call each (as a model listing or a reachability check makes
// them) find the connection of the calls before them kept alive; a client with a pool of its own does not.
TEST(HttpClient, SharedPoolClientsReuseTheConnectionsOfEarlierClients) {
  EngineStandin engine;
  for (int i = 0; i < 5; ++i) {
    const HttpClient client(shared_pool_settings());
    auto r = fetch(client, get(engine.base_url() + "/api/version"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, R"({"version":"0.6.0"})");
  }
  EXPECT_EQ(engine.connections_accepted(), 1u);
  {
    ClientSettings own = shared_pool_settings();
    own.shared_pool = false;
    const HttpClient client(own);
    ASSERT_TRUE(fetch(client, get(engine.base_url() + "/api/version")).ok());
  }
  EXPECT_EQ(engine.connections_accepted(), 2u);
  // The private client's connection went with it; the shared one stays open for the next client.
  EXPECT_TRUE(engine.wait_for_open_connections(1));
}

// A connection is reused only under the address rules it was opened with: trusted, checked, and
// checked with private addresses allowed each have connections of their own.
TEST(HttpClient, SharedPoolKeepsTheConnectionsOfEachAddressRuleApart) {
  EngineStandin engine;
  const AddressPolicy policies[] = {AddressPolicy::trusted(), AddressPolicy::checked(false), AddressPolicy::checked(true)};
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(policies); ++i) {
      HttpRequest request = get(engine.base_url() + "/api/version");
      request.address_policy = policies[i];
      auto r = fetch(HttpClient(shared_pool_settings()), std::move(request));
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(engine.connections_accepted(), round == 0 ? i + 1 : std::size(policies)) << "round " << round;
    }
  }
}

// An engine that closes kept-alive connections between requests, or drops the one a request arrives
// on: every call of a chat (listing, details, loaded models, the streamed chat) still gets its reply,
// sent again on a fresh connection when a kept one was closed without a reply, with the same bytes.
TEST(HttpClient, EngineClosingKeptConnectionsNeverFailsTheNextRequest) {
  using test_support::KeptConnections;
  struct Call {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    bool streamed;
  };
  const Call calls[] = {
      {"GET", "/api/tags", std::nullopt, false},
      {"POST", "/api/show", R"({"model":"m"})", false},
      {"GET", "/api/ps", std::nullopt, false},
      {"POST", "/api/chat", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})", true},
  };
  constexpr int kRounds = 3;
  struct Case {
    const char* name;
    KeptConnections mode;
    std::size_t connections;  // accepted for the kRounds rounds
    std::size_t requests;     // recorded: a dropped request counts as well
  };
  constexpr std::size_t kCalls = std::size(calls) * kRounds;
  const Case cases[] = {
      {"kept", KeptConnections::Kept, 1, kCalls},
      {"closed after each reply", KeptConnections::ClosedAfterReply, kCalls, kCalls},
      {"dropped on the next request", KeptConnections::DroppedOnNextRequest, kCalls, 2 * kCalls - 1},
  };
  std::vector<std::string> expected;  // the replies of the first case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStandin engine;
    engine.set_kept_connections(c.mode);
    std::vector<std::string> replies;
    for (int round = 0; round < kRounds; ++round) {
      for (const Call& call : calls) {
        HttpRequest request = get(engine.base_url() + call.path);
        request.method = call.method;
        request.body = call.body;
        const HttpClient client(shared_pool_settings());
        if (call.streamed) {
          auto got = stream_all(client, std::move(request));
          ASSERT_FALSE(got.failure) << call.path << ": " << got.failure->text;
          replies.push_back(got.joined());
        } else {
          auto got = fetch(client, std::move(request));
          ASSERT_TRUE(got.ok()) << call.path << ": " << got.error().text;
          EXPECT_EQ(got->status, 200u) << call.path;
          replies.push_back(got->body);
        }
      }
    }
    if (expected.empty()) expected = replies;
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(engine.connections_accepted(), c.connections);
    const auto recorded = engine.requests();
    EXPECT_EQ(recorded.size(), c.requests);
    // Every request the engine saw, a repeated one too, is the one the caller made.
    for (const auto& r : recorded) {
      const Call* call = nullptr;
      for (const Call& k : calls) {
        if (r.path == k.path) call = &k;
      }
      ASSERT_NE(call, nullptr) << r.path;
      EXPECT_EQ(r.method, call->method);
      EXPECT_EQ(r.body, call->body.value_or("")) << r.path;
    }
  }
}

TEST(HttpClient, CutAndResetBodiesFailTheRead) {
  EngineStandin engine;
  Reply cut = Reply::stream({{0ms, "{\"a\":1}\n"}});
  cut.end = ReplyEnd::Cut;
  Reply reset = cut;
  reset.end = ReplyEnd::Reset;
  Reply short_body = Reply::json(200, "{\"a\":");
  short_body.end = ReplyEnd::Cut;
  engine.on("/api/chat", cut);
  engine.on("/api/generate", reset);
  engine.on("/api/show", short_body);
  HttpClient client;
  for (const char* path : {"/api/chat", "/api/generate", "/api/show"}) {
    SCOPED_TRACE(path);
    auto got = stream_all(client, get(engine.base_url() + path));
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, Kind::Receive) << got.failure->text;
  }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  EngineStandin engine;
  Reply redirect = Reply::text(302, "");
  redirect.headers.emplace_back("Location", engine.base_url() + "/api/version");
  engine.on("/api/tags", redirect);
  HttpClient client;
  auto r = fetch(client, get(engine.base_url() + "/api/tags"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(engine.requests().size(), 1u);
}

TEST(HttpClient, EnvironmentProxiesServeOnlyConfiguredRemoteEngines) {
  EngineStandin engine;
  EngineStandin proxy;  // records what a proxy would be sent
  test_support::ScopedEnv env;
  env.set("http_proxy", proxy.base_url());
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  HttpClient client;

  // A local engine is reached directly.
  auto local = fetch(client, get(engine.base_url() + "/api/version"));
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_EQ(local->status, 200u);
  EXPECT_EQ(engine.requests().size(), 1u);

  // A route-set endpoint is judged by the address really connected: no proxy may stand in between.
  HttpRequest checked = get(engine.remote_base_url() + "/api/version");
  checked.address_policy = AddressPolicy::checked(false);
  auto refused = fetch(client, checked);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Refused);
  EXPECT_TRUE(proxy.requests().empty());

  // A configured remote engine may be reached through the proxy.
  HttpRequest trusted = get(engine.remote_base_url() + "/api/version");
  trusted.address_policy = AddressPolicy::trusted();
  (void)fetch(client, trusted);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, TransportFailuresAreClassified) {
  HttpClient client;
  const auto port = std::to_string(test_support::closed_port());
  auto refused = fetch(client, get("http://user:secret@127.0.0.1:" + port + "/api/version"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Connect);
  EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_EQ(refused.error().text.find("secret"), std::string::npos) << refused.error().text;
  EXPECT_NE(refused.error().text.find("http://***@127.0.0.1:" + port + "/api/version"), std::string::npos)
      << refused.error().text;

  // The text names the URL as it was understood: line breaks dropped, user-info replaced.
  auto broken = fetch(client, get("http://u:p@127.0.0.1:" + port + "/api/\nversion"));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text.find("(http://***@127.0.0.1:" + port + "/api/version): "), std::string::npos)
      << broken.error().text;

  auto unresolved = fetch(client, get("http://no-such-engine.invalid:11434/api/version"));
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().kind, Kind::Resolve) << unresolved.error().text;

  // Only http and https are ever spoken, whatever the endpoint says.
  auto file = fetch(client, get("file:///etc/passwd"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind, Kind::Other);
  EXPECT_FALSE(file.error().is_request());
}

TEST(HttpClient, TlsToAPlainServerFails) {
  EngineStandin engine;
  HttpClient client;
  auto r = fetch(client, get("https://127.0.0.1:" + std::to_string(engine.port()) + "/api/version"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is_connect());
  EXPECT_FALSE(r.error().is_timeout());
}

TEST(HttpClient, ReadAllRefusesAnOverlongBody) {
  EngineStandin engine;
  engine.on("/api/tags", Reply::json(200, std::string(5000, 'x')));
  HttpClient client;
  auto r = run_async([&]() -> asio::awaitable<corvanti::Result<std::string, TransportError>> {
    auto reply = co_await client.send(get(engine.base_url() + "/api/tags"));
    if (!reply) co_return corvanti::err(reply.error());
    co_return co_await reply->read_all(1000);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::TooLarge);
}

// read_all takes the rest of the body whole, past the read-ahead, in one piece of text: exactly at
// its limit it passes, one byte over it fails and the connection is not reused. A body with a length
// and a chunked one read the same; what next_piece took before is not counted again. send_whole
// gives what send and read_all give.
TEST(HttpClient, ReadAllTakesTheRestWholeUpToItsLimit) {
  EngineStandin engine;
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  std::vector<BodyWrite> writes;
  for (std::size_t off = 0; off < big.size(); off += 100'000) writes.push_back({0ms, big.substr(off, 100'000)});
  engine.on("/api/chat", Reply::stream(writes));
  engine.on("/api/tags", Reply::json(200, big));
  ClientSettings s;
  s.read_ahead = 4096;
  HttpClient client(s);
  bool use_send_whole = false;
  auto read = [&](const std::string& path, std::size_t limit, bool piece_first) {
    return run_async([&]() -> asio::awaitable<corvanti::Result<std::string, TransportError>> {
      if (use_send_whole && !piece_first) {
        auto whole = co_await client.send_whole(get(engine.base_url() + path), limit);
        if (!whole) co_return corvanti::err(whole.error());
        EXPECT_EQ(whole->status, 200u);
        EXPECT_TRUE(whole->headers.contains("content-type"));
        co_return std::move(whole->body);
      }
      auto reply = co_await client.send(get(engine.base_url() + path));
      if (!reply) co_return corvanti::err(reply.error());
      std::string head;
      if (piece_first) {
        auto p = co_await reply->next_piece();
        if (p && *p) head = std::move(**p);
      }
      auto rest = co_await reply->read_all(limit - head.size());
      if (!rest) co_return rest;
      co_return head + *rest;
    }());
  };
  for (const char* path : {"/api/chat", "/api/tags"}) {
    for (int mode = 0; mode < 3; ++mode) {
      const bool piece_first = mode == 1;
      use_send_whole = mode == 2;
      SCOPED_TRACE(std::string(path) + (piece_first ? " after a piece" : use_send_whole ? " send_whole" : ""));
      auto exact = read(path, big.size(), piece_first);
      ASSERT_TRUE(exact.ok()) << exact.error().text;
      EXPECT_EQ(*exact, big);
      const std::size_t accepted = engine.connections_accepted();
      auto over = read(path, big.size() - 1, false);
      ASSERT_FALSE(over.ok());
      EXPECT_EQ(over.error().kind, Kind::TooLarge);
      EXPECT_EQ(over.error().text,
                "error reading response body: the body is longer than " + std::to_string(big.size() - 1) + " bytes");
      // The refused transfer's connection was closed: the next request needs a new one.
      ASSERT_TRUE(read(path, big.size(), false).ok());
      EXPECT_EQ(engine.connections_accepted(), accepted + 1);
    }
  }
  // A body cut short fails the read as it fails next_piece.
  Reply cut = Reply::stream({{0ms, big.substr(0, 200'000)}});
  cut.end = ReplyEnd::Cut;
  engine.on("/api/show", cut);
  for (bool whole : {false, true}) {
    use_send_whole = whole;
    auto cut_read = read("/api/show", big.size(), false);
    ASSERT_FALSE(cut_read.ok());
    EXPECT_EQ(cut_read.error().kind, Kind::Receive) << cut_read.error().text;
  }
  // No reply at all: the failure of the request itself.
  auto refused = run_async(client.send_whole(get("http://127.0.0.1:1/api/show")));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().text;
}

}  // namespace
