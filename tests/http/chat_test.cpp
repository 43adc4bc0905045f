// The chat routes end to end on the real server with the engine stand-in: POST /chat streamed (the
// exact event bytes, the headers) and whole, the engine request it sends, its refusals; the generation
// slot across requests (a second generation waits; a client that leaves, while waiting or mid-stream,
// gives the slot back at once and the engine request is abandoned) over HTTP/1.1 and HTTP/2; a model
// the engine does not have; the retired POST /diagnostics/fix; bodies that do not decode.

#include "http/chat_fixture.hpp"

namespace {

using namespace chat_e2e;

// ---- POST /chat, streamed -----------------------------------------------------------------------

TEST_F(ChatRoutes, StreamedChatSendsEachItemAsOneFramedEvent) {
  // Each case scripts one engine reply on `path`, sends one /chat request and compares the whole
  // event-stream body byte for byte. In `events`, each line of an item is a "data:" line, and a
  // blank line closes each event.
  struct Case {
    const char* what;
    std::string path;
    // In the split pair case, "a\r" ends in a lone CR, so it gives "a" and an empty line. The next
    // chat item's leading "\n" completes that pair and gives no break of its own. The thinking
    // item "t\r" is tracked apart from the chat items. The later chat item "\n" is swallowed by
    // the chat item before it, which leaves one empty data line.
    Reply reply;
    std::string request;
    // For "x\r\ny\rz", a CR LF pair and a lone CR each end a line, giving x, y and z in one event.
    // "end\r" gives "end" and then an empty last data line.
    std::string events;
  } cases[] = {
      {"text", "/api/chat", Reply::ndjson({chat_line("Hel"), chat_line("lo"), chat_line("", std::nullopt, true)}),
       streamed_chat(), "data: Hel\n\ndata: lo\n\n"},
      {"thinking, then text with line feeds", "/api/chat",
       Reply::ndjson({chat_line("", "let me\nsee"), chat_line("a\n\nb", "more"), chat_line("", std::nullopt, true)}),
       streamed_chat(), "event: thinking\ndata: let me\ndata: see\n\nevent: thinking\ndata: more\n\ndata: a\ndata: \ndata: b\n\n"},
      {"carriage returns", "/api/chat", Reply::ndjson({chat_line("x\r\ny\rz"), chat_line("end\r")}), streamed_chat(),
       "data: x\ndata: y\ndata: z\n\ndata: end\ndata: \n\n"},
      // A CR LF pair split between two items of one kind counts once; the kinds do not pair up.
      {"a CR LF pair split between items", "/api/chat",
       Reply::ndjson({chat_line("a\r"), chat_line("\nb\r"), chat_line("", "t\r"), chat_line("\n"), chat_line("", "\nu")}),
       streamed_chat(),
       "data: a\ndata: \n\ndata: b\ndata: \n\nevent: thinking\ndata: t\ndata: \n\ndata: \n\nevent: thinking\ndata: u\n\n"},
      {"engine error status", "/api/chat", Reply::json(404, R"({"error":"model \"m\" not found, try pulling it first"})"),
       streamed_chat(),
       "event: error\ndata: Ollama returned HTTP 404 Not Found. The model may not be installed. Check available "
       "models.\n\n"},
      {"in-band error", "/api/chat", Reply::ndjson({chat_line("partial"), error_line("out of memory\nabort")}),
       streamed_chat(), "data: partial\n\nevent: error\ndata: out of memory\ndata: abort\n\n"},
      {"prompt form", "/api/generate", Reply::ndjson({generate_line("a b"), generate_line("", true)}),
       R"({"model":"m","prompt":"say hi","stream":true})", "data: a b\n\ndata: \n\n"},
      {"prompt form, empty messages", "/api/generate", Reply::ndjson({generate_line("ok", true)}),
       R"({"model":"m","messages":[],"prompt":"say hi","stream":true})", "data: ok\n\n"},
      {"prompt form, a CR LF pair split between items", "/api/generate",
       Reply::ndjson({generate_line("x\r"), generate_line("\n\ny"), generate_line("", true)}),
       R"({"model":"m","prompt":"say hi","stream":true})", "data: x\ndata: \n\ndata: \ndata: y\n\ndata: \n\n"},
  };
  // In the chat form, the final empty done item yields no event. In the prompt form, the final
  // empty item still yields "data: \n\n", as the prompt cases show.
  for (auto& c : cases) {
    // Counting before the call lets the check at the end prove exactly one engine request per
    // case. This holds for the error-status case too.
    const std::size_t before = engine_.requests_to(c.path).size();
    engine_.once(c.path, c.reply);
    auto r = post("/chat", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(r->body, c.events) << c.what;
    // The error cases also answer 200, because the stream has already started and failures travel
    // as "event: error" events.
    EXPECT_EQ(engine_.requests_to(c.path).size(), before + 1) << c.what;
  }
}

// HTTP/1.1 must frame the stream as chunked with no content-length at all. Over HTTP/2, only
// content type, cache-control and body are compared.
TEST_F(ChatRoutes, EventStreamHeadersOnBothProtocols) {
  // The same scripted reply serves both requests below, the HTTP/1.1 one and the HTTP/2 one.
  engine_.on("/api/chat", Reply::ndjson({chat_line("a")}));
  auto one = post("/chat", streamed_chat());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->header("content-type"), std::optional<std::string>("text/event-stream"));
  EXPECT_EQ(one->header("cache-control"), std::optional<std::string>("no-cache"));
  EXPECT_EQ(one->header("transfer-encoding"), std::optional<std::string>("chunked"));
  EXPECT_EQ(one->header_count("content-length"), 0u);
  EXPECT_EQ(one->body, "data: a\n\n");

