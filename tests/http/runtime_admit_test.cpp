// POST /runtime/admit and POST /runtime/residents end to end, and the admission that POST /chat and
// POST /complete run before they reach the engine: this machine (no GPU) admits on the CPU with
// num_gpu 0; GPU_ONLY is refused; a plan id of another model or endpoint is stale; the resident set
// is refused above 8 entries before anything happens, and otherwise unloads the others first and then
// handles each entry in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/async_run.hpp"
#include "support/runtime_fixture.hpp"
#include "support/wait.hpp"
#include "wire_types/json/record.hpp"

namespace {

using test_support::HttpResponse;
using test_support::Reply;
using wire_types::JsonValue;

// Parses a body into a JsonValue by unwrapping the decode result with value(); the tests use it
// only on reply and request bodies they expect to be JSON.
JsonValue admit_parse(const std::string& body) { return wire_types::decode_document<JsonValue>(body).value(); }
// Re-encodes a value compactly so a piece of a reply can be compared as text, for example "true"
// for a boolean or "\"CPU\"" for a string.
std::string admit_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

class AdmitRoute : public test_support::RuntimeRoutes {
 protected:
  // Makes the machine report one NVIDIA GPU with vram_mb of memory (12288 by default), then drops
  // the remembered hardware and snapshots so the new tool output is what later admissions see.
  void gpu_machine(std::uint64_t vram_mb = 12288) {
    tools.output(test_support::tools::kNvidiaGpu, "NVIDIA GeForce RTX 3060, " + std::to_string(vram_mb) + "\n");
    forget_hardware();
    snapshots().clear();
  }
  HttpResponse admit(std::string_view body) { return post("/runtime/admit", body); }
  // Asks the plan route for a plan and returns its plan.plan_id, for later admissions to confirm
  // or find stale.
  std::string plan_id(std::string_view body) {
    const HttpResponse r = plan(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return admit_parse(r.body).find("plan")->find("plan_id")->as_string();
  }
  // The paths the stand-in served from the `from`-th request on.
  std::vector<std::string> paths_since(std::size_t from) const {
    std::vector<std::string> out;
    // Copies the engine's request record once and keeps the paths from index `from` on; `from` is
    // a request count taken earlier.
    const auto all = engine.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].path);
    return out;
  }
};

TEST_F(AdmitRoute, RepliesByteForByte) {
  // Each case is checked on its exact status and reply bytes, so key order, nulls and error
  // wording all count.
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"this machine: the CPU, the caller's options pinned",
       R"({"model":"qwen2.5-coder:7b","options":{"temperature":0.5,"num_ctx":4096,"cpuKvCache":false},"hardware_aware":true,"x":1})",
       200,
       R"({"admitted":true,"downgraded_to_cpu":false,"keep_alive":-1,"num_ctx":null,"options":{"num_gpu":0,"temperature":0.5},)"
       R"("remote_opaque":false,"residency":"NOTLOADED","target":"CPU"})"},
      {"a context and a role", R"({"model":"qwen2.5-coder:7b","num_ctx":65536,"role":" FIM "})", 200,
       R"({"admitted":true,"downgraded_to_cpu":false,"keep_alive":"30s","num_ctx":8192,"options":{"num_gpu":0},)"
       R"("remote_opaque":false,"residency":"NOTLOADED","target":"CPU"})"},
      {"GPU only", R"({"model":"qwen2.5-coder:7b","execution_preference":"gpu_only"})", 409,
       R"({"code":"FULL_TARGET_RESIDENCY_NOT_PROVEN","error":"GPU_ONLY requires proven GPU capacity"})"},
      {"a split", R"({"model":"qwen2.5-coder:7b","options":{"num_gpu":"+2"}})", 409,
       R"x({"code":"HYBRID_OFFLOAD_DETECTED","error":"num_gpu > 0 selects a partial layer count (hybrid offload)"})x"},
      {"an empty model", R"({"model":"","role":"agent"})", 400,
       R"({"code":"validation_failed","error":"model name must not be empty"})"},
      {"an unknown role", R"({"model":"m","role":"agent"})", 400,
       R"({"code":"invalid_workload_role","error":"role must be chat, ghost, embed, index, or warmup"})"},
      {"an empty role", R"({"model":"m","role":""})", 400,
       R"({"code":"invalid_workload_role","error":"role must be chat, ghost, embed, index, or warmup"})"},
      {"a stale plan", R"({"model":"qwen2.5-coder:7b","plan_id":"0123456789abcdef01234567"})", 409,
       R"({"code":"STALE_RESOURCE_PLAN","error":"resource plan is stale or belongs to another endpoint/model"})"},
  };
  for (const auto& c : cases) {
    // The engine's request count before the call, to tell whether the refusal reached the engine.
    const std::size_t before = engine.requests().size();
    const HttpResponse r = admit(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    // Validation refusals (400) and the split refusal must come before any engine call; the
    // GPU-only and stale-plan cases are not held to this.
    if (c.status == 400 || c.reply.find("HYBRID") != std::string::npos) {
      EXPECT_EQ(engine.requests().size(), before) << c.what << ": no engine call";
    }
  }
  // A body without model is refused by the body reader.
  EXPECT_EQ(admit(R"({"role":"chat"})").status, 422);
}

