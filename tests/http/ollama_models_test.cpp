// POST /pull, DELETE /delete, POST /tokenize and GET /api/ps end to end: the exact request each makes
// of the engine and the engine's reply passed on (keys sorted, numbers written again); every engine
// failure (error status, no reply, a cut or unreadable body, 64 MiB) mapped to 502 with the route's
// code and text; the mutate guard before the model name check; model names refused before any
// engine call; and log lines that carry neither the endpoint's user-info nor raw control characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ollama_fixture.hpp"
#include "ollama/client.hpp"

namespace {

using namespace ollama_e2e;
using test_support::EngineStandin;

struct Op {
  const char* method;
  const char* target;  // our route
  const char* engine_path;
  const char* body;    // what the editor sends
  const char* failed_code;
  const char* failed_prefix;
  const char* parse_code;  // empty: the engine's body is not read
  const char* parse_prefix;
};

const Op kPull{"POST", "/pull", "/api/pull", R"({"model":"coder:1b"})", "pull_failed", "Ollama pull failed: ",
               "pull_parse_failed", "Failed to parse pull response: "};
const Op kDelete{"DELETE", "/delete", "/api/delete", R"({"model":"coder:1b"})", "delete_failed",
                 "Ollama delete failed: ", "", ""};
const Op kTokenize{"POST", "/tokenize", "/api/tokenize", R"({"model":"coder:1b","text":"a b"})", "tokenize_failed",
                   "Ollama tokenize failed: ", "tokenize_parse_failed", "Failed to parse tokenize response: "};
const Op kPs{"GET", "/api/ps", "/api/ps", "", "ps_failed", "Ollama /api/ps failed: ", "ps_parse_failed",
             "Failed to parse /api/ps response: "};
const Op kOps[] = {kPull, kDelete, kTokenize, kPs};

// The error object's code and message.
std::string models_error_body(std::string_view code, std::string_view message) {
  return "{\"code\":" + test_support::json_quote(code) + ",\"error\":" + test_support::json_quote(message) + "}";
}

class EngineOperations : public OllamaRoutesTest {
 protected:
  EngineOperations() { engine.set_models({standin_model("coder:1b")}); }
  HttpResponse run(const Op& op) { return call(op.method, op.target, op.body); }
  // The error reply's message starts with `prefix` and goes on with the client's description.
  static void expect_error(const HttpResponse& r, std::string_view code, std::string_view prefix, const char* what) {
    EXPECT_EQ(r.status, 502) << what;
    const std::string head = "{\"code\":" + test_support::json_quote(code) + ",\"error\":" +
                             test_support::json_quote(prefix).substr(0, prefix.size() + 1);
    EXPECT_TRUE(r.body.starts_with(head)) << what << ": " << r.body;
    EXPECT_GT(r.body.size(), head.size() + 2) << what << ": the description is not empty";
    EXPECT_EQ(r.body.find("retryable"), std::string::npos) << what;
  }
};

TEST_F(EngineOperations, EachRouteSendsOneExactRequestAndPassesTheReplyOn) {
  const std::string unsorted = R"({"status":"success","total":1e3,"detail":{"z":[1,2.50],"a":null}})";
  const std::string sorted = R"({"detail":{"a":null,"z":[1,2.5]},"status":"success","total":1000.0})";
  engine.on("/api/pull", Reply::json(200, unsorted));
  engine.on("/api/tokenize", Reply::json(200, R"({"tokens":[3,1,2],"model":"coder:1b"})"));
  engine.on("/api/ps", Reply::json(200, R"({"models":[{"size_vram":7,"name":"coder:1b","expires_at":"2026-01-01T00:00:00Z"}]})"));
  logging::Capture capture;

  struct Case {
    const Op& op;
    std::string engine_method;
    std::optional<std::string> engine_body;
    std::string reply;
  } cases[] = {
      {kPull, "POST", R"({"name":"coder:1b","stream":false})", sorted},
      {kTokenize, "POST", R"({"model":"coder:1b","prompt":"a b"})", R"({"model":"coder:1b","tokens":[3,1,2]})"},
      {kPs, "GET", std::nullopt, R"({"models":[{"expires_at":"2026-01-01T00:00:00Z","name":"coder:1b","size_vram":7}]})"},
      {kDelete, "DELETE", R"({"name":"coder:1b"})", R"({"model":"coder:1b","ok":true})"},
  };
  for (const auto& c : cases) {
    const std::size_t before = engine.requests().size();
    const HttpResponse r = run(c.op);
    EXPECT_EQ(r.status, 200) << c.op.target;
    EXPECT_EQ(r.body, c.reply) << c.op.target;
    const auto sent = engine.requests();
    ASSERT_EQ(sent.size(), before + 1) << c.op.target << ": exactly one engine call";
    EXPECT_EQ(sent.back().method, c.engine_method);
    EXPECT_EQ(sent.back().target, c.op.engine_path);
    if (c.engine_body) {
      EXPECT_EQ(sent.back().body, *c.engine_body);
      EXPECT_EQ(sent.back().header("content-type").value_or(""), "application/json");
    } else {
      EXPECT_EQ(sent.back().body, "");
    }
  }
  const std::string base = engine.base_url();
  EXPECT_EQ(capture.count("[pull] Downloading model: coder:1b from " + base, logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[pull] Model coder:1b downloaded successfully", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[delete] Deleting model: coder:1b from " + base, logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[delete] Model coder:1b deleted successfully", logging::Level::Info), 1u);
  // No limiter slot, no engine permit: they run beside a generation in flight.
  auto slot = hold_generation();
  EXPECT_EQ(run(kPs).status, 200);
}

TEST_F(EngineOperations, EngineFailuresAnswer502WithTheRoutesTexts) {
  struct Fault {
    const char* name;
    Reply reply;
    bool status_error;  // an error status: "Ollama returned HTTP ..."
    const char* status_text;
    bool body_fault;    // a 2xx whose body cannot be read or parsed
  };
  Reply cut = Reply::stream({{0ms, R"({"models":[{"na)"}}, "application/json");
  cut.end = test_support::ReplyEnd::Cut;
  Reply no_head;
  no_head.close_before_head = true;
  const Fault faults[] = {
      {"404", Reply::json(404, R"({"error":"model not found"})"), true, "Ollama returned HTTP 404 Not Found", false},
      {"500", Reply::json(500, R"({"error":"boom"})"), true, "Ollama returned HTTP 500 Internal Server Error", false},
      {"418", Reply::json(418, "{}"), true, "Ollama returned HTTP 418 I'm a teapot", false},
      {"599", Reply::json(599, "{}"), true, "Ollama returned HTTP 599 <unknown status code>", false},
      {"no reply", no_head, false, "", false},
      {"not JSON", Reply::text(200, "pulling... done"), false, "", true},
      {"two values", Reply::json(200, "{} {}"), false, "", true},
      {"cut body", cut, false, "", true},
  };
  for (const Op& op : kOps) {
    for (const Fault& f : faults) {
      // Every request gets the fault while it runs: the client may send again once on a fresh connection
      // when a kept one closes without a reply.
      engine.on(op.engine_path, f.reply);
      logging::Capture capture;
      const HttpResponse r = run(op);
      engine.unscript(op.engine_path);
      const std::string what = std::string(op.target) + " / " + f.name;
      if (f.status_error) {
        EXPECT_EQ(r.status, 502) << what;
        EXPECT_EQ(r.body, models_error_body(op.failed_code, f.status_text)) << what;
      } else if (f.body_fault && std::string_view(op.parse_code).empty()) {
        // DELETE does not read the engine's body: a 2xx is success whatever follows.
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_EQ(r.body, R"({"model":"coder:1b","ok":true})") << what;
        engine.set_models({standin_model("coder:1b")});
      } else if (f.body_fault) {
        expect_error(r, op.parse_code, op.parse_prefix, what.c_str());
      } else {
        expect_error(r, op.failed_code, op.failed_prefix, what.c_str());
      }
      if (r.status == 502) {
        EXPECT_EQ(capture.count("successfully"), 0u) << what << ": nothing logged as done";
      }
    }
  }
}

TEST_F(EngineOperations, AStoppedEngineAndAnOversizedOrInvalidReply) {
  // An engine that is not there: the routes' failure codes with the client's description.
  use_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  for (const Op& op : kOps) expect_error(run(op), op.failed_code, op.failed_prefix, op.target);

  // /api/ps answering 64 MiB and more, then invalid JSON: refused, and the process serves on.
  use_endpoint(engine.base_url());
  std::string huge = R"({"models":[)";
  huge.append((64u << 20) + 16, ' ');
  huge += "]}";
  engine.once("/api/ps", Reply::json(200, std::move(huge)));
  expect_error(run(kPs), "ps_parse_failed", "Failed to parse /api/ps response: ", "64 MiB");
  engine.once("/api/ps", Reply::json(200, R"({"models":[)"));
  expect_error(run(kPs), "ps_parse_failed", "Failed to parse /api/ps response: ", "invalid JSON");
  EXPECT_EQ(run(kPs).status, 200);
}

TEST_F(EngineOperations, TheGuardComesFirstThenTheModelNameThenTheEngine) {
  // Without confirmation the changing routes are refused whatever the name; the others need none.
  for (const char* body : {R"({"model":"coder:1b"})", R"({"model":""})"}) {
    for (const Op* op : {&kPull, &kDelete}) {
      const HttpResponse r = call(op->method, op->target, body, false);
      EXPECT_EQ(r.status, 403) << op->target;
      EXPECT_EQ(r.body, kNoConfirmation) << op->target;
    }
  }
  engine.on("/api/tokenize", Reply::json(200, R"({"tokens":[1],"model":"coder:1b"})"));
  EXPECT_EQ(call("POST", "/tokenize", kTokenize.body, false).status, 200);
  EXPECT_EQ(call("GET", "/api/ps", "", false).status, 200);

  struct Name {
    std::string model;
    std::string error;
  };
  const Name names[] = {
      {"", "model name must not be empty"},
      {" coder:1b", "model name contains invalid characters"},
      {"coder:1b ", "model name contains invalid characters"},
      {std::string(257, 'a'), "model name exceeds maximum length of 256 bytes"},
      {std::string(1000, 'a'), "model name exceeds maximum length of 256 bytes"},
      {std::string("co\0der", 6), "model name contains NUL bytes"},
      {"coder;rm -rf", "model name contains invalid characters"},
      {"coder\u200b", "model name contains invalid characters"},
  };
  const std::size_t before = engine.requests().size();
  for (const auto& n : names) {
    const std::string model = test_support::json_quote(n.model);
    for (const std::string& target : {std::string("/pull"), std::string("/delete"), std::string("/tokenize")}) {
      const std::string body = target == "/tokenize" ? "{\"model\":" + model + ",\"text\":\"x\"}" : "{\"model\":" + model + "}";
      const HttpResponse r = call(target == "/delete" ? "DELETE" : "POST", target, body);
      EXPECT_EQ(r.status, 400) << target << " " << n.model.substr(0, 40);
      EXPECT_EQ(r.body, models_error_body("invalid_model", n.error)) << target;
    }
  }
  EXPECT_EQ(engine.requests().size(), before) << "no refused name reaches the engine";

  // Invalid UTF-8 never decodes: the framework's plain-text refusal.
  const HttpResponse bad = call("POST", "/pull", "{\"model\":\"co\xc3\x28\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;
  // A short array is the decoder's invalid-length refusal.
  const HttpResponse short_array = call("POST", "/tokenize", R"(["coder:1b"])");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("struct TokenizeRequest with 2 elements"), std::string::npos) << short_array.body;

  // A name with "../" is the engine's to judge: it travels in the JSON body, never in our URL.
  engine.on("/api/pull", Reply::json(400, R"({"error":"invalid model name"})"));
  const HttpResponse dots = call("POST", "/pull", R"(["../../etc/passwd"])");
  EXPECT_EQ(dots.body, models_error_body("pull_failed", "Ollama returned HTTP 400 Bad Request"));
  EXPECT_EQ(engine.requests().back().target, "/api/pull");
  EXPECT_EQ(engine.requests().back().body, R"({"name":"../../etc/passwd","stream":false})");
}

TEST_F(EngineOperations, LogLinesCarryNoUserInfoNorRawControlCharacters) {
  // An endpoint from the environment may hold a password; the address rules do not apply to it.
  const std::string with_password = "http://user:s3cret@127.0.0.1:" + std::to_string(engine.port());
  use_endpoint(with_password);
  logging::Capture capture;
  EXPECT_EQ(call("DELETE", "/delete", kDelete.body).status, 200);
  engine.set_models({standin_model("coder:1b")});
  EXPECT_EQ(call("POST", "/pull", kPull.body).status, 200);
  std::size_t lines = 0;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("user:"), std::string::npos) << e.message;
    lines += e.message.starts_with("[pull] Downloading model: coder:1b from ") ||
             e.message.starts_with("[delete] Deleting model: coder:1b from ");
  }
  EXPECT_EQ(lines, 2u);

  // A model name is valid only with letters, digits and a few marks, so the name itself cannot carry
  // a line break; an endpoint text from the environment can, and is escaped.
  use_endpoint(engine.base_url() + "/\n[pull] forged");
  capture.clear();
  (void)call("POST", "/pull", kPull.body);
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
}

TEST_F(EngineOperations, APullThatOutlastsTheRequestTimeOutFails) {
  // The shared client reads its time-out when it is first used, which no earlier step of this test did.
  env.set("CORVANTI_OLLAMA_TIMEOUT_SECS", "1");
  Reply slow = Reply::json(200, R"({"status":"success"})");
  slow.head_delay = 3s;
  engine.once("/api/pull", slow);
  expect_error(call("POST", "/pull", kPull.body), "pull_failed", "Ollama pull failed: ", "time-out");
}

}  // namespace
