// POST /complete end to end on the real server with the engine stand-in: the exact engine request for
// a fill-in-the-middle model and a plain one (prompt, "raw", stops, options with the caller's values
// over the defaults, context, keep-alive), the cleaned reply, the refusals and engine failures (502
// with the neutral text), the time limit ending a slow engine and closing its connection, a client
// that goes away mid-completion, and bodies that do not decode.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/engine_permit.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/recorded_tools.hpp"
#include "support/rejections.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::Http2Connection;
using test_support::HttpResponse;
using test_support::Reply;
using test_support::ReplyEnd;

// The one body every engine failure, timeout and unreachable engine answers with, always with
// status 502; the tests compare it byte for byte, so the route's engine error text never reaches
// the client.
constexpr std::string_view kCompleteFailed = R"({"error":"complete failed: internal error"})";
// The stop list expected for a fill-in-the-middle model such as "qwen2.5-coder:1.5b" or "coder";
// it is compared as exact JSON text, so the order of the tokens matters.
const std::string kFimStops =
    R"(["<|fim_prefix|>","<|fim_suffix|>","<|fim_middle|>","<|fim_pad|>","<|endoftext|>","<|file_sep|>","<|repo_name|>","<|im_end|>"])";
// The stop list expected for a plain model; the escapes are JSON newline escapes, so the stops are
// three newlines and then two.
const std::string kPlainStops = R"(["\n\n\n","\n\n"])";


// A completion request of the model with prefix "P" and suffix "S" and further members.
std::string completion(std::string_view model, std::string_view extra = "") {
  return "{\"model\":\"" + std::string(model) + "\",\"prefix\":\"P\",\"suffix\":\"S\"" + std::string(extra) + "}";
}

// Quotes the text through json_quote so replies with quotes or newlines stay valid JSON; the reply
// is one non-streamed 200 object.
Reply answer(std::string_view text) { return Reply::json(200, "{\"response\":" + test_support::json_quote(text) + "}"); }

// A reply that never answers, which holds the engine request open until the server gives it up;
// the timeout and disconnect tests rely on this.
Reply silent() {
  Reply r;
  r.never_answer = true;
  return r;
}

class CompleteRoute : public ::testing::Test {
 protected:
  CompleteRoute() {
    // Admission sizes requests by this machine: no GPU, 16384 MB of RAM.
    env_.set("corvanti_fallback_ram_mb", "16384");
    env_.set("OLLAMA_MODELS", "/nonexistent/corvanti-models");
    // The start-up's detection came before these settings: the next reader detects again.
    test_support::forget_hardware(backend_);
    backend_.endpoints().set_ollama_url(engine_.base_url(), ollama::client::EndpointSource::configured());
    // Two admission permits; TearDown expects both of them free again.
    backend_.scheduling().limiter().reconfigure(2, "test");
    // Cleared so the defaults show in the expected engine bodies (temperature 0.1, num_predict
    // 384, no timeout override); tests that need a value set it afterwards.
    for (const char* name : {"corvanti_fim_temperature", "corvanti_fim_max_tokens", "CORVANTI_FIM_TIMEOUT_SECS"}) {
      env_.unset(name);
    }
  }
  // Stops the backend only after TearDown's checks, so those checks watch a live server release
  // its slots.
  ~CompleteRoute() override { backend_.stop(); }
  // Every test must leave no generation running, both limiter permits free and the single engine
  // permit free; the checks poll because release can come after the client has its reply.
  void TearDown() override {
    EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));
    EXPECT_TRUE(test_support::eventually([this] { return free_limiter_permits() == 2; }));
    EXPECT_TRUE(test_support::eventually(
        [this] { return backend_.scheduling().engine_semaphore()->available_permits() == 1; }));
  }

  // Reads through the limiter's current snapshot, so it sees the reconfigured semaphore of two
  // permits.
  std::size_t free_limiter_permits() { return backend_.scheduling().limiter().snapshot()->semaphore->available_permits(); }
  // The token header authenticates; the JSON content type is needed, since without it the route
  // answers 415.
  HeaderList headers() const { return {backend_.token_header(), {"content-type", "application/json"}}; }
  // A fresh HTTP/1.1 connection for each post, waiting at most 30 s; an empty result means no
  // response arrived, so callers assert on it first.
  std::optional<HttpResponse> post(std::string_view body) {
    Http1Connection c(backend_.port());
    return c.request("POST", "/complete", headers(), body, 30s);
  }
  // Returns "(none)" when the engine saw nothing, so a failed comparison prints readably instead
  // of calling back() on an empty list.
  std::string last_body() const {
    auto requests = engine_.requests_to("/api/generate");
    return requests.empty() ? std::string("(none)") : requests.back().body;
  }

  test_support::ScopedEnv env_;
  test_support::RecordedTools tools_;
  test_support::EngineStandin engine_;
  test_support::TestBackend backend_{test_support::with_probes(tools_.sources())};
};