  Http2Connection h2(backend_.port());
  auto two = h2.request("POST", "/chat", headers(), streamed_chat());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 200);
  EXPECT_EQ(two->header("content-type"), std::optional<std::string>("text/event-stream"));
  EXPECT_EQ(two->header("cache-control"), std::optional<std::string>("no-cache"));
  EXPECT_EQ(two->body, "data: a\n\n");
}

TEST_F(ChatRoutes, EngineRequestCarriesTheShapedBody) {
  // The expected engine bodies list keys in sorted order, not in the order the request used, so
  // each comparison also pins the key order.
  const std::string hi = R"({"content":"hi","role":"user"})";
  const std::string hi_image = R"({"content":"hi","images":["aW1n"],"role":"user"})";
  // Worked values: the defaults send num_ctx 4096 and num_gpu 0 on this machine without a GPU. A
  // requested "10m" keep-alive becomes -1, and " 0S " is trimmed and read case-insensitively as 0.
  // The role " Complete " gives "30s". A top-level seed of 9 overrides the options' seed of 1,
  // while the caller's num_ctx of 1 is replaced by 4096.
  struct Case {
    const char* what;
    std::string request;
    std::string path;
    // Image cases: with no hint, num_ctx is the 4096 floor. An explicit 2048 is kept as it is, and
    // a proven context of 1000 is used as num_ctx.
    std::string body;
  } cases[] = {
      {"defaults", streamed_chat(), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"a requested keep-alive gives way to the planned one", streamed_chat(R"(,"keep_alive":"10m")"), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"unload at once is sent as 0", streamed_chat(R"(,"keep_alive":" 0S ")"), "/api/chat",
       R"({"keep_alive":0,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"completion role", streamed_chat(R"(,"role":" Complete ")"), "/api/chat",
       R"({"keep_alive":"30s","messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"embedding role is chat here", streamed_chat(R"(,"role":"EMBED")"), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"context, think", streamed_chat(R"(,"num_ctx":2048,"think":true,"hardware_aware":true)"), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":2048,"num_gpu":0},"stream":true,"think":true})"},
      {"seed and format go through the options", streamed_chat(R"(,"options":{},"seed":-5,"format":"json")"),
       "/api/chat",
       R"({"format":"json","keep_alive":-1,"messages":[)" + hi +
           R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0,"seed":-5},"stream":true})"},
      {"without options, seed and format go through the admitted options", streamed_chat(R"(,"seed":7,"format":"json")"),
       "/api/chat",
       R"({"format":"json","keep_alive":-1,"messages":[)" + hi +
           R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0,"seed":7},"stream":true})"},
      {"the caller's options, num_ctx replaced",
       streamed_chat(R"(,"options":{"num_ctx":1,"temperature":0.5,"seed":1},"seed":9)"), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi +
           R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0,"seed":9,"temperature":0.5},"stream":true})"},
      {"options that are not an object are pinned as an empty one", streamed_chat(R"(,"options":"fast","seed":9)"),
       "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0,"seed":9},"stream":true})"},
      {"images without a context hint: the floor, at most the admitted context", streamed_chat(R"(,"images":["aW1n"])"),
       "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi_image + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"images with num_ctx", streamed_chat(R"(,"images":["aW1n"],"num_ctx":2048)"), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi_image + R"(],"model":"m","options":{"num_ctx":2048,"num_gpu":0},"stream":true})"},
      {"images with a proven context", streamed_chat(R"(,"images":["aW1n"],"maximum_proven_context_tokens":1000)"),
       "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi_image + R"(],"model":"m","options":{"num_ctx":1000,"num_gpu":0},"stream":true})"},
      {"messages win over a prompt", streamed_chat(R"(,"prompt":"ignored")"), "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":true})"},
      {"prompt form drops think and images",
       R"({"model":"m","prompt":"say hi","stream":true,"think":true,"images":["aW1n"],"keep_alive":"0ms"})",
       "/api/generate",
       R"({"keep_alive":0,"model":"m","options":{"num_ctx":4096,"num_gpu":0},"prompt":"say hi","stream":true})"},
      {"whole reply", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"options":{}})",
       "/api/chat",
       R"({"keep_alive":-1,"messages":[)" + hi + R"(],"model":"m","options":{"num_ctx":4096,"num_gpu":0},"stream":false})"},
      {"whole prompt reply", R"({"model":"m","prompt":" x ","format":"json","options":{}})", "/api/generate",
       R"({"format":"json","keep_alive":-1,"model":"m","options":{"num_ctx":4096,"num_gpu":0},"prompt":" x ","stream":false})"},
  };
  // Each case sends exactly one engine request to the expected path. The prompt form goes to
  // /api/generate and has no messages, think or images.
  for (const auto& c : cases) {
    const std::size_t before = engine_.requests_to(c.path).size();
    auto r = post("/chat", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
    ASSERT_EQ(engine_.requests_to(c.path).size(), before + 1) << c.what;
    EXPECT_EQ(last_body(c.path), c.body) << c.what;
    // The engine request is sent as JSON whatever shape the caller used.
    EXPECT_EQ(engine_.requests_to(c.path).back().header("content-type"),
              std::optional<std::string>("application/json"))
        << c.what;
  }
}