// On a GPU machine the loaded model's figures decide the target: with 4000 and 4000, GPU_ONLY is
// admitted on the GPU with num_gpu -1.
TEST_F(AdmitRoute, ResidencyTargetsAndTheTelemetryRefusal) {
  gpu_machine();
  engine.set_loaded({{"qwen2.5-coder:7b", 4000, 4000}});
  HttpResponse r = admit(R"({"model":"qwen2.5-coder:7b","execution_preference":"GPU_ONLY"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"admitted":true,"downgraded_to_cpu":false,"keep_alive":-1,"num_ctx":null,"options":{"num_gpu":-1},)"
            R"("remote_opaque":false,"residency":"FULLGPU","target":"GPU"})");

  // With the last figure lowered to 1000, the same model is moved to the CPU: downgraded_to_cpu is
  // true and residency is FULLCPU.
  engine.set_loaded({{"qwen2.5-coder:7b", 4000, 1000}});
  r = admit(R"({"model":"qwen2.5-coder:7b"})");
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("downgraded_to_cpu")), "true");
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("target")), "\"CPU\"");
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("residency")), "\"FULLCPU\"");

  // With /api/ps answering 500, strict GPU_ONLY cannot be judged and gets 503, while CPU_ONLY is
  // still admitted and reports NOTLOADED.
  engine.on("/api/ps", Reply::json(500, "{}"));
  r = admit(R"({"model":"qwen2.5-coder:7b","execution_preference":"GPU_ONLY"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"code":"RUNTIME_TELEMETRY_UNAVAILABLE","error":"Strict GPU_ONLY requires residency telemetry"})");
  r = admit(R"({"model":"qwen2.5-coder:7b","execution_preference":"CPU_ONLY"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("residency")), "\"NOTLOADED\"");
}

