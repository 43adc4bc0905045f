// POST /warmup end to end on the real server with the engine stand-in: the load and unload requests
// it sends, its refusals and the engine's failures.

#include "http/chat_fixture.hpp"

namespace {

using namespace chat_e2e;

// ---- POST /warmup -------------------------------------------------------------------------------

TEST_F(ChatRoutes, WarmupLoadsAndUnloads) {
  logging::Capture capture;
  struct Case {
    const char* what;
    std::string request;
    std::string path;
    std::string body;
    std::string logged;
  } cases[] = {
      {"load", R"({"model":"m"})", "/api/generate",
       R"({"keep_alive":-1,"model":"m","options":{"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=-1, num_ctx=None"},
      {"unload, as sent", R"({"model":"m","keep_alive":"0s","plan_id":"stale"})", "/api/generate",
       R"({"keep_alive":"0s","model":"m","prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=\"0s\", num_ctx=None"},
      {"unload, number", R"({"model":"m","keep_alive":0,"options":{"num_ctx":2048}})", "/api/generate",
       R"({"keep_alive":0,"model":"m","options":{"num_ctx":2048},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=0, num_ctx=Some(2048)"},
      {"a requested keep-alive gives way to the planned one", R"({"model":"m","keep_alive":"5m","role":"FIM"})",
       "/api/generate", R"({"keep_alive":"30s","model":"m","options":{"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=\"30s\", num_ctx=None"},
      {"context from the options", R"({"model":"m","options":{"num_ctx":8192}})", "/api/generate",
       R"({"keep_alive":-1,"model":"m","options":{"num_ctx":8192,"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=-1, num_ctx=Some(8192)"},
      {"num_ctx wins over the options", R"({"model":"m","num_ctx":4096,"options":{"num_ctx":8192}})", "/api/generate",
       R"({"keep_alive":-1,"model":"m","options":{"num_ctx":4096,"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=-1, num_ctx=Some(4096)"},
      {"an unusable context in the options", R"({"model":"m","options":{"num_ctx":-1}})", "/api/generate",
       R"({"keep_alive":-1,"model":"m","options":{"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=-1, num_ctx=None"},
      {"embedding role through the embed endpoint", R"({"model":"e","role":" Embedding ","num_ctx":512})",
       "/api/embed", R"({"input":"warmup","keep_alive":0,"model":"e","options":{"num_gpu":0}})",
       "[warmup] model=e, keep_alive=0, num_ctx=Some(512)"},
      {"index role", R"({"model":"e","role":"index"})", "/api/embed",
       R"({"input":"warmup","keep_alive":"30s","model":"e","options":{"num_gpu":0}})",
       "[warmup] model=e, keep_alive=\"30s\", num_ctx=None"},
      {"unload, milliseconds", R"({"model":"m","keep_alive":"0ms","role":"chat"})", "/api/generate",
       R"({"keep_alive":"0ms","model":"m","prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=\"0ms\", num_ctx=None"},
      {"keep-alive -1 asks admission and sends the planned one", R"({"model":"m","keep_alive":-1,"role":"ghost"})",
       "/api/generate", R"({"keep_alive":"30s","model":"m","options":{"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=\"30s\", num_ctx=None"},
      {"a context asked of the plan only", R"({"model":"m","resource_plan_requested_num_ctx":8192,"hardware_aware":false})",
       "/api/generate", R"({"keep_alive":-1,"model":"m","options":{"num_ctx":8192,"num_gpu":0},"prompt":"","stream":false})",
       "[warmup] model=m, keep_alive=-1, num_ctx=Some(8192)"},
  };
  std::size_t loaded = 0;
  for (const auto& c : cases) {
    capture.clear();
    const std::size_t before = engine_.requests_to(c.path).size();
    auto r = post("/warmup", c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    const std::string model = c.path == "/api/embed" ? "e" : "m";
    EXPECT_EQ(r->body, R"({"model":")" + model + R"(","ok":true})") << c.what;
    ASSERT_EQ(engine_.requests_to(c.path).size(), before + 1) << c.what;
    EXPECT_EQ(last_body(c.path), c.body) << c.what;
    EXPECT_EQ(capture.count(c.logged, logging::Level::Info), 1u) << c.what;
    loaded += capture.count("[warmup] success, model=" + model + " loaded", logging::Level::Info);
  }
  EXPECT_EQ(loaded, std::size(cases));
  EXPECT_EQ(backend_.scheduling().active_generations(), 0u);

  // The embedding warm-up falls back to the older endpoint.
  engine_.once("/api/embed", Reply::text(404, "404 page not found"));
  auto r = post("/warmup", R"({"model":"e","role":"embed"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(last_body("/api/embeddings"), R"({"keep_alive":0,"model":"e","options":{"num_gpu":0},"prompt":"warmup"})");
}

TEST_F(ChatRoutes, WarmupRefusalsAndFailures) {
  logging::Capture capture;
  auto r = post("/warmup", R"({"model":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"code":"invalid_model","error":"model name must not be empty"})");
  EXPECT_EQ(capture.count("[warmup]"), 0u);
  EXPECT_EQ(engine_.requests().size(), 0u);

  engine_.once("/api/generate", Reply::json(500, R"({"error":"no memory"})"));
  r = post("/warmup", R"({"model":"m"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, R"({"code":"warmup_failed","error":"warmup failed: internal error"})");
  EXPECT_EQ(capture.count("[warmup] internal error: Ollama returned HTTP 500 Internal Server Error", logging::Level::Warn),
            1u);

  backend_.endpoints().set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                 ollama::client::EndpointSource::configured());
  r = post("/warmup", R"({"model":"m","keep_alive":"0"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, R"({"code":"warmup_failed","error":"warmup failed: internal error"})");
}

}  // namespace