TEST_F(ChatRoutes, LogLinesOfAChat) {
  logging::Capture capture;
  // The prompt is only spaces, yet has_prompt is logged as true. The messages make the request
  // valid, and the log records that a prompt key was present.
  auto r = post("/chat", streamed_chat(R"(,"images":["aW1n"],"num_ctx":2048,"prompt":"  ")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(capture.count("[chat] model=m, messages=1, stream=true, has_prompt=true", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[chat] vision images present: forwarding admitted num_ctx=Some(2048) (no BE raise)"), 1u);

  r = post("/chat", R"({"model":"m","prompt":"four","images":["aW1n"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(capture.count("[chat] model=m, messages=0, stream=false, has_prompt=true"), 1u);
  EXPECT_EQ(capture.count("[chat] vision images present, num_ctx omitted by client: applying floor 4096"), 1u) << "admission pinned 4096";
  EXPECT_EQ(capture.count("[chat] non-stream generate, prompt len=4"), 1u);
  EXPECT_EQ(capture.count("[chat] generate done, response len=31"), 1u);

  r = post("/chat", R"({"model":"m","prompt":"go","stream":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(capture.count("[chat] starting generate stream, prompt len=2"), 1u);

  // Per-message detail at DEBUG: the content's first 80 characters; control characters escaped.
  logging::apply(logging::Filter::parse("extension_backend::routes::chat=debug,info").value(), false);
  // The content is 87 bytes: 79 + 4 + 4. The preview keeps 80 characters, that is 79 'a's and the
  // first é, so len counts bytes while the preview counts characters.
  const std::string long_text = std::string(79, 'a') + "\u00e9\u00e9tail";  // 79 + 2 two-byte characters + 4
  // The role holds an escaped line feed and the content a tab. Both must be logged as escape
  // sequences, so one message stays on one log line. "x\ty" counts 3 bytes.
  r = post("/chat", "{\"model\":\"m\",\"stream\":true,\"messages\":[{\"role\":\"user\\nforged\",\"content\":\"x\\ty\"},"
                    "{\"role\":\"user\",\"content\":\"" + long_text + "\"}]}");
  // The default filter is restored before the checks, so a failing assertion cannot leave debug
  // logging on for later tests. The capture has already kept the lines.
  logging::apply(logging::Filter::info_default(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(capture.count("[chat]   msg[0] role=user\\nforged len=3 preview=\"x\\ty\"", logging::Level::Debug), 1u);
  EXPECT_EQ(capture.count("[chat]   msg[1] role=user len=87 preview=\"" + std::string(79, 'a') + "\u00e9\"",
                          logging::Level::Debug),
            1u);
  EXPECT_EQ(capture.count("[chat] starting stream with 2 messages", logging::Level::Debug), 1u);
}

// ---- POST /chat, whole ------------------------------------------------------------------------

TEST_F(ChatRoutes, WholeChatAnswersResponseThenDone) {
  logging::Capture capture;
  struct Case {
    const char* what;
    std::string request;
    std::optional<std::pair<std::string, Reply>> reply;
    std::string body;
  } cases[] = {
      {"no stream key", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", std::nullopt,
       R"({"response":"Hello from the engine stand-in.","done":true})"},
      {"stream false", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})", std::nullopt,
       R"({"response":"Hello from the engine stand-in.","done":true})"},
      {"prompt form", R"({"model":"m","prompt":"hi","stream":null})", std::nullopt,
       R"({"response":"Hello from the engine stand-in.","done":true})"},
      {"a reply without a message", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       std::pair<std::string, Reply>("/api/chat", Reply::json(200, R"({"model":"m","done":true})")),
       R"({"response":"","done":true})"},
      {"quotes and line breaks", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       std::pair<std::string, Reply>("/api/chat", Reply::json(200, R"({"message":{"role":"assistant","content":"a\"\r\nb"},"done":true})")),
       R"({"response":"a\"\r\nb","done":true})"},
      {"empty messages and a prompt: the prompt form", R"({"model":"m","messages":[],"prompt":"hi","hardware_aware":false})",
       std::nullopt, R"({"response":"Hello from the engine stand-in.","done":true})"},
      {"a generate reply without a readable line", R"({"model":"m","prompt":"hi"})",
       std::pair<std::string, Reply>("/api/generate", Reply::ndjson({"not json", R"({"done":true})"})),
       R"({"response":"","done":true})"},
  };
  for (const auto& c : cases) {
    if (c.reply) engine_.once(c.reply->first, c.reply->second);
    auto r = post("/chat", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    // A whole reply is a single JSON object, never an event stream, whatever the engine sent.
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json")) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
  }
  EXPECT_EQ(capture.count("[chat] non-stream chat with 1 messages"), 4u);
  EXPECT_EQ(capture.count("[chat] chat done, response len=31"), 2u);
  EXPECT_EQ(capture.count("[chat] non-stream generate, prompt len=2"), 3u);
  EXPECT_EQ(capture.count("[chat] generate done, response len=0"), 1u);
}

// Each engine failure yields the same neutral 502 body. The engine's detail appears only in one
// warning log line per case.
TEST_F(ChatRoutes, WholeChatFailureIsNeutral) {
  logging::Capture capture;
  struct Case {
    const char* what;
    std::string path;
    Reply reply;
    std::string request;
    std::string logged;
  } cases[] = {
      {"engine status", "/api/chat", Reply::json(500, R"({"error":"boom"})"),
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       "[chat] internal error: Ollama returned HTTP 500 Internal Server Error"},
      {"missing model", "/api/generate", Reply::json(404, R"({"error":"model \"m\" not found"})"),
       R"({"model":"m","prompt":"hi","format":"json"})", "[chat] internal error: Ollama returned HTTP 404 Not Found"},
      {"in-band error", "/api/chat", Reply::json(200, R"({"error":"out of memory"})"),
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "[chat] internal error: out of memory"},
  };
  for (const auto& c : cases) {
    engine_.once(c.path, c.reply);
    auto r = post("/chat", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 502) << c.what;
    EXPECT_EQ(r->body, kChatFailed) << c.what;
    EXPECT_EQ(capture.count(c.logged, logging::Level::Warn), 1u) << c.what;
  }

  // Engine not running.
  backend_.endpoints().set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                 ollama::client::EndpointSource::configured());
  // With nothing listening on the engine's address, the connection failure ends in the same 502
  // and body.
  auto r = post("/chat", R"({"model":"m","prompt":"hi"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, kChatFailed);
}