// A plan made with model and num_ctx 4096 is confirmed by an admission with the same input, which
// pins num_ctx 4096 and num_gpu 0 in options.
TEST_F(AdmitRoute, RemoteOpaqueAndPlans) {
  // A plan from POST /runtime/plan with the same input is confirmed; for another model it is stale.
  const std::string id = plan_id(R"({"model":"qwen2.5-coder:7b","num_ctx":4096})");
  HttpResponse r = admit(R"({"model":"qwen2.5-coder:7b","num_ctx":4096,"plan_id":")" + id + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("options")), R"({"num_ctx":4096,"num_gpu":0})");
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("num_ctx")), "4096");
  // The same plan id with another model is refused as stale.
  r = admit(R"({"model":"llama3:8b","num_ctx":4096,"plan_id":")" + id + "\"}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("code")), "\"STALE_RESOURCE_PLAN\"");

  // The same plan on another endpoint is stale; without a plan the remote endpoint is opaque.
  use_endpoint(engine.remote_base_url());
  r = admit(R"({"model":"qwen2.5-coder:7b","num_ctx":4096,"plan_id":")" + id + "\"}");
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("code")), "\"STALE_RESOURCE_PLAN\"");
  const std::size_t before = engine.requests().size();
  // Without a plan the remote endpoint is opaque: the asked num_ctx of 8192 comes back as 2048,
  // num_gpu is taken out while seed stays, target and residency are UNKNOWN, and the engine is not
  // asked anything.
  r = admit(R"({"model":"qwen2.5-coder:7b","num_ctx":8192,"options":{"num_gpu":0,"seed":1}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"admitted":true,"downgraded_to_cpu":false,"keep_alive":-1,"num_ctx":2048,"options":{"seed":1},)"
            R"("remote_opaque":true,"residency":"UNKNOWN","target":"UNKNOWN"})");
  EXPECT_EQ(engine.requests().size(), before);
  // An explicit CPU_ONLY preference on the opaque remote is refused rather than admitted as
  // UNKNOWN.
  r = admit(R"({"model":"qwen2.5-coder:7b","execution_preference":"cpu_only"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"({"code":"REMOTE_CAPABILITY_UNPROVEN","error":"CPU_ONLY/GPU_ONLY requires an authenticated remote capability handshake"})");
  // The scheduling limiter's snapshot must show a concurrency of one after these admissions.
  EXPECT_EQ(backend.scheduling().limiter().snapshot()->max_concurrent, 1u);
}

// Chat reaches /api/generate with the admission's options (num_ctx 4096, num_gpu 0) and keep_alive
// -1.
TEST_F(AdmitRoute, ChatAndCompletionAreAdmittedOnTheCpu) {
  HttpResponse r = post("/chat", R"({"model":"qwen2.5-coder:7b","prompt":"hi","stream":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto generate = engine.requests_to("/api/generate");
  ASSERT_EQ(generate.size(), 1u);
  EXPECT_EQ(admit_compact(*admit_parse(generate.back().body).find("options")), R"({"num_ctx":4096,"num_gpu":0})");
  EXPECT_EQ(admit_compact(*admit_parse(generate.back().body).find("keep_alive")), "-1");

  // A completion asking for num_ctx 16384 is sent with 8192, still with num_gpu 0, and with
  // keep_alive "30s".
  r = post("/complete", R"({"model":"qwen2.5-coder:7b","prefix":"int main","suffix":"}","num_ctx":16384})");
  ASSERT_EQ(r.status, 200) << r.body;
  generate = engine.requests_to("/api/generate");
  ASSERT_EQ(generate.size(), 2u);
  EXPECT_EQ(admit_compact(*admit_parse(generate.back().body).find("options")).find(R"("num_ctx":8192)") != std::string::npos, true)
      << generate.back().body;
  EXPECT_NE(admit_compact(*admit_parse(generate.back().body).find("options")).find(R"("num_gpu":0)"), std::string::npos);
  EXPECT_EQ(admit_compact(*admit_parse(generate.back().body).find("keep_alive")), "\"30s\"");

  // Refusals: GPU only; a plan made without num_ctx (the chat route asks for 4096); a split.
  r = post("/chat", R"({"model":"qwen2.5-coder:7b","prompt":"hi","execution_preference":"GPU_ONLY"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"code":"FULL_TARGET_RESIDENCY_NOT_PROVEN","error":"GPU_ONLY requires proven GPU capacity"})");
  // This plan carries no num_ctx, while the chat route asks for 4096, so the chat admission finds
  // it stale.
  const std::string id = plan_id(R"({"model":"qwen2.5-coder:7b"})");
  r = post("/chat", R"({"model":"qwen2.5-coder:7b","prompt":"hi","plan_id":")" + id + "\"}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(admit_compact(*admit_parse(r.body).find("code")), "\"STALE_RESOURCE_PLAN\"");
  r = post("/complete", R"({"model":"qwen2.5-coder:7b","prefix":"a","suffix":"b","options":{"num_gpu":3}})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"x({"code":"HYBRID_OFFLOAD_DETECTED","error":"num_gpu > 0 selects a partial layer count (hybrid offload)"})x");
  // None of the three refusals reached /api/generate, and no generation is left in flight.
  EXPECT_EQ(engine.requests_to("/api/generate").size(), 2u);
  EXPECT_FALSE(backend.scheduling().generation_in_flight());
}

