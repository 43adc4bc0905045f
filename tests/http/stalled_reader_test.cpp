// A streamed chat whose client keeps its connection but stops reading (HTTP/1.1: nothing read; HTTP/2:
// its window never opened): once it has taken no bytes for the reply time it counts as a client gone,
// so its generation slot and engine permit come back and its engine request is abandoned, and the next
// chat goes through. On a shortened reply time.

#include <gtest/gtest.h>

#include "ollama/client.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/engine_permit.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BodyWrite;
using test_support::chat_line;
using test_support::HeaderList;
using test_support::Reply;

enum class ReaderProtocol { Http1, Http2 };

test_support::TestBackend::Options short_reply_time() {
  test_support::TestBackend::Options options;
  options.limits.reply = 500ms;
  return options;
}

class StalledReader : public ::testing::TestWithParam<ReaderProtocol> {
 protected:
  StalledReader() {
    backend_.endpoints().set_ollama_url(engine_.base_url(), ollama::client::EndpointSource::configured());
    backend_.scheduling().limiter().reconfigure(2, "test");
  }
  ~StalledReader() override {
    backend_.stop();
  }
  HeaderList headers() const { return {backend_.token_header(), {"content-type", "application/json"}}; }
  std::size_t free_limiter_permits() { return backend_.scheduling().limiter().snapshot()->semaphore->available_permits(); }

  test_support::EngineStandin engine_;
  test_support::TestBackend backend_{short_reply_time()};
};

constexpr std::string_view kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";

TEST_P(StalledReader, GivesBackItsSlotAndTheNextChatGoesThrough) {
  // Far more than the socket buffers hold, then an engine that keeps the stream open.
  std::vector<BodyWrite> writes;
  for (int i = 0; i < 800; ++i) writes.push_back({0ms, chat_line(std::string(16 * 1024, 'w')) + "\n"});
  Reply flood = Reply::stream(std::move(writes));
  flood.end = test_support::ReplyEnd::Stall;
  flood.stall_for = 120s;
  engine_.once("/api/chat", flood);

  std::unique_ptr<test_support::Http1Connection> h1;
  std::unique_ptr<test_support::Http2Connection> h2;
  if (GetParam() == ReaderProtocol::Http1) {
    h1 = std::make_unique<test_support::Http1Connection>(backend_.port(), 4096);
    ASSERT_TRUE(h1->send_request("POST", "/chat", headers(), kChat));
  } else {
    test_support::Http2Options shut;
    shut.initial_window = 1024;
    shut.window_updates = false;
    h2 = std::make_unique<test_support::Http2Connection>(backend_.port(), shut);
    ASSERT_GT(h2->submit("POST", "/chat", headers(), std::string(kChat)), 0);
  }
  // Wait on the chat request itself: admission's own engine calls (their connections closing too) come
  // first, and counting those as the abandoned chat would send the next chat into the flood reply.
  ASSERT_TRUE(test_support::eventually([&] { return engine_.requests_to("/api/chat").size() == 1; }));
  // The client takes nothing: after the reply time the engine request is abandoned and everything the
  // chat held comes back, while the client is still connected.
  ASSERT_TRUE(engine_.wait_for_abandoned("/api/chat", 1, 30s));
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));
  EXPECT_TRUE(test_support::eventually([this] { return free_limiter_permits() == 2; }));
  EXPECT_TRUE(test_support::eventually(
      [this] { return backend_.scheduling().engine_semaphore()->available_permits() == 1; }));

  // The next chat is served at once.
  test_support::Http1Connection next(backend_.port());
  auto r = next.request("POST", "/chat", headers(), kChat);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, 13), "data: Hello\n\n") << r->body.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StalledReader, ::testing::Values(ReaderProtocol::Http1, ReaderProtocol::Http2),
                         [](const auto& info) { return info.param == ReaderProtocol::Http1 ? "Http1" : "Http2"; });

}  // namespace