// Every case is refused with 400 before any engine request is made and before the handler writes
// its first "[chat] model=" line.
TEST_F(ChatRoutes, RequestsThatTheHandlerRefuses) {
  logging::Capture capture;
  struct Case {
    std::string request;
    // The name limit is 256 bytes, so 257 'a's fail. A prompt of only whitespace, ASCII spaces or
    // a Unicode space with a line feed, counts as missing, and so does an empty messages array.
    std::string body;
  } cases[] = {
      {R"({"model":"","prompt":"x"})", R"({"code":"invalid_model","error":"model name must not be empty"})"},
      {R"({"model":"a b","prompt":"x"})", R"({"code":"invalid_model","error":"model name contains invalid characters"})"},
      {"{\"model\":\"" + std::string(257, 'a') + "\",\"prompt\":\"x\"}",
       R"({"code":"invalid_model","error":"model name exceeds maximum length of 256 bytes"})"},
      {R"({"model":"m\u0000","prompt":"x"})", R"({"code":"invalid_model","error":"model name contains NUL bytes"})"},
      {R"({"model":"m"})",
       R"({"code":"invalid_chat_body","error":"chat request must include a non-empty 'messages' array or 'prompt' string"})"},
      {R"({"model":"m","prompt":"   ","stream":true})",
       R"({"code":"invalid_chat_body","error":"chat request must include a non-empty 'messages' array or 'prompt' string"})"},
      {R"({"model":"m","prompt":"\u3000\n"})",
       R"({"code":"invalid_chat_body","error":"chat request must include a non-empty 'messages' array or 'prompt' string"})"},
      {R"({"model":"m","messages":[]})",
       R"({"code":"invalid_chat_body","error":"chat request must include a non-empty 'messages' array or 'prompt' string"})"},
  };
  for (const auto& c : cases) {
    auto r = post("/chat", c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, 400) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
  }
  EXPECT_EQ(engine_.requests().size(), 0u);
  EXPECT_EQ(capture.count("[chat] model="), 0u);

  // Another method on the path: 405, no handler.
  Http1Connection c(backend_.port());
  // A GET with a valid token still gets 405 from routing, and the chat handler never runs.
  auto r = c.request("GET", "/chat", {backend_.token_header()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(capture.count("[chat]"), 0u);
}

// ---- the generation slot across requests --------------------------------------------------------

class ChatSlot : public ChatRoutes, public ::testing::WithParamInterface<Protocol> {};

// The engine semaphore has one permit and the limiter two. The stalled stream holds the engine
// permit and one limiter permit, so the second request takes the other limiter permit and waits on
// the engine.
TEST_P(ChatSlot, SecondGenerationWaitsForTheFirstStream) {
  engine_.once("/api/chat", stalling({{0ms, chat_line("first") + "\n"}}));
  auto first = start(GetParam(), streamed_chat());
  ASSERT_TRUE(first->wait_body("data: first\n\n"));
  EXPECT_EQ(backend_.scheduling().active_generations(), 1u);

  // A whole chat waits for the engine permit that the stream holds.
  auto second = start(GetParam(), R"({"model":"m","messages":[{"role":"user","content":"two"}]})");
  // Only one engine request has gone out: the waiting generation is counted as active, but it has
  // not reached the engine.
  ASSERT_TRUE(engine_waiters(1));
  EXPECT_EQ(backend_.scheduling().active_generations(), 2u);
  EXPECT_EQ(engine_.requests_to("/api/chat").size(), 1u);
  // A warm-up takes no slot: it runs while the stream holds the engine.
  auto warm = post("/warmup", R"({"model":"m"})");
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->status, 200);
  EXPECT_EQ(backend_.scheduling().active_generations(), 2u);

  // A third generation, with a budget that runs out, is refused.
  auto refused = test_support::run_async(routes::chat::acquire_generation_slot(backend_.scheduling(), "chat", 50));
  // Both limiter permits are taken, so the third acquisition waits on the limiter until its budget
  // of 50 runs out. It answers 503 with the retryable refusal and leaves the count at 2.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
  EXPECT_EQ(refused.error().body, kQueueRefusal);
  EXPECT_EQ(backend_.scheduling().active_generations(), 2u);

  // The first client leaves mid-stream: its engine request is abandoned and the second goes on.
  const std::size_t abandoned = engine_.abandoned("/api/chat");
  first->disconnect();
  ASSERT_TRUE(engine_.wait_for_abandoned("/api/chat", abandoned + 1));
  auto r = second->finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"response":"Hello from the engine stand-in.","done":true})");
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));
}