// With the model loaded and its last figure 0 on a GPU machine, chat is moved to the CPU, logs
// that move exactly once and sends num_gpu 0.
TEST_F(AdmitRoute, ChatLogsTheMoveToTheCpu) {
  gpu_machine();
  engine.set_loaded({{"qwen2.5-coder:7b", 4000, 0}});
  logging::Capture capture;
  const HttpResponse r = post("/chat", R"({"model":"qwen2.5-coder:7b","prompt":"hi","stream":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(capture.count("[chat] admission downgraded to FULL_CPU for model=qwen2.5-coder:7b"), 1u);
  EXPECT_NE(engine.requests_to("/api/generate").back().body.find(R"("num_gpu":0)"), std::string::npos);
}

// The client leaves while admission waits on the engine's loaded models: the handler is dropped
// with its engine request, no generation slot is taken, and the next request runs normally.
TEST_F(AdmitRoute, AClientLeavingDuringAdmissionLeavesNothingHeld) {
  // Long enough that only the cancellation, not the time-out, can end the /api/ps request in time.
  env.set("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "60");
  // A /api/ps reply that never answers and stalls for 60 seconds, served once, keeps the handler
  // waiting inside admission.
  Reply silent = Reply::json(200, R"({"models":[]})");
  silent.never_answer = true;
  silent.stall_for = std::chrono::seconds(60);
  engine.once("/api/ps", silent);
  // Counts before the request, so the checks below see only this request's listing and
  // abandonment.
  const std::size_t listings = engine.requests_to("/api/ps").size();
  const std::size_t abandoned = engine.abandoned("/api/ps");
  // A stream of one HTTP/2 connection can be reset on its own, so the client leaves without
  // closing the connection.
  test_support::Http2Connection c(backend.port());
  const std::int32_t id =
      c.submit("POST", "/chat", json_headers(), std::string(R"({"model":"qwen2.5-coder:7b","prompt":"hi","stream":false})"));
  ASSERT_GT(id, 0);
  // Waiting until the new /api/ps request arrives ensures the reset lands while admission is
  // waiting on it.
  ASSERT_TRUE(test_support::eventually([&] { return engine.requests_to("/api/ps").size() > listings; }));
  // The reset is flushed so it goes out now rather than staying queued on the client.
  c.reset_stream(id);
  c.flush();
  // Dropping the handler must abandon its /api/ps request, with no generation slot taken and no
  // /api/generate sent.
  ASSERT_TRUE(engine.wait_for_abandoned("/api/ps", abandoned + 1)) << "the /api/ps request is abandoned with the handler";
  EXPECT_EQ(backend.scheduling().active_generations(), 0u);
  EXPECT_TRUE(engine.requests_to("/api/generate").empty());

  // The next chat runs normally, takes one generation and gives its slot back.
  const HttpResponse r = post("/chat", R"({"model":"qwen2.5-coder:7b","prompt":"hi","stream":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(engine.requests_to("/api/generate").size(), 1u);
  EXPECT_TRUE(test_support::eventually([this] { return backend.scheduling().active_generations() == 0; }));
}

// Adds a helper that posts to the resident-set route.
class ResidentsRoute : public AdmitRoute {
 protected:
  HttpResponse residents(std::string_view body) { return post("/runtime/residents", body); }
};

// Nine entries are over the limit of 8 and are refused with 400 before any engine call; an empty
// body is an empty plan, answered with empty lists and again no engine call.
TEST_F(ResidentsRoute, NineEntriesAreRefusedBeforeAnything) {
  std::string desired;
  for (int i = 0; i < 9; ++i) desired += std::string(i ? "," : "") + R"({"model":"m)" + std::to_string(i) + "\"}";
  const std::size_t before = engine.requests().size();
  HttpResponse r = residents(R"({"unload_others":true,"desired":[)" + desired + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"too_many_residents","error":"desired resident set exceeds maximum of 8"})");
  EXPECT_EQ(engine.requests().size(), before);

  r = residents("{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"errors":[],"ok":true,"unloaded":[],"warmed":[]})");
  EXPECT_EQ(engine.requests().size(), before);
}

TEST_F(ResidentsRoute, UnloadsTheOthersThenHandlesEachEntryInOrder) {
  // Three models are loaded, one written in upper case; the desired "qwen2.5-coder" keeps both
  // qwen2.5-coder models, so only llama3.2:3b is unloaded among them.
  engine.set_loaded({{"qwen2.5-coder:1.5b", 1, 0}, {"QWEN2.5-CODER:7b", 1, 0}, {"llama3.2:3b", 1, 0}});
  for (const char* name : {"qwen2.5-coder:1.5b", "qwen2.5-coder", "llama3.2:3b", "old:1b"}) install(name);
  install("nomic-embed-text", {"embedding"});
  (void)test_support::run_async(hardware::inference_profile(hardware_cache(), endpoints()));  // the hardware cache is warm
  const std::size_t before = engine.requests().size();
  // A keep_alive "0s" entry shows up as an unload (old:1b goes to /api/generate with keep_alive 0
  // and no admission), and the embed entry is listed as unloaded after its /api/embed call with
  // keep_alive 0.
  const HttpResponse r = residents(
      R"({"unload_others":true,"execution_preference":"cpu_only","desired":[)"
      R"({"model":"qwen2.5-coder","keep_alive":"10m","num_ctx":2048},)"
      R"({"model":"nomic-embed-text","role":"embed"},)"
      R"({"model":"old:1b","keep_alive":"0s","plan_id":"stale"}]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"errors":[],"ok":true,"unloaded":["llama3.2:3b","nomic-embed-text","old:1b"],"warmed":["qwen2.5-coder"]})");

  // The listing, the unload, then per entry its admission (listing, /api/ps) and its warm-up.
  std::vector<std::string> calls;
  const auto all = engine.requests();
  // Each call becomes its path, and for calls other than the listings, the model, keep_alive and
  // options from its body; /api/show calls are skipped.
  for (std::size_t i = before; i < all.size(); ++i) {
    const auto& q = all[i];
    if (q.path == "/api/show") continue;
    std::string call = q.path;
    if (q.path != "/api/ps" && q.path != "/api/tags") {
      const JsonValue body = admit_parse(q.body);
      call += " " + body.find("model")->as_string() + " " + admit_compact(*body.find("keep_alive"));
      if (const JsonValue* o = body.find("options")) call += " " + admit_compact(*o);
    }
    calls.push_back(call);
  }
  const std::vector<std::string> expected = {
      "/api/ps",
      "/api/generate llama3.2:3b 0",
      "/api/tags",
      "/api/ps",
      R"(/api/generate qwen2.5-coder -1 {"num_ctx":2048,"num_gpu":0})",
      "/api/tags",
      "/api/ps",
      R"(/api/embed nomic-embed-text 0 {"num_gpu":0})",
      "/api/generate old:1b 0",
  };
  // The order is the listing, the unload, then per entry in request order its admission
  // (/api/tags, /api/ps) and its warm-up or unload.
  EXPECT_EQ(calls, expected);
}

TEST_F(ResidentsRoute, FailuresOfSingleEntries) {
  // /api/ps fails for every request and /api/generate fails only for the model named "broken".
  engine.on("/api/ps", Reply::json(500, "{}"));
  engine.on("/api/generate", [](const test_support::RecordedRequest& q) {
    if (q.body.find("\"broken\"") != std::string::npos) return Reply::json(500, R"({"error":"no such model"})");
    return Reply::json(200, R"({"response":"","done":true})");
  });
  const HttpResponse r = residents(
      R"({"unload_others":true,"execution_preference":"GPU_ONLY","desired":[)"
      R"({"model":""},{"model":"qwen2.5-coder:7b","role":"agent"},)"
      R"({"model":"broken","keep_alive":0},{"model":")" + std::string(300, 'x') + R"("}]})");
  // Entry failures do not fail the request: it is 200 with ok false and one error per bad entry,
  // each carrying its model.
  ASSERT_EQ(r.status, 200);
  const JsonValue reply = admit_parse(r.body);
  EXPECT_EQ(admit_compact(*reply.find("ok")), "false");
  // With /api/ps failing, unloaded stays empty despite unload_others, and no entry is warmed.
  EXPECT_EQ(admit_compact(*reply.find("unloaded")), "[]");
  EXPECT_EQ(admit_compact(*reply.find("warmed")), "[]");
  const auto& errors = reply.find("errors")->as_array();
  ASSERT_EQ(errors.size(), 4u) << r.body;
  EXPECT_EQ(admit_compact(errors[0]), R"({"error":"model name must not be empty","model":""})");
  // The entry with role "agent" is reported with the GPU_ONLY refusal, not a role error.
  EXPECT_EQ(admit_compact(errors[1]),
            R"({"code":"FULL_TARGET_RESIDENCY_NOT_PROVEN","error":"GPU_ONLY requires proven GPU capacity","model":"qwen2.5-coder:7b"})");
  EXPECT_EQ(admit_compact(*errors[2].find("code")), "\"warmup_failed\"");
  EXPECT_EQ(admit_compact(*errors[2].find("model")), "\"broken\"");
  // A 300-byte name is over the 256-byte limit.
  EXPECT_EQ(admit_compact(errors[3]), R"({"error":"model name exceeds maximum length of 256 bytes","model":")" +
                                    std::string(300, 'x') + "\"}");
  EXPECT_FALSE(backend.scheduling().generation_in_flight());
}

TEST_F(ResidentsRoute, EntriesWithBadNamesStillProtectLoadedModels) {
  // Loaded llama3.1:8b is kept by the desired "llama3" and "p h:1" by the invalid "P H" entry, so
  // only phi is unloaded, even though "P H" itself is reported as an error.
  engine.set_loaded({{"llama3.1:8b", 1, 0}, {"phi", 1, 0}, {"p h:1", 1, 0}});
  for (const char* name : {"llama3.1:8b", "phi", "llama3"}) install(name);
  HttpResponse r = residents(R"({"unload_others":true,"desired":[{"model":"llama3"},{"model":"P H"}]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"errors":[{"error":"model name contains invalid characters","model":"P H"}],"ok":false,)"
                    R"("unloaded":["phi"],"warmed":["llama3"]})");
  // An empty name begins every name.
  r = residents(R"({"unload_others":true,"desired":[{"model":""}]})");
  // An empty desired name keeps every loaded model, so nothing is unloaded while the entry itself
  // is still refused.
  EXPECT_EQ(r.body, R"({"errors":[{"error":"model name must not be empty","model":""}],"ok":false,"unloaded":[],"warmed":[]})");
}

}  // namespace