// ---- the engine request and the reply ------------------------------------------------------------

TEST_F(CompleteRoute, EngineRequestAndReply) {
  // The expected engine bodies have their keys in sorted order and are compared as exact strings.
  // In the override case the caller's options.num_ctx of 2048 loses to the top-level 8192, while
  // its format, seed, stop [] and temperature 0.7 are kept.
  struct Case {
    const char* what;
    std::string request;
    std::string body;
  } cases[] = {
      {"a fill-in-the-middle model with defaults", completion("qwen2.5-coder:1.5b", R"(,"language":"go")"),
       R"({"keep_alive":"30s","model":"qwen2.5-coder:1.5b","options":{"num_ctx":4096,"num_gpu":0,"num_predict":384,"stop":)" +
           kFimStops +
           R"(,"temperature":0.1},"prompt":"<|fim_prefix|>// Language: Go\nP<|fim_suffix|>S<|fim_middle|>","raw":true,"stream":false,"think":false})"},
      {"a plain model, no language", completion("llama3.2"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"num_ctx":4096,"num_gpu":0,"num_predict":384,"stop":)" + kPlainStops +
           R"(,"temperature":0.1},"prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
      {"the caller's options win over the defaults; the context is the route's",
       completion("llama3.2", R"(,"options":{"temperature":0.7,"seed":1,"stop":[],"num_ctx":2048,"format":"json"},"num_ctx":8192)"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"format":"json","num_ctx":8192,"num_gpu":0,"num_predict":384,"seed":1,"stop":[],"temperature":0.7},)"
       R"("prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
      {"options that are not an object are pinned as an empty one", completion("llama3.2", R"(,"options":[1,2])"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"num_ctx":4096,"num_gpu":0,"num_predict":384,"stop":)" + kPlainStops +
           R"(,"temperature":0.1},"prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
      {"a context asked of the plan only: the engine gets the admitted one",
       completion("llama3.2", R"(,"resource_plan_requested_num_ctx":8192,"hardware_aware":true)"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"num_ctx":8192,"num_gpu":0,"num_predict":384,"stop":)" + kPlainStops +
           R"(,"temperature":0.1},"prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
      {"a token limit, 0 included", completion("llama3.2", R"(,"max_tokens":0,"hardware_aware":false)"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"num_ctx":4096,"num_gpu":0,"num_predict":0,"stop":)" + kPlainStops +
           R"(,"temperature":0.1},"prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
      {"a requested keep-alive gives way to the planned one", completion("llama3.2", R"(,"keep_alive":"10m")"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"num_ctx":4096,"num_gpu":0,"num_predict":384,"stop":)" + kPlainStops +
           R"(,"temperature":0.1},"prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
      {"null members are unset", completion("llama3.2", R"(,"keep_alive":null,"language":null,"options":null)"),
       R"({"keep_alive":"30s","model":"llama3.2","options":{"num_ctx":4096,"num_gpu":0,"num_predict":384,"stop":)" + kPlainStops +
           R"(,"temperature":0.1},"prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})"},
  };
  // Each case scripts one reply with once, so a second engine call in the same case would find no
  // scripted answer.
  for (const auto& c : cases) {
    engine_.once("/api/generate", answer("done();"));
    auto r = post(c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json")) << c.what;
    EXPECT_EQ(r->body, R"({"completion":"done();"})") << c.what;
    EXPECT_EQ(last_body(), c.body) << c.what;
  }
  // Exactly one engine request per case, so the route never retries on its own.
  EXPECT_EQ(engine_.requests_to("/api/generate").size(), std::size(cases));
}

TEST_F(CompleteRoute, UnloadAtOnceIsHonoured) {
  // Six spellings of a zero keep-alive, with quotes, spaces, units and case varied. Each of them
  // must become the number 0, unlike "10m", which gives way to the planned "30s".
  for (const char* keep_alive : {R"("0s")", R"("0")", "0", R"("0ms")", "0.0", R"(" 0S ")"}) {
    auto r = post(completion("llama3.2", std::string(",\"keep_alive\":") + keep_alive));
    ASSERT_TRUE(r) << keep_alive;
    EXPECT_EQ(r->status, 200) << keep_alive;
    // The first 15 characters are exactly {"keep_alive":0; this works because the sorted keys put
    // keep_alive first.
    EXPECT_EQ(last_body().substr(0, 15), R"({"keep_alive":0)") << keep_alive << ": " << last_body();
  }
}

TEST_F(CompleteRoute, TheReplyIsCleaned) {
  struct Case {
    std::string request;
    Reply reply;
    std::string body;
  } cases[] = {
      {R"({"model":"coder","prefix":"int f() {\n  total += x","suffix":"\n    return total\n}"})",
       answer("total += x\n    return total\n}\n"), R"({"completion":"total += x"})"},
      {completion("coder"), answer("```python\nx = 1\n```\nmore"), R"({"completion":"x = 1"})"},
      {completion("coder"), answer("return a +"), R"({"completion":""})"},
      {completion("coder"), Reply::json(200, "{}"), R"({"completion":""})"},
      {completion("coder"), Reply::json(200, R"({"response":"a"})" "\n" R"({"response":"b;\u00e9"})"),
       R"({"completion":"ab;é"})"},
  };
  for (auto& c : cases) {
    engine_.once("/api/generate", c.reply);
    auto r = post(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(CompleteRoute, LogLines) {
  logging::Capture capture;
  engine_.once("/api/generate", answer("ab;"));
  // The prefix "héllo" has 5 characters but 6 bytes, because é takes two bytes in UTF-8, so
  // prefix_len counts bytes. The quote inside the language tests how each log line writes it.
  auto r = post(R"({"model":"coder","prefix":"héllo","suffix":"xy","language":"ru\"st"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The first line shows the language as Some("...") with the inner quote escaped; the second line
  // shows it raw.
  EXPECT_EQ(capture.count("[complete] model=coder, prefix_len=6, suffix_len=2, lang=Some(\"ru\\\"st\")", logging::Level::Info),
            1u);
  EXPECT_EQ(capture.count("[complete] model=coder, lang=ru\"st, prefix_len=6, suffix_len=2", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[complete] done, completion_len=3", logging::Level::Info), 1u);
  r = post(completion("llama3.2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(capture.count("[complete] model=llama3.2, prefix_len=1, suffix_len=1, lang=None"), 1u);
  for (const auto& e : capture.events()) {
    // Only the lines of the second request are checked for their log target.
    if (e.message.starts_with("[complete] model=llama3.2, prefix") || e.message.starts_with("[complete] done")) {
      EXPECT_EQ(e.target, "extension_backend::routes::chat") << e.message;
    }
  }

  // A language id of a few MiB is cut in both lines (its first 256 characters, then its length).
  capture.clear();
  // The language is 2 bytes of é plus 3u<<20 = 3145728 bytes of x, 3145730 bytes in all, which is
  // the length printed after the cut.
  const std::string language = "\u00e9" + std::string(3u << 20, 'x');
  r = post(completion("llama3.2", ",\"language\":\"" + language + "\""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The cut keeps 256 characters (é and 255 x), then an ellipsis and the full byte length.
  const std::string cut = "\u00e9" + std::string(255, 'x') + "\u2026(3145730 bytes)";
  EXPECT_EQ(capture.count("[complete] model=llama3.2, prefix_len=1, suffix_len=1, lang=Some(\"" + cut + "\")",
                          logging::Level::Info),
            1u);
  EXPECT_EQ(capture.count("[complete] model=llama3.2, lang=" + cut + ", prefix_len=1, suffix_len=1", logging::Level::Info),
            1u);
  // Every captured line stays under 1000 bytes, so the multi-MiB id never reaches a log whole.
  for (const auto& e : capture.events()) EXPECT_LT(e.message.size(), 1000u) << e.message.substr(0, 100);
}

// ---- refusals and failures ---------------------------------------------------------------------------

TEST_F(CompleteRoute, ModelNameRefusals) {
  // Name refusals are 400s decided before the handler's log lines or any engine call; the checks
  // after the loop confirm both.
  logging::Capture capture;
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {completion(""), R"({"error":"model name must not be empty"})"},
      {completion("a b"), R"({"error":"model name contains invalid characters"})"},
      {completion(std::string(257, 'a')), R"({"error":"model name exceeds maximum length of 256 bytes"})"},
      {completion("m\\u0000"), R"({"error":"model name contains NUL bytes"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, 400) << c.request;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r->body, c.body) << c.request;
  }
  EXPECT_EQ(engine_.requests().size(), 0u);
  EXPECT_EQ(capture.count("[complete]"), 0u);
}

TEST_F(CompleteRoute, EngineFailuresAnswerTheNeutralText) {
  logging::Capture capture;
  // One streamed line and then a dropped connection, so reading the body fails partway through.
  Reply cut = Reply::stream({{0ms, R"({"response":"a"})" "\n"}});
  // ReplyEnd::Cut ends the reply without finishing its body.
  cut.end = ReplyEnd::Cut;
  struct Case {
    const char* what;
    Reply reply;
    std::string logged;  // the completion call's WARN line
    std::string failure;  // the plain message in the route's lines
  } cases[] = {
      {"404", Reply::json(404, R"({"error":"model \"m\" not found, try pulling it first"})"),
       "[complete] Ollama returned HTTP 404 Not Found", "Ollama returned HTTP 404 Not Found"},
      {"a cut body", cut, "[complete] Ollama error: error reading response body: ", "error reading response body: "},
      {"not UTF-8", Reply::json(200, "{\"response\":\"\xC3(\"}"), "[complete] Ollama error: error decoding response body",
       "error decoding response body: invalid UTF-8"},
      {"an in-band engine error", Reply::json(200, R"({"error":"out of memory"})"), "[complete] Ollama error: out of memory",
       "out of memory"},
  };
  // For each failure the client sees only the neutral 502 text. The log carries one WARN from the
  // engine call, one "internal error:" line, one timed line ending "ms: " plus the failure, a
  // single "failed after" line and no "done".
  for (auto& c : cases) {
    // Cleared for each case so every count covers one request only.
    capture.clear();
    engine_.once("/api/generate", c.reply);
    auto r = post(completion("llama3.2"));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 502) << c.what;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r->body, kCompleteFailed) << c.what;
    EXPECT_EQ(capture.count(c.logged, logging::Level::Warn), 1u) << c.what;
    EXPECT_EQ(capture.count("[complete] internal error: " + c.failure, logging::Level::Warn), 1u) << c.what;
    EXPECT_EQ(capture.count("ms: " + c.failure, logging::Level::Warn), 1u) << c.what;
    EXPECT_EQ(capture.count("[complete] failed after "), 1u) << c.what;
    EXPECT_EQ(capture.count("[complete] done"), 0u) << c.what;
  }

  // Engine not running.
  backend_.endpoints().set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                 ollama::client::EndpointSource::configured());
  auto r = post(completion("llama3.2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, kCompleteFailed);
}

// A model that the engine does not have: its own 404 (not a scripted one) answers the neutral text.
TEST_F(CompleteRoute, AModelThatIsNotInstalled) {
  logging::Capture capture;
  for (const char* model : {"absent", "starcoder2:3b"}) {
    capture.clear();
    auto r = post(completion(model));
    ASSERT_TRUE(r) << model;
    EXPECT_EQ(r->status, 502) << model;
    EXPECT_EQ(r->body, kCompleteFailed) << model;
    EXPECT_EQ(capture.count("[complete] Ollama returned HTTP 404 Not Found", logging::Level::Warn), 1u) << model;
    EXPECT_EQ(capture.count("[complete] internal error: Ollama returned HTTP 404 Not Found", logging::Level::Warn), 1u)
        << model;
  }
  // An installed one completes.
  auto r = post(completion("qwen2.5-coder:1.5b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(CompleteRoute, TheTimeLimitEndsASlowEngine) {
  logging::Capture capture;
  // Set after the backend started and still obeyed, so the limit is read when the request is
  // handled.
  env_.set("CORVANTI_FIM_TIMEOUT_SECS", "5");
  engine_.once("/api/generate", silent());
  const auto sent = std::chrono::steady_clock::now();
  auto r = post(completion("llama3.2"));
  ASSERT_TRUE(r);
  // The reply takes at least the 5 s limit, which shows the route waited the full limit before
  // giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, kCompleteFailed);
  EXPECT_EQ(capture.count("[complete] timed out after 5s (model=llama3.2)", logging::Level::Warn), 1u);
  EXPECT_EQ(capture.count("[complete] internal error: FIM timed out after 5s", logging::Level::Warn), 1u);
  // The engine request was abandoned, and the slot is free again.
  EXPECT_TRUE(engine_.wait_for_abandoned("/api/generate", 1));
  EXPECT_EQ(backend_.scheduling().active_generations(), 0u);
  // A second completion right after the timeout succeeds, which shows the slot and the engine
  // permit were returned.
  engine_.once("/api/generate", answer("next;"));
  r = post(completion("llama3.2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"completion":"next;"})");
}

TEST_F(CompleteRoute, LargeAndOddInput) {
  struct Case {
    const char* what;
    std::string request;
    std::string in_body;  // a piece of the engine request
  } cases[] = {
      {"NUL bytes", R"({"model":"coder","prefix":"a\u0000b","suffix":"\u0000"})",
       R"("prompt":"<|fim_prefix|>// Language: text\na\u0000b<|fim_suffix|>\u0000<|fim_middle|>")"},
      {"a long language id", completion("llama3.2", ",\"language\":\"" + std::string(10000, 'x') + "\""),
       "\"prompt\":\"// Language: " + std::string(10000, 'x') + "\\nPS\""},
      {"special tokens in the texts stay", R"({"model":"coder","prefix":"<|fim_middle|>","suffix":"<|im_end|>"})",
       R"("prompt":"<|fim_prefix|>// Language: text\n<|fim_middle|><|fim_suffix|><|im_end|><|fim_middle|>")"},
  };
  for (const auto& c : cases) {
    engine_.once("/api/generate", answer("ok;"));
    auto r = post(c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_NE(last_body().find(c.in_body), std::string::npos) << c.what << ": " << last_body().substr(0, 300);
  }

  // Prefix and suffix of several MiB.
  const std::string big(6u << 20, 'z');
  engine_.once("/api/generate", answer("ok;"));
  auto r = post(R"({"model":"coder","prefix":")" + big + R"(","suffix":")" + big + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"completion":"ok;"})");
  // Both texts reach the engine whole.
  EXPECT_GT(last_body().size(), 12u << 20);

  // Temperatures that do not read, or are not finite.
  struct Temperature {
    const char* value;
    const char* sent;
  } temperatures[] = {{"NaN", "\"temperature\":null"}, {"inf", "\"temperature\":null"}, {"1,5", "\"temperature\":0.1"},
                      {"0.25", "\"temperature\":0.25"}};
  for (const auto& t : temperatures) {
    // The variable stays set from one iteration to the next; each iteration overwrites it.
    env_.set("corvanti_fim_temperature", t.value);
    r = post(completion("llama3.2"));
    ASSERT_TRUE(r) << t.value;
    EXPECT_EQ(r->status, 200) << t.value;
    EXPECT_NE(last_body().find(t.sent), std::string::npos) << t.value << ": " << last_body();
  }
}

// ---- the generation slot -----------------------------------------------------------------------------

enum class Protocol { Http1, Http2 };

// One completion on a connection of its own, sent at once.
class PendingCompletion {
 public:
  // Sends at once without reading, so the test can watch server state while the call is pending.
  // HTTP/2 needs the flush to put the frames on the wire.
  PendingCompletion(Protocol protocol, std::uint16_t port, const HeaderList& headers, const std::string& body) {
    if (protocol == Protocol::Http1) {
      h1_.emplace(port);
      h1_->send_request("POST", "/complete", headers, body);
    } else {
      h2_.emplace(port);
      stream_ = h2_->submit("POST", "/complete", headers, body);
      h2_->flush();
    }
  }
  // Reads the response on whichever connection was opened; finish must come after construction and
  // not after disconnect.
  std::optional<HttpResponse> finish() { return h1_ ? h1_->read_response() : h2_->wait_response(stream_); }
  // The client goes away: HTTP/1.1 closes the connection, HTTP/2 resets the stream.
  void disconnect() {
    if (h1_) {
      h1_->close();
    } else {
      h2_->reset_stream(stream_);
      h2_->flush();
    }
  }

 private:
  // Exactly one of the two connections is set, chosen by the protocol; stream_ means something
  // only for HTTP/2.
  std::optional<Http1Connection> h1_;
  std::optional<Http2Connection> h2_;
  std::int32_t stream_ = 0;
};

class CompleteSlot : public CompleteRoute, public ::testing::WithParamInterface<Protocol> {
 protected:
  // Each call opens its own connection with the fixture's headers and the same plain-model
  // request.
  PendingCompletion start() { return PendingCompletion(GetParam(), backend_.port(), headers(), completion("llama3.2")); }
};

TEST_P(CompleteSlot, AClientThatLeavesFreesItsSlotAtOnce) {
  engine_.once("/api/generate", silent());
  // A baseline is taken so the wait below counts only the abandonment this test causes.
  const std::size_t abandoned = engine_.abandoned("/api/generate");
  PendingCompletion call = start();
  ASSERT_TRUE(test_support::eventually([&] { return engine_.requests_to("/api/generate").size() == 1; }));
  // While the engine request is in flight there is one generation and the single engine permit is
  // taken.
  EXPECT_EQ(backend_.scheduling().active_generations(), 1u);
  EXPECT_EQ(backend_.scheduling().engine_semaphore()->available_permits(), 0u);
  call.disconnect();
  // The server drops its engine request once the client leaves, without waiting for the silent
  // engine.
  ASSERT_TRUE(engine_.wait_for_abandoned("/api/generate", abandoned + 1));
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().engine_semaphore()->available_permits() == 1; }));
  // The next completion goes through at once.
  engine_.once("/api/generate", answer("next;"));
  auto r = post(completion("llama3.2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"completion":"next;"})");
}

TEST_P(CompleteSlot, CompletionsReachTheEngineOneAtATime) {
  // The first reply is held until a second request to the stand-in is being served.
  Reply held = answer("first;");
  held.hold_until_in_flight = 2;
  // Bounds the hold so a broken permit makes the test fail instead of hang.
  held.hold_deadline = 60s;
  engine_.once("/api/generate", held);
  PendingCompletion first_call = start();
  ASSERT_TRUE(test_support::eventually([&] { return engine_.requests_to("/api/generate").size() == 1; }));
  // A second completion waits for the engine permit that the first holds; its request is not sent.
  PendingCompletion second = start();
  // The second call counts as an active generation but queues on the engine semaphore, so the
  // engine still has one request.
  ASSERT_TRUE(test_support::eventually([this] { return backend_.scheduling().engine_semaphore()->waiter_count() == 1; }));
  EXPECT_EQ(backend_.scheduling().active_generations(), 2u);
  EXPECT_EQ(engine_.requests_to("/api/generate").size(), 1u);

  // The held reply goes out (a warm-up request of the test's own is the second one in flight).
  Http1Connection direct(engine_.port());
  ASSERT_TRUE(direct.request("POST", "/api/generate", {{"content-type", "application/json"}},
                             R"({"model":"m","prompt":"","stream":false})"));
  auto first = first_call.finish();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"completion":"first;"})");
  auto r = second.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Three engine requests: the first completion, the direct warm-up and the second completion,
  // sent once the permit came back.
  EXPECT_EQ(engine_.requests_to("/api/generate").size(), 3u);
}

// Runs each slot test over HTTP/1.1 and HTTP/2, named by protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, CompleteSlot, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

// ---- bodies that do not decode -------------------------------------------------------------------------

TEST_F(CompleteRoute, BodiesThatDoNotDecodeAreRefusedBeforeTheHandler) {
  logging::Capture capture;
  const std::string kJson(test_support::kJsonData);
  const std::string kSyntax(test_support::kJsonSyntax);
  const std::string kType(test_support::kExpectJson);
  // 415 without a JSON content type, 400 for broken syntax and 422 for well-formed JSON of the
  // wrong shape. Columns count from 1: the 13-byte body {"model":"m", ends at column 13, and the
  // 26-byte one ends at column 26. An array is read as the struct's 13 fields in order, so two
  // elements are too few.
  const std::vector<test_support::RejectionCase> cases = {
      {"/complete", std::nullopt, completion("m"), 415, kType},
      {"/complete", "text/plain", completion("m"), 415, kType},
      {"/complete", "application/json", R"({"model":"m",)", 400, kSyntax + "EOF while parsing a value at line 1 column 13"},
      {"/complete", "application/json", R"({"model":"m","prefix":"a"})", 422,
       kJson + "missing field `suffix` at line 1 column 26"},
      {"/complete", "application/json", R"({"model":"m","prefix":"a","suffix":"b","language":42})", 422,
       kJson + "language: invalid type: integer `42`, expected a string at line 1 column 52"},
      {"/complete", "application/json", R"({"model":"m","prefix":"a","suffix":"b","max_tokens":-1})", 422,
       kJson + "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {"/complete", "application/json", R"(["m","a"])", 422,
       kJson + "invalid length 2, expected struct CompleteRequest with 13 elements at line 1 column 9"},
  };
  test_support::expect_rejections(backend_.port(), backend_.token_header(), cases);
  test_support::expect_oversized_body_refused(backend_.port(), backend_.token_header(), "/complete");
  // None of these reach the handler, so there are no route log lines and no engine calls.
  EXPECT_EQ(capture.count("[complete]"), 0u);
  EXPECT_EQ(engine_.requests().size(), 0u);

  // Another method on the path: 405.
  Http1Connection c(backend_.port());
  // GET on the path gives 405, not 404.
  auto r = c.request("GET", "/complete", {backend_.token_header()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
}

}  // namespace