// A request that leaves while waiting on the engine semaphore must drop out of the waiters and
// give back both its count and its limiter permit.
TEST_P(ChatSlot, ClientLeavingWhileWaitingGivesBackItsPlace) {
  engine_.once("/api/chat", stalling({{0ms, chat_line("first") + "\n"}}));
  auto first = start(GetParam(), streamed_chat());
  ASSERT_TRUE(first->wait_body("data: first\n\n"));

  auto waiting = start(GetParam(), streamed_chat());
  ASSERT_TRUE(engine_waiters(1));
  EXPECT_EQ(backend_.scheduling().active_generations(), 2u);
  EXPECT_EQ(free_limiter_permits(), 0u);
  waiting->disconnect();
  ASSERT_TRUE(engine_waiters(0));
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 1; }));
  EXPECT_TRUE(test_support::eventually([this] { return free_limiter_permits() == 1; }));
  // The waiting request never reached the engine, so there is still one engine request.
  EXPECT_EQ(engine_.requests_to("/api/chat").size(), 1u);

  const std::size_t abandoned = engine_.abandoned("/api/chat");
  first->disconnect();
  ASSERT_TRUE(engine_.wait_for_abandoned("/api/chat", abandoned + 1));
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));

  // The next request goes through at once.
  auto next = start(GetParam(), streamed_chat());
  auto r = next->finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, 13), "data: Hello\n\n") << r->body;
}

