// The engine client on the caller's own event loop (ollama::client::run_engine_calls_on) against the
// engine stand-in: which pool a request takes from where it is made, a loop that returns from run()
// with its connections kept, cancellation, time-outs, address rules and backpressure there, a reply
// read on another loop, loops destroyed with transfers under way, and curl handles kept for reuse.

#include "ollama/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/async_test.hpp"
#include "support/engine_standin.hpp"
#include "support/wait.hpp"

namespace caller_loops {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::client;
using test_support::BodyWrite;
using test_support::EngineStandin;
using test_support::Reply;
using test_support::ReplyEnd;
using Kind = TransportError::Kind;

// A client of the shared pools, as the backend's clients are.
ClientSettings pooled() {
  ClientSettings s;
  s.shared_pool = true;
  s.max_idle_connections = 4;
  return s;
}

HttpRequest request_to(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A chunked stream that writes `first` and then never ends.
Reply stalling(std::string first) {
  Reply r = Reply::stream({{0ms, std::move(first)}});
  r.end = ReplyEnd::Stall;
  return r;
}

// The descriptors the process holds open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The status of a reply read whole; 0 when none came.
asio::awaitable<unsigned> status_of(const HttpClient& client, HttpRequest request) {
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return 0;
  auto body = co_await reply->read_all();
  co_return body ? reply->status() : 0;
}

// The whole body read piece by piece, or the failure that ended it.
asio::awaitable<corvanti::Result<std::string, TransportError>> pieces_of(HttpResponse& reply) {
  std::string out;
  for (;;) {
    auto piece = co_await reply.next_piece();
    if (!piece) co_return corvanti::err(piece.error());
    if (!*piece) co_return out;
    out += **piece;
  }
}

enum class LoopKind {
  Declared,  // one thread, declared with run_engine_calls_on
  Plain,     // one thread, not declared
  Threaded,  // two threads, not declared
};

// An event loop run by threads of its own until it is destroyed.
class Loop {
 public:
  explicit Loop(LoopKind kind) : io_(std::make_unique<asio::io_context>(kind == LoopKind::Threaded ? 2 : 1)) {
    if (kind == LoopKind::Declared) run_engine_calls_on(*io_);
    guard_.emplace(io_->get_executor());
    for (int i = 0; i < (kind == LoopKind::Threaded ? 2 : 1); ++i) {
      threads_.emplace_back([io = io_.get()] { io->run(); });
    }
  }
  ~Loop() { destroy(); }

  asio::io_context& io() { return *io_; }

  // Starts `task` on the loop (on a strand of it with `on_strand`); `done` gets its value or exception.
  template <class T>
  void start(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done, asio::cancellation_slot slot = {},
             bool on_strand = false) {
    auto body = [done, t = std::move(task)]() mutable -> asio::awaitable<void> {
      done->set_value(co_await std::move(t));
    };
    auto ended = asio::bind_cancellation_slot(slot, [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
    });
    if (on_strand) {
      asio::co_spawn(asio::make_strand(*io_), std::move(body), std::move(ended));
    } else {
      asio::co_spawn(*io_, std::move(body), std::move(ended));
    }
  }

  // Runs `task` on the loop and waits for its value (a failure after 20 s).
  template <class T>
  T run(asio::awaitable<T> task, bool on_strand = false) {
    auto done = std::make_shared<std::promise<T>>();
    auto value = done->get_future();
    start(std::move(task), done, {}, on_strand);
    if (value.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the task did not end");
    return value.get();
  }

  // Stops the loop and joins its threads; the context stays, with whatever waits on it.
  void stop() {
    if (!io_) return;
    guard_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Stops the loop, joins its threads and destroys it, with whatever still waits on it.
  void destroy() {
    stop();
    io_.reset();
  }

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Sets the flag when destroyed (a coroutine's frame has gone).
struct Sentinel {
  std::shared_ptr<std::atomic<bool>> gone;
  ~Sentinel() { *gone = true; }
};

// Set by a task once it waits where its case means it to wait.
using Ready = std::shared_ptr<std::atomic<bool>>;

// How a transfer in flight waits while a test acts on it, and what it sends.
struct InFlight {
  const char* name;
  std::string path;
  Reply reply;
  std::function<asio::awaitable<int>(const HttpClient&, std::string url, Ready ready)> task;
};

// The waits a transfer can be in while its caller's loop acts: for the head, for a body piece, for a
// whole body, and a reply held unread by a caller waiting for something else.
std::vector<InFlight> in_flight_cases() {
  Reply silent;
  silent.never_answer = true;
  std::vector<InFlight> cases;
  cases.push_back({"waiting for the head", "/api/chat", silent,
                   [](const HttpClient& client, std::string url, Ready ready) -> asio::awaitable<int> {
                     *ready = true;
                     auto reply = co_await client.send(request_to(std::move(url)));
                     co_return reply ? 1 : 2;
                   }});
  cases.push_back({"waiting for a body piece", "/api/chat", stalling("{\"a\":1}\n"),
                   [](const HttpClient& client, std::string url, Ready ready) -> asio::awaitable<int> {
                     auto reply = co_await client.send(request_to(std::move(url)));
                     if (!reply) co_return 1;
                     auto first = co_await reply->next_piece();
                     if (!first || !*first) co_return 2;
                     *ready = true;
                     auto second = co_await reply->next_piece();  // the body stalls
                     co_return second ? 3 : 4;
                   }});
  cases.push_back({"gathering a whole body", "/api/embed", stalling("{\"embeddings\":[[1,"),
                   [](const HttpClient& client, std::string url, Ready ready) -> asio::awaitable<int> {
                     *ready = true;
                     auto whole = co_await client.send_whole(request_to(std::move(url)));
                     co_return whole ? 1 : 2;
                   }});
  cases.push_back({"a reply held unread", "/api/chat", stalling("{\"a\":1}\n"),
                   [](const HttpClient& client, std::string url, Ready ready) -> asio::awaitable<int> {
                     auto reply = co_await client.send(request_to(std::move(url)));
                     if (!reply) co_return 1;
                     *ready = true;
                     asio::steady_timer later(co_await asio::this_coro::executor, 1h);
                     co_await later.async_wait(asio::use_awaitable);
                     co_return 2;
                   }});
  return cases;
}

}  // namespace caller_loops

namespace {

using namespace caller_loops;

// Each declared loop has pools of its own, kept from one request to the next (a strand of the loop
// included); requests from a loop not declared, or from a context two threads run, take the engine
// thread's pools.
TEST(HttpClientOnCallerLoops, EachDeclaredLoopKeepsConnectionsOfItsOwn) {
  EngineStandin engine;
  const HttpClient client(pooled());
  Loop a(LoopKind::Declared), b(LoopKind::Declared), plain(LoopKind::Plain), threaded(LoopKind::Threaded);
  struct Caller {
    const char* name;
    Loop* loop;
    bool on_strand;
  };
  const Caller callers[] = {
      {"a", &a, false}, {"b", &b, false}, {"plain", &plain, false}, {"threaded", &threaded, false}, {"strand of a", &a, true},
  };
  std::map<std::string, std::set<std::uint64_t>> used;
  for (int round = 0; round < 3; ++round) {
    for (const Caller& c : callers) {
      ASSERT_EQ(c.loop->run(status_of(client, request_to(engine.base_url() + "/api/version")), c.on_strand), 200u)
          << c.name;
      used[c.name].insert(engine.requests().back().connection);
    }
  }
  for (const Caller& c : callers) EXPECT_EQ(used[c.name].size(), 1u) << c.name << " kept its connection";
  EXPECT_EQ(used["strand of a"], used["a"]);
  EXPECT_NE(used["b"], used["a"]);
  EXPECT_EQ(used["threaded"], used["plain"]) << "both use the engine thread's pool";
  EXPECT_NE(used["plain"], used["a"]);
  EXPECT_NE(used["plain"], used["b"]);
  EXPECT_EQ(engine.connections_accepted(), 3u);
}

// A declared loop with nothing else to do returns from run() after each kind of request, its
// connection kept alive for the next run (neither kept connections nor curl's timer count as work).
TEST(HttpClientOnCallerLoops, AnIdleLoopReturnsFromRunWithItsConnectionKept) {
  EngineStandin engine;
  engine.on("/api/chat", Reply::ndjson({"{\"a\":1}", "{\"b\":2}"}, 5ms));
  engine.on("/api/generate", stalling("{\"a\":1}\n"));
  // While the reply is awaited, curl's next time-out is the request's own.
  Reply late = Reply::json(200, "{}");
  late.head_delay = 50ms;
  engine.on("/api/tags", late);
  const HttpClient client(pooled());
  const std::string base = engine.base_url();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  asio::io_context io(1);
  run_engine_calls_on(io);
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> task;
  };
  const Case cases[] = {
      {"a whole reply",
       [&]() -> asio::awaitable<void> {
         const unsigned status = co_await status_of(client, request_to(base + "/api/version"));
         EXPECT_EQ(status, 200u);
       }},
      {"a request with a time-out",
       [&]() -> asio::awaitable<void> {
         HttpRequest r = request_to(base + "/api/version");
         r.timeout = 60s;
         r.connect_timeout = 30s;
         const unsigned status = co_await status_of(client, std::move(r));
         EXPECT_EQ(status, 200u);
       }},
      {"a late reply within its time-out",
       [&]() -> asio::awaitable<void> {
         HttpRequest r = request_to(base + "/api/tags");
         r.timeout = 60s;
         const unsigned status = co_await status_of(client, std::move(r));
         EXPECT_EQ(status, 200u);
       }},
      {"a stream read to its end",
       [&]() -> asio::awaitable<void> {
         auto reply = co_await client.send(request_to(base + "/api/chat"));
         EXPECT_TRUE(reply.ok());
         if (!reply) co_return;
         auto body = co_await pieces_of(*reply);
         EXPECT_EQ(body.value_or("(failed)"), "{\"a\":1}\n{\"b\":2}\n");
       }},
      {"an unfinished reply dropped",
       [&]() -> asio::awaitable<void> {
         auto reply = co_await client.send(request_to(base + "/api/generate"));
         EXPECT_TRUE(reply.ok());
       }},
      {"a refused connection",
       [&]() -> asio::awaitable<void> {
         const unsigned status = co_await status_of(client, request_to(refused + "/api/version"));
         EXPECT_EQ(status, 0u);
       }},
      {"a whole reply again",
       [&]() -> asio::awaitable<void> {
         const unsigned status = co_await status_of(client, request_to(base + "/api/version"));
         EXPECT_EQ(status, 200u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::co_spawn(io, c.task, asio::detached);
    auto ran = std::async(std::launch::async, [&] { io.run(); });
    const bool returned = ran.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "run() did not return";
    if (!returned) io.stop();
    ran.wait();
    io.restart();
  }
  // The dropped reply's connection was closed; the last request opened the one that stays.
  EXPECT_EQ(engine.connections_accepted(), 2u);
  EXPECT_TRUE(engine.wait_for_open_connections(1));
}

// A terminal cancellation on the loop, or dropping an unfinished reply there, ends the transfer and
// closes its connection; the loop's pool goes on serving.
TEST(HttpClientOnCallerLoops, CancellationOnTheLoopClosesTheConnection) {
  EngineStandin engine;
  const HttpClient client(pooled());
  Loop loop(LoopKind::Declared);
  const std::size_t sockets_before = open_engine_sockets();
  for (const InFlight& c : in_flight_cases()) {
    SCOPED_TRACE(c.name);
    engine.once(c.path, c.reply);
    const std::size_t closes_before = engine.client_closes();
    const std::size_t requests_before = engine.requests().size();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<int>>();
    auto ended = done->get_future();
    asio::cancellation_signal signal;
    loop.start(c.task(client, engine.base_url() + c.path, ready), done, signal.slot());
    ASSERT_TRUE(engine.wait_for_requests(requests_before + 1));
    ASSERT_TRUE(test_support::eventually([&] { return ready->load(); }));
    // The reply held unread is dropped when the cancelled wait of its caller unwinds it.
    asio::post(loop.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    std::exception_ptr error;
    try {
      ended.get();
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_TRUE(test_support::is_aborted(error));
    EXPECT_TRUE(engine.wait_for_client_closes(closes_before + 1));
    // The pool goes on: the next request gets its reply, and its connection is the one kept open.
    EXPECT_EQ(loop.run(status_of(client, request_to(engine.base_url() + "/api/version"))), 200u);
    EXPECT_TRUE(engine.wait_for_open_connections(1));
    EXPECT_TRUE(test_support::eventually([&] { return open_engine_sockets() == sockets_before + 1; }))
        << open_engine_sockets() << " sockets open, " << sockets_before << " before the first case";
  }
}

// A loop destroyed while one of its transfers waits (as the application's loops are when it ends with
// work under way): the waiting caller goes with the loop, the transfer's connection and the loop's
// idle ones are closed, and every descriptor the loop's pools held is closed.
TEST(HttpClientOnCallerLoops, LoopDestroyedWithATransferUnderWay) {
  EngineStandin engine;
  const HttpClient client(pooled());
  // Two calls at once: the loop keeps two connections, one of which the transfer in flight takes.
  Reply both = Reply::json(200, "{}");
  both.hold_until_in_flight = 2;
  both.hold_deadline = 60s;
  engine.on("/api/show", both);
  {
    // Whatever the first use of curl opens for the rest of the process is open before counting.
    Loop warm(LoopKind::Declared);
    ASSERT_EQ(warm.run(status_of(client, request_to(engine.base_url() + "/api/version"))), 200u);
  }
  ASSERT_TRUE(engine.wait_for_open_connections(0));
  for (const InFlight& c : in_flight_cases()) {
    SCOPED_TRACE(c.name);
    engine.once(c.path, c.reply);
    const std::size_t descriptors_before = open_descriptors();
    const std::size_t sockets_before = open_engine_sockets();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    {
      Loop loop(LoopKind::Declared);
      const std::string show = engine.base_url() + "/api/show";
      const unsigned pair = loop.run([&]() -> asio::awaitable<unsigned> {
        using namespace asio::experimental::awaitable_operators;
        auto [x, y] = co_await (status_of(client, request_to(show)) && status_of(client, request_to(show)));
        co_return x + y;
      }());
      ASSERT_EQ(pair, 400u);
      ASSERT_TRUE(engine.wait_for_open_connections(2));
      const std::size_t requests_before = engine.requests().size();
      auto ready = std::make_shared<std::atomic<bool>>(false);
      auto done = std::make_shared<std::promise<int>>();
      auto task = [&c, &client, url = engine.base_url() + c.path, ready, gone]() -> asio::awaitable<int> {
        Sentinel sentinel{gone};
        co_return co_await c.task(client, url, ready);
      };
      loop.start(task(), done);
      ASSERT_TRUE(engine.wait_for_requests(requests_before + 1));
      ASSERT_TRUE(test_support::eventually([&] { return ready->load(); }));
      loop.destroy();
      EXPECT_EQ(done->get_future().wait_for(0s), std::future_status::timeout) << "the caller was completed";
    }
    EXPECT_TRUE(gone->load()) << "the waiting caller was not destroyed with its loop";
    EXPECT_TRUE(engine.wait_for_open_connections(0));
    EXPECT_TRUE(test_support::eventually([&] { return open_engine_sockets() == sockets_before; }))
        << open_engine_sockets() << " sockets open, " << sockets_before << " before";
    EXPECT_TRUE(test_support::eventually([&] { return open_descriptors() == descriptors_before; }))
        << open_descriptors() << " descriptors open, " << descriptors_before << " before";
  }
}

// A reply taken on one loop and read on another: its pieces come across while the first loop runs,
// and a reader waiting when the first loop is destroyed is told that the transfer failed.
TEST(HttpClientOnCallerLoops, AReplyReadOnAnotherLoop) {
  EngineStandin engine;
  engine.on("/api/generate", Reply::stream({{0ms, "a\n"}, {20ms, "b\n"}, {20ms, "c\n"}}));
  engine.on("/api/chat", stalling("a\n"));
  const HttpClient client(pooled());
  auto owner = std::make_unique<Loop>(LoopKind::Declared);
  Loop reader(LoopKind::Declared);
  using Head = corvanti::Result<HttpResponse, TransportError>;
  {
    Head reply = owner->run(client.send(request_to(engine.base_url() + "/api/generate")));
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    auto body = reader.run([&]() -> asio::awaitable<corvanti::Result<std::string, TransportError>> {
      co_return co_await pieces_of(*reply);
    }());
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_EQ(*body, "a\nb\nc\n");
  }
  owner->destroy();
  // A reader on another loop whose wait the transfer's loop had taken, or had been handed when it
  // stopped and never ran, is told when that loop is destroyed; a later read finds the body ended.
  struct Case {
    const char* name;
    bool stopped_first;  // the transfer's loop stops before the wait is handed over to it
  };
  for (const Case c : {Case{"a wait the loop had taken", false}, Case{"a wait handed to the stopped loop", true}}) {
    SCOPED_TRACE(c.name);
    owner = std::make_unique<Loop>(LoopKind::Declared);
    Head stalled = owner->run(client.send(request_to(engine.base_url() + "/api/chat")));
    ASSERT_TRUE(stalled.ok()) << stalled.error().text;
    auto first = reader.run(stalled->next_piece());
    ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "the body ended" : first.error().text);
    if (c.stopped_first) owner->stop();
    auto done = std::make_shared<std::promise<corvanti::Result<std::string, TransportError>>>();
    auto read = done->get_future();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    // A named local: the coroutine refers to its captures until it ends.
    auto reading = [&, ready]() -> asio::awaitable<corvanti::Result<std::string, TransportError>> {
      *ready = true;
      co_return co_await pieces_of(*stalled);
    };
    reader.start(reading(), done);
    ASSERT_TRUE(test_support::eventually([&] { return ready->load(); }));
    // The handler that handed the wait over has returned; then the loop running takes it.
    (void)reader.run([]() -> asio::awaitable<bool> { co_return true; }());
    if (!c.stopped_first) (void)owner->run([]() -> asio::awaitable<bool> { co_return true; }());
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    owner->destroy();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto ended = read.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text, "request abandoned");
    EXPECT_TRUE(engine.wait_for_open_connections(0));
    auto again = reader.run(stalled->next_piece());
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_FALSE(*again);
    // The reply goes on the reader's loop, after its transfer's loop.
    reader.run([&]() -> asio::awaitable<bool> {
      stalled = Head(HttpResponse{});
      co_return true;
    }());
  }
}

// A curl handle kept from a finished transfer for the next one carries nothing of the earlier one into
// it: a failure after a refused connection reports only its own system error, as on a new handle (the
// error's number picks the connection status the routes answer with), in every kind of pool.
TEST(HttpClientOnCallerLoops, AReusedCurlHandleReportsOnlyItsOwnFailure) {
  EngineStandin engine;
  Reply nothing;
  nothing.close_before_head = true;
  engine.on("/api/show", nothing);
  Reply cut = Reply::stream({{0ms, "{\"a\":1}\n"}});
  cut.end = ReplyEnd::Cut;
  engine.on("/api/chat", cut);
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/api/version";
  // The failure of a transfer, and its system error.
  auto failure_of = [](Loop& loop, const HttpClient& client, std::string url) {
    return loop.run([&client, url]() -> asio::awaitable<std::optional<TransportError>> {
      auto reply = co_await client.send(request_to(url));
      if (!reply) co_return reply.error();
      auto body = co_await pieces_of(*reply);
      if (!body) co_return body.error();
      co_return std::nullopt;
    }());
  };
  struct Case {
    const char* name;
    LoopKind loop;
    bool shared_pool;
  };
  const Case cases[] = {
      {"a pool of the client's own", LoopKind::Plain, false},
      {"the engine thread's shared pool", LoopKind::Plain, true},
      {"a declared loop's shared pool", LoopKind::Declared, true},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/show", "/api/chat"}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      Loop loop(c.loop);
      // What a new handle reports for this failure.
      const auto fresh = failure_of(loop, HttpClient(), engine.base_url() + path);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(fresh->kind, Kind::Receive) << fresh->text;
      const HttpClient client(c.shared_pool ? pooled() : ClientSettings{});
      const auto first = failure_of(loop, client, refused);
      ASSERT_TRUE(first);
      ASSERT_EQ(first->os_errno, ECONNREFUSED) << first->text;
      const auto later = failure_of(loop, client, engine.base_url() + path);
      ASSERT_TRUE(later);
      EXPECT_EQ(later->kind, fresh->kind) << later->text;
      EXPECT_EQ(later->os_errno, fresh->os_errno) << later->text;
    }
  }
}

// Time-outs, the address rules and backpressure hold on the caller's loop as on the engine thread.
TEST(HttpClientOnCallerLoops, TimeOutsAddressRulesAndBackpressure) {
  EngineStandin engine;
  Reply late = Reply::json(200, "{}");
  late.head_delay = 5s;
  engine.on("/api/version", late);
  engine.on("/api/generate", stalling("{\"response\":\"x\"}\n"));
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  std::vector<BodyWrite> writes;
  for (std::size_t off = 0; off < big.size(); off += 64 * 1024) writes.push_back({0ms, big.substr(off, 64 * 1024)});
  engine.on("/api/chat", Reply::stream(writes));
  ClientSettings small = pooled();
  small.read_ahead = 1024;
  const HttpClient client(small);
  Loop loop(LoopKind::Declared);
  struct Case {
    const char* name;
    HttpRequest request;
    std::optional<Kind> failure;  // none: the body arrives whole
    bool during_body = false;
  };
  HttpRequest head_late = request_to(engine.base_url() + "/api/version");
  head_late.timeout = 300ms;
  HttpRequest body_late = request_to(engine.base_url() + "/api/generate");
  body_late.timeout = 400ms;
  HttpRequest checked = request_to(engine.remote_base_url() + "/api/version");
  checked.address_policy = AddressPolicy::checked(false);
  const Case cases[] = {
      {"request time-out before the head", head_late, Kind::Timeout, false},
      {"request time-out during the body", body_late, Kind::Timeout, true},
      {"an address the rules refuse", checked, Kind::Refused, false},
      {"a slow reader", request_to(engine.base_url() + "/api/chat"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = loop.run([&]() -> asio::awaitable<corvanti::Result<std::string, TransportError>> {
      auto reply = co_await client.send(c.request);
      if (!reply) co_return corvanti::err(reply.error());
      std::string body;
      for (;;) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 100us);
        co_await pause.async_wait(asio::use_awaitable);
        auto piece = co_await reply->next_piece();
        if (!piece) co_return corvanti::err(piece.error());
        if (!*piece) co_return body;
        EXPECT_LE((*piece)->size(), small.read_ahead + 64 * 1024);
        body += **piece;
      }
    }());
    if (!c.failure) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, big);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, *c.failure) << got.error().text;
    EXPECT_EQ(got.error().during_body, c.during_body);
  }
}

}  // namespace
