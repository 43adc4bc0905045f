// The engine client under connection churn: hundreds of streamed requests whose callers give up at
// random moments (before the connection is up, while waiting for the head, mid-body), with a fixed seed.
// No request may fail to connect to an engine that is up, and no descriptor may be closed twice: this
// executable counts every close() of the process that finds its descriptor already closed.

#include "ollama/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/engine_standin.hpp"
#include "support/wait.hpp"

namespace {
std::atomic<long> g_bad_closes{0};
}  // namespace

// Every close() of the process (ours, Asio's, curl's) comes here first.
extern "C" int close(int fd) {
  const long rc = ::syscall(SYS_close, fd);
  if (rc != 0 && errno == EBADF && fd >= 0) g_bad_closes.fetch_add(1);
  return static_cast<int>(rc);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::client;

struct Tally {
  std::atomic<int> finished{0};     // the body was read to its end
  std::atomic<int> abandoned{0};    // the caller gave up first
  std::atomic<int> connect_failures{0};
  std::atomic<int> other_failures{0};
  std::atomic<int> done{0};
  std::mutex mutex;
  std::vector<std::string> texts;

  void failed(const TransportError& e) {
    (e.is_connect() ? connect_failures : other_failures).fetch_add(1);
    std::lock_guard lock(mutex);
    texts.push_back(e.text);
  }
};

asio::awaitable<void> one_request(const HttpClient& client, std::string url, Tally& tally) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = R"({"model":"m","messages":[],"stream":true})";
  // A transfer that lost its connection's events would otherwise wait for ever.
  request.timeout = 20s;
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    tally.failed(reply.error());
    co_return;
  }
  for (;;) {
    auto piece = co_await reply->next_data();
    if (!piece) {
      tally.failed(piece.error());
      co_return;
    }
    if (!*piece) break;
  }
  ++tally.finished;
}

// Runs the churn with `client` from `io` (run here, by this thread).
void churn(const HttpClient& client, asio::io_context& io) {
  test_support::EngineStandin engine;
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back(test_support::chat_line("w" + std::to_string(i)));
  engine.on("/api/chat", test_support::Reply::ndjson(lines, 1ms));

  const std::string url = engine.base_url() + "/api/chat";
  constexpr int kRequests = 600;
  constexpr int kInFlight = 32;
  const long bad_closes_before = g_bad_closes.load();

  std::mt19937 random(20240611);
  // Given up on at once (often before the connection is up), a little later, mid-body, or never.
  std::discrete_distribution<int> when({25, 25, 30, 20});
  std::uniform_int_distribution<int> micros(0, 3000), millis(1, 15);
  Tally tally;
  int started = 0;

  std::function<void()> start_one = [&] {
    if (started == kRequests) return;
    ++started;
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto timer = std::make_shared<asio::steady_timer>(io);
    const int choice = when(random);
    const auto delay = choice == 0   ? std::chrono::microseconds(0)
                       : choice == 1 ? std::chrono::microseconds(micros(random))
                       : choice == 2 ? std::chrono::microseconds(1000 * millis(random))
                                     : std::chrono::microseconds(-1);
    asio::co_spawn(io, one_request(client, url, tally),
                   asio::bind_cancellation_slot(signal->slot(), [&, signal, timer](std::exception_ptr e) {
                     timer->cancel();
                     if (e) ++tally.abandoned;
                     ++tally.done;
                     // The signal may still be emitting: replace this request from the loop.
                     asio::post(io, [&] { start_one(); });
                   }));
    if (delay.count() == 0) {
      asio::post(io, [signal] { signal->emit(asio::cancellation_type::terminal); });
    } else if (delay.count() > 0) {
      timer->expires_after(delay);
      timer->async_wait([signal](const boost::system::error_code& ec) {
        if (!ec) signal->emit(asio::cancellation_type::terminal);
      });
    }
  };
  for (int i = 0; i < kInFlight; ++i) start_one();
  io.run();

  EXPECT_EQ(tally.done.load(), kRequests);
  std::printf("finished %d, abandoned %d, connect failures %d, other failures %d, bad closes %ld\n",
              tally.finished.load(), tally.abandoned.load(), tally.connect_failures.load(),
              tally.other_failures.load(), g_bad_closes.load());
  EXPECT_EQ(tally.connect_failures.load(), 0) << (tally.texts.empty() ? "" : tally.texts.front());
  EXPECT_EQ(tally.other_failures.load(), 0) << (tally.texts.empty() ? "" : tally.texts.front());
  EXPECT_GT(tally.finished.load(), kRequests / 10);
  EXPECT_GT(tally.abandoned.load(), kRequests / 10);
  EXPECT_EQ(g_bad_closes.load(), bad_closes_before) << "a descriptor was closed twice";
  // Every engine connection the client made is closed or pooled.
  EXPECT_TRUE(test_support::eventually([&] { return open_engine_sockets() == engine.open_connections(); }));
}

TEST(HttpClientChurn, CallersLeavingAtRandomMomentsNeverBreakAConnection) {
  asio::io_context io(1);
  churn(HttpClient(), io);
}

// The same on an event loop that drives its transfers itself (run_engine_calls_on), with the shared
// pools the backend's clients use; the loop is destroyed afterwards with its connections kept.
TEST(HttpClientChurn, CallersOnTheirOwnLoopLeavingAtRandomMomentsNeverBreakAConnection) {
  const long bad_closes_before = g_bad_closes.load();
  {
    asio::io_context io(1);
    run_engine_calls_on(io);
    ClientSettings pooled;
    pooled.shared_pool = true;
    pooled.max_idle_connections = 10;
    churn(HttpClient(pooled), io);
  }
  EXPECT_EQ(g_bad_closes.load(), bad_closes_before) << "a descriptor was closed twice when the loop went";
}

}  // namespace