// When the engine has sent nothing yet, a departing client must still abandon the engine request.
// It must also free the engine permit, whether the request is streamed or whole.
TEST_P(ChatSlot, ClientLeavingWhileTheEngineIsSilentAbandonsTheEngineRequest) {
  // Streamed (no byte of the engine yet) and whole.
  for (const std::string& request :
       {streamed_chat(), std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})")}) {
    engine_.once("/api/chat", silent());
    const std::size_t sent = engine_.requests_to("/api/chat").size();
    const std::size_t abandoned = engine_.abandoned("/api/chat");
    auto call = start(GetParam(), request);
    ASSERT_TRUE(test_support::eventually([&] { return engine_.requests_to("/api/chat").size() == sent + 1; }));
    EXPECT_EQ(backend_.scheduling().active_generations(), 1u);
    call->disconnect();
    ASSERT_TRUE(engine_.wait_for_abandoned("/api/chat", abandoned + 1)) << request;
    EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; })) << request;
    EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().engine_semaphore()->available_permits() == 1; }));
  }
}

// The name generator gives test names ending in Http1 or Http2 instead of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, ChatSlot, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

// The whole road of a refusal with the real default budget of 30 seconds (a slow test of its own).
TEST_F(ChatRoutes, SecondGenerationIsRefusedAfterTheDefaultQueueWaitBudget) {
  // This test takes at least 30 seconds, because the refusal only comes after the real default
  // queue wait budget.
  logging::Capture capture;
  // The stand-in holds the first reply back until a second request to /api/chat is being served;
  // the test sends that one itself, straight to the stand-in, once the refusal has been seen.
  Reply held = Reply::ndjson({chat_line("first"), chat_line("", std::nullopt, true)});
  held.hold_until_in_flight = 2;
  held.hold_deadline = 120s;
  engine_.once("/api/chat", held);
  Http1Connection first(backend_.port());
  ASSERT_TRUE(first.send_request("POST", "/chat", headers(), streamed_chat()));
  ASSERT_TRUE(test_support::eventually([&] { return engine_.requests_to("/api/chat").size() == 1; }));
  EXPECT_EQ(backend_.scheduling().active_generations(), 1u);

  // A whole chat waits for the engine permit that the stream holds, for the whole default budget.
  Http1Connection second(backend_.port());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.send_request("POST", "/chat", headers(), R"({"model":"m","messages":[{"role":"user","content":"two"}]})"));
  ASSERT_TRUE(engine_waiters(1));
  EXPECT_EQ(backend_.scheduling().active_generations(), 2u);
  // Allowing 90s leaves room above the 30s budget. The elapsed time, measured from sending the
  // request, must be at least the budget.
  auto refused = second.read_response(90s);
  ASSERT_TRUE(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 30s);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(refused->body, kQueueRefusal);
  EXPECT_EQ(capture.count("[chat] queue wait budget exceeded before acquiring generative slots", logging::Level::Warn), 1u);
  // The limiter had a free permit: the wait was for the engine, and nothing was logged before it.
  EXPECT_EQ(capture.count("concurrency limit reached"), 0u);
  // The refused request gave back its count and its limiter permit; the stream still holds its slot.
  EXPECT_EQ(backend_.scheduling().active_generations(), 1u);
  EXPECT_EQ(free_limiter_permits(), 1u);
  EXPECT_EQ(backend_.scheduling().engine_semaphore()->waiter_count(), 0u);
  EXPECT_EQ(engine_.requests_to("/api/chat").size(), 1u);

  // The held reply goes out; the first stream ends as usual and gives everything back.
  Http1Connection direct(engine_.port());
  auto other = direct.request("POST", "/api/chat", {{"content-type", "application/json"}},
                              R"({"model":"m","messages":[],"stream":false})");
  ASSERT_TRUE(other);
  auto r = first.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The final empty done item adds no event, so the stream holds only "first".
  EXPECT_EQ(r->body, "data: first\n\n");
  EXPECT_TRUE(test_support::eventually([this] { return backend_.scheduling().active_generations() == 0; }));
  EXPECT_TRUE(test_support::eventually([this] { return free_limiter_permits() == 2; }));
  EXPECT_EQ(backend_.scheduling().engine_semaphore()->available_permits(), 1u);

  // The next generation on the refused connection goes through at once.
  auto next = second.request("POST", "/chat", headers(), R"({"model":"m","prompt":"three"})");
  // The refused connection is reused, which shows the 503 left it open and that no slot or permit
  // is still held.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"response":"Hello from the engine stand-in.","done":true})");
}

