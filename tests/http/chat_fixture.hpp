#pragma once
// What the chat and warm-up route tests share: the backend with the engine stand-in in front of a
// machine without GPU tools (16384 MB of RAM), calls over HTTP/1.1 and HTTP/2, and the texts they expect.

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/logging.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "ollama/client.hpp"
#include "routes/chat.hpp"
#include "support/async_run.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/recorded_tools.hpp"
#include "support/rejections.hpp"
#include "support/scoped_env.hpp"
#include "hardware/hardware.hpp"
#include "support/wait.hpp"
#include "server_core/engine_permit.hpp"

namespace chat_e2e {

using namespace std::chrono_literals;
using test_support::BodyWrite;
using test_support::chat_line;
using test_support::error_line;
using test_support::generate_line;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Http2Connection;
using test_support::HttpResponse;
using test_support::Reply;
using test_support::ReplyEnd;

inline constexpr std::string_view kHi = R"([{"role":"user","content":"hi"}])";
inline constexpr std::string_view kChatFailed = R"({"code":"chat_failed","error":"chat failed: internal error"})";
inline constexpr std::string_view kQueueRefusal =
    R"({"code":"QUEUE_WAIT_EXCEEDED","error":"queue wait budget exceeded; retry later","retryable":true})";

inline std::string streamed_chat(std::string_view extra = "") {
  return "{\"model\":\"m\",\"messages\":" + std::string(kHi) + ",\"stream\":true" + std::string(extra) + "}";
}

// A reply that sends these writes and then never ends.
inline Reply stalling(std::vector<BodyWrite> writes) {
  Reply r = Reply::stream(std::move(writes));
  r.end = ReplyEnd::Stall;
  return r;
}

inline Reply silent() {
  Reply r;
  r.never_answer = true;
  return r;
}


enum class Protocol { Http1, Http2 };

// One request on a connection of its own, driven by the test.
class Call {
 public:
  virtual ~Call() = default;
  // Waits until the reply body received so far contains `marker`.
  virtual bool wait_body(std::string_view marker) = 0;
  // The whole reply (of a request whose reply has not been started on).
  virtual std::optional<HttpResponse> finish() = 0;
  // The client goes away: HTTP/1.1 closes the connection, HTTP/2 resets the stream.
  virtual void disconnect() = 0;
};

class Http1Call final : public Call {
 public:
  Http1Call(std::uint16_t port, const HeaderList& headers, std::string_view body) : c_(port) {
    c_.send_request("POST", "/chat", headers, body);
  }
  bool wait_body(std::string_view marker) override {
    if (!head_) {
      head_ = c_.read_head();
      if (!head_) return false;
    }
    while (body_.find(marker) == std::string::npos) {
      auto chunk = c_.read_chunk();
      if (!chunk || chunk->empty()) return false;
      body_ += *chunk;
    }
    return true;
  }
  std::optional<HttpResponse> finish() override { return c_.read_response(); }
  void disconnect() override { c_.close(); }

 private:
  Http1Connection c_;
  std::optional<HttpResponse> head_;
  std::string body_;
};

class Http2Call final : public Call {
 public:
  Http2Call(std::uint16_t port, const HeaderList& headers, std::string body) : c_(port) {
    id_ = c_.submit("POST", "/chat", headers, std::move(body));
  }
  bool wait_body(std::string_view marker) override { return c_.wait_body(id_, marker).has_value(); }
  std::optional<HttpResponse> finish() override { return c_.wait_response(id_); }
  void disconnect() override {
    c_.reset_stream(id_);
    c_.flush();
  }

 private:
  Http2Connection c_;
  std::int32_t id_ = 0;
};

class ChatRoutes : public ::testing::Test {
 protected:
  ChatRoutes() {
    // Admission sizes requests by this machine: no GPU, 16384 MB of RAM.
    env_.set("corvanti_fallback_ram_mb", "16384");
    env_.set("OLLAMA_MODELS", "/nonexistent/corvanti-models");
    // The start-up's detection came before these settings: the next reader detects again.
    test_support::forget_hardware(backend_);
    backend_.endpoints().set_ollama_url(engine_.base_url(), ollama::client::EndpointSource::configured());
    // A limiter of two permits, as start-up sizes it for a local engine of unknown VRAM.
    backend_.scheduling().limiter().reconfigure(2, "test");
  }
  ~ChatRoutes() override { backend_.stop(); }
  void TearDown() override {
    // Every path gives back what it took.
    EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));
    EXPECT_TRUE(test_support::eventually([this] { return free_limiter_permits() == 2; }));
    EXPECT_TRUE(test_support::eventually(
        [this] { return backend_.scheduling().engine_semaphore()->available_permits() == 1; }));
  }

  HeaderList headers() const { return {backend_.token_header(), {"content-type", "application/json"}}; }
  std::optional<HttpResponse> post(std::string_view path, std::string_view body) {
    Http1Connection c(backend_.port());
    return c.request("POST", path, headers(), body);
  }
  std::unique_ptr<Call> start(Protocol protocol, std::string body) {
    if (protocol == Protocol::Http1) return std::make_unique<Http1Call>(backend_.port(), headers(), body);
    return std::make_unique<Http2Call>(backend_.port(), headers(), std::move(body));
  }
  // The body of the last request that the stand-in received on `path`.
  std::string last_body(std::string_view path) const {
    auto requests = engine_.requests_to(path);
    return requests.empty() ? std::string("(none)") : requests.back().body;
  }
  std::size_t free_limiter_permits() { return backend_.scheduling().limiter().snapshot().value().semaphore->available_permits(); }
  // Waits until a generation waits for the engine permit.
  bool engine_waiters(std::size_t n) {
    return test_support::eventually([this, n] { return backend_.scheduling().engine_semaphore()->waiter_count() == n; });
  }

  test_support::ScopedEnv env_;
  test_support::RecordedTools tools_;
  test_support::EngineStandin engine_;
  test_support::TestBackend backend_{test_support::with_probes(tools_.sources())};
};

}  // namespace chat_e2e