// A model that the engine does not have, answered by the engine's own 404 (not a scripted one): each
// route answers its own text for it, and gives back what it took.
TEST_F(ChatRoutes, AModelThatIsNotInstalled) {
  logging::Capture capture;
  const std::string missing = "Ollama returned HTTP 404 Not Found. The model may not be installed. Check available models.";
  struct Case {
    const char* what;
    std::string route;
    std::string request;
    int status;
    std::string body;
    // The embedding warm-up asks both /api/embed and /api/embeddings, each exactly once, before it
    // fails.
    std::vector<std::string> engine_paths;  // each asked once
  } cases[] = {
      {"streamed chat", "/chat", R"({"model":"absent","messages":[{"role":"user","content":"hi"}],"stream":true})", 200,
       "event: error\ndata: " + missing + "\n\n", {"/api/chat"}},
      {"streamed prompt", "/chat", R"({"model":"absent","prompt":"hi","stream":true})", 200,
       "event: error\ndata: " + missing + "\n\n", {"/api/generate"}},
      {"whole chat", "/chat", R"({"model":"absent","messages":[{"role":"user","content":"hi"}]})", 502,
       std::string(kChatFailed), {"/api/chat"}},
      {"whole prompt", "/chat", R"({"model":"absent","prompt":"hi"})", 502, std::string(kChatFailed), {"/api/generate"}},
      {"warm-up", "/warmup", R"({"model":"absent"})", 502,
       R"({"code":"warmup_failed","error":"warmup failed: internal error"})", {"/api/generate"}},
      {"unload", "/warmup", R"({"model":"absent","keep_alive":0})", 502,
       R"({"code":"warmup_failed","error":"warmup failed: internal error"})", {"/api/generate"}},
      {"embedding warm-up, both endpoints", "/warmup", R"({"model":"absent","role":"embed"})", 502,
       R"({"code":"warmup_failed","error":"warmup failed: internal error"})", {"/api/embed", "/api/embeddings"}},
  };
  for (const auto& c : cases) {
    // Clearing the capture for each case makes the warning count of 1 per case.
    capture.clear();
    std::vector<std::size_t> before;
    for (const auto& p : c.engine_paths) before.push_back(engine_.requests_to(p).size());
    auto r = post(c.route, c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    for (std::size_t i = 0; i < c.engine_paths.size(); ++i) {
      EXPECT_EQ(engine_.requests_to(c.engine_paths[i]).size(), before[i] + 1) << c.what << " " << c.engine_paths[i];
    }
    // Only the 502 answers log the warning. The streamed routes answer 200 with the missing-model
    // text as an error event.
    if (c.status == 502) {
      EXPECT_EQ(capture.count("internal error: Ollama returned HTTP 404 Not Found", logging::Level::Warn), 1u) << c.what;
    }
  }
}

// A thinking model as the engine streams it (nothing scripted): the chat stream passes its thinking on
// as thinking events; the prompt form reads only "response", so each thinking line becomes an empty
// event before the answer.
TEST_F(ChatRoutes, AThinkingModelAsTheEngineStreamsIt) {
  // The chat form gives three thinking events and then five text events. The prompt form turns
  // each of the three thinking lines into an empty event, and its final done line adds one more
  // empty event.
  struct Case {
    const char* what;
    std::string request;
    std::string events;
  } cases[] = {
      {"chat", R"({"model":"qwen3:8b","messages":[{"role":"user","content":"hi"}],"stream":true})",
       "event: thinking\ndata: Thinking\n\nevent: thinking\ndata:  it\n\nevent: thinking\ndata:  over.\n\n"
       "data: Hello\n\ndata:  from\n\ndata:  the\n\ndata:  engine\n\ndata:  stand-in.\n\n"},
      {"prompt", R"({"model":"qwen3:8b","prompt":"hi","stream":true})",
       "data: \n\ndata: \n\ndata: \n\n"
       "data: Hello\n\ndata:  from\n\ndata:  the\n\ndata:  engine\n\ndata:  stand-in.\n\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    auto r = post("/chat", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(r->body, c.events) << c.what;
  }
}

// ---- the retired route and bodies that do not decode ---------------------------------------------

TEST_F(ChatRoutes, DiagnosticsFixIsRetired) {
  // The request body must still decode as the retired route's shape, since missing fields give 422
  // in the decoding cases below. After that, the route answers 410 and sends nothing to the
  // engine.
  auto r = post("/diagnostics/fix", R"({"model":"m","diagnostic":"d","file":"f.rs","code":"x","stream":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(r->body,
            R"({"error":"diagnostics_fix_retired","message":"Use POST /chat; frontend owns diagnostic prompt assembly."})");
  EXPECT_EQ(engine_.requests().size(), 0u);
}

TEST_F(ChatRoutes, BodiesThatDoNotDecodeAreRefusedBeforeTheHandler) {
  logging::Capture capture;
  const std::string kJson(test_support::kJsonData);
  const std::string kSyntax(test_support::kJsonSyntax);
  const std::string kType(test_support::kExpectJson);
  // A missing or non-JSON content type gives 415, broken syntax gives 400, and a body that parses
  // but does not fit gives 422, with the decoder's line and column. Field names are
  // case-sensitive, so "Model" leaves model missing. A repeated key is refused, and -1 does not
  // fit an unsigned num_ctx.
  const std::vector<test_support::RejectionCase> cases = {
      {"/chat", std::nullopt, R"({"model":"m","prompt":"x"})", 415, kType},
      {"/chat", "text/plain", R"({"model":"m","prompt":"x"})", 415, kType},
      {"/chat", "application/json", R"({"model":"m",)", 400, kSyntax + "EOF while parsing a value at line 1 column 13"},
      {"/chat", "application/json", R"({"prompt":"x"})", 422, kJson + "missing field `model` at line 1 column 14"},
      {"/chat", "application/json", R"({"model":"m","num_ctx":-1})", 422,
       kJson + "num_ctx: invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"/chat", "application/json", R"({"model":"m","stream":"true"})", 422,
       kJson + "stream: invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {"/chat", "application/json", R"({"model":"m","model":"m"})", 422,
       kJson + "duplicate field `model` at line 1 column 20"},
      {"/warmup", std::nullopt, R"({"model":"m"})", 415, kType},
      {"/warmup", "application/json", "[", 400, kSyntax + "EOF while parsing a list at line 1 column 1"},
      {"/warmup", "application/json", R"({"Model":"m"})", 422, kJson + "missing field `model` at line 1 column 13"},
      {"/warmup", "application/json", R"({"model":"m","hardware_aware":"true"})", 422,
       kJson + "hardware_aware: invalid type: string \"true\", expected a boolean at line 1 column 36"},
      {"/diagnostics/fix", "text/plain", R"({"model":"m"})", 415, kType},
      {"/diagnostics/fix", "application/json", "nul", 400, kSyntax + "EOF while parsing a value at line 1 column 3"},
      {"/diagnostics/fix", "application/json", "{}", 422, kJson + "missing field `model` at line 1 column 2"},
      {"/diagnostics/fix", "application/json", R"({"model":"m","diagnostic":"d","file":"f"})", 422,
       kJson + "missing field `code` at line 1 column 41"},
  };
  // For each route, an oversized body is also refused before its handler runs.
  test_support::expect_rejections(backend_.port(), backend_.token_header(), cases);
  for (const char* path : {"/chat", "/warmup", "/diagnostics/fix"}) {
    test_support::expect_oversized_body_refused(backend_.port(), backend_.token_header(), path);
  }
  // No chat or warm-up log line and no engine request may appear, so every refusal here happened
  // before either handler ran.
  EXPECT_EQ(capture.count("[chat]"), 0u);
  EXPECT_EQ(capture.count("[warmup]"), 0u);
  EXPECT_EQ(engine_.requests().size(), 0u);
}

}  // namespace
