// POST /ollama-url end to end: every refusal of the URL rules answered 200 with "ok" false (the URL
// never logged, nothing changed, nothing probed); the switch to a second stand-in taking effect for
// chat, embeddings, listings and model operations; the caches emptied on a change only (a plan made
// before is then stale, and a remote host must prove itself again); the comparison rule against the
// text stored as received; 409 while a chat streams and the forced switch; unreachable and unlistable
// endpoints; the remote recommendation; the bodies and queries that never reach the handler; and a
// client that leaves while the caches are emptied.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "http/ollama_fixture.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/url.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "routes/ollama.hpp"

namespace {

using namespace ollama_e2e;
using test_support::EngineStandin;
using wire_types::JsonValue;

JsonValue parse(const std::string& body) { return wire_types::decode_document<JsonValue>(body).value(); }
std::string compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

std::string refused(std::string_view error) {
  return R"({"ok":false,"ollama_online":false,"models":[],"is_remote":false,"recommended_model":null,)"
         R"("recommended_model_reason":null,"error":)" +
         test_support::json_quote(error) + "}";
}

// The reply of an accepted endpoint, with the models as the listing writes them.
std::string accepted(bool online, const std::string& models, bool remote,
                     std::optional<std::string> recommended = std::nullopt, std::optional<std::string> reason = std::nullopt) {
  auto opt = [](const std::optional<std::string>& s) { return s ? test_support::json_quote(*s) : std::string("null"); };
  return std::string(R"({"ok":true,"ollama_online":)") + (online ? "true" : "false") + ",\"models\":" + models +
         ",\"is_remote\":" + (remote ? "true" : "false") + ",\"recommended_model\":" + opt(recommended) +
         ",\"recommended_model_reason\":" + opt(reason) + ",\"error\":null}";
}

// The chat models of an engine, as the inventory writes them.
std::string listed_models(const std::string& base) {
  const ollama::client::Endpoints endpoints;
  auto listing = test_support::run_async(ollama::capabilities::list_models_at(endpoints, base, false));
  return wire_types::to_compact(listing.value()).value();
}

class OllamaUrlRoute : public OllamaRoutesTest {
 protected:
  std::size_t probes(const EngineStandin& e) const { return e.requests_to("/api/version").size(); }
  std::size_t requests_to(const EngineStandin& e, std::string_view path) const { return e.requests_to(path).size(); }
  void debug_log() { logging::apply(logging::Filter::parse("extension_backend::routes::ollama=debug,info").value(), false); }
};

TEST_F(OllamaUrlRoute, EveryRefusalIsAnsweredWithOkFalseAndChangesNothing) {
  // Names resolve to nothing, except a private address for "lan.test".
  resolve = [](const std::string& host, std::uint16_t) {
    std::optional<std::vector<boost::asio::ip::address>> none;
    if (host == "lan.test") return std::optional(std::vector{boost::asio::ip::make_address("192.168.1.20")});
    return none;
  };
  const std::string in_force = current_url();
  (void)test_support::run_async(hardware::detect_local_hardware(*backend.services().engine.hardware_cache, backend.endpoints()));
  ASSERT_TRUE(backend.services().engine.hardware_cache->filled());
  const std::size_t probes_before = probes(engine);

  struct Case {
    std::string url;
    std::string error;
  };
  const std::string components = "URL userinfo, query, and fragment components are not allowed";
  const std::string metadata = "metadata / cloud hostnames are not allowed";
  const Case cases[] = {
      {"", "empty URL"},
      {" \t\u3000 ", "empty URL"},
      {"http://user:secret@127.0.0.1:11434", components},
      {"http://:secret@127.0.0.1:11434", components},
      {"http://127.0.0.1:11434/?key=secret", components},
      {"http://127.0.0.1:11434/#secret", components},
      {"file:///etc/passwd", "only http and https schemes are allowed"},
      {"file:", "only http and https schemes are allowed"},
      {"ftp://127.0.0.1", "only http and https schemes are allowed"},
      {"not a url", "invalid URL"},
      {"http://127.0.0.1%00:11434", "invalid URL"},
      {std::string("http://127.0.0.1\0:11434", 23), "invalid URL"},
      {"http://[fe80::1%25eth0]:11434", "invalid URL"},
      {"http://" + std::string(10000, 'a'), "could not resolve hostname"},
      {"http://169.254.169.254", metadata},
      {"http://169.254.169.254/latest/meta-data/", metadata},
      {"http://metadata.google.internal", metadata},
      {"http://169.254.1.1:11434", "link-local address is not allowed"},
      {"http://[fe80::1]:11434", "link-local address is not allowed"},
      {"http://224.0.0.1", "multicast address is not allowed"},
      {"http://255.255.255.255", "broadcast address is not allowed"},
      {"http://0.0.0.0:11434", "unspecified address is not allowed"},
      {"http://10.1.2.3:11434", "private/internal address is not allowed without explicit allow_private"},
      {"http://lan.test:11434", "private/internal address is not allowed without explicit allow_private"},
      {"http://nowhere.test", "could not resolve hostname"},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    const HttpResponse r = set_url(c.url);
    EXPECT_EQ(r.status, 200) << c.url.substr(0, 60);
    EXPECT_EQ(r.body, refused(c.error)) << c.url.substr(0, 60);
    EXPECT_EQ(current_url(), in_force);
    EXPECT_EQ(capture.count("Rejected Ollama URL: <redacted> - " + c.error, logging::Level::Warn), 1u) << c.url;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
      if (c.url.size() > 8) {
        EXPECT_EQ(e.message.find(c.url), std::string::npos) << e.message;
      }
    }
  }
  // Nothing probed, nothing emptied.
  EXPECT_EQ(probes(engine), probes_before);
  EXPECT_TRUE(backend.services().engine.hardware_cache->filled());

  // With allow_private the private endpoint is set, although nothing answers there.
  const HttpResponse r = set_url("http://lan.test:11434", "", R"(,"allow_private":true)");
  EXPECT_EQ(r.body, accepted(false, "[]", true));
  EXPECT_EQ(current_url(), "http://lan.test:11434");
  EXPECT_FALSE(backend.services().engine.hardware_cache->filled());
}

TEST_F(OllamaUrlRoute, ReSendingARefusedEnvironmentEndpointReportsItAndKeepsIt) {
  use_endpoint("http://10.9.9.9:1");
  EXPECT_EQ(set_url("http://10.9.9.9:1/").body,
            refused("private/internal address is not allowed without explicit allow_private"));
  EXPECT_EQ(current_url(), "http://10.9.9.9:1");
}

TEST_F(OllamaUrlRoute, TheSwitchTakesEffectForEveryEngineCall) {
  EngineStandin b;
  b.set_strict_paths(true);
  b.set_models({standin_model("coder:1b"), standin_model("nomic-embed-text:latest", 274'000'000, {"embedding"})});
  backend.endpoints().set_embed_ollama_url("", ollama::client::EndpointSource::configured());

  HttpResponse r = set_url(b.base_url());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, accepted(true, listed_models(b.base_url()), false));
  EXPECT_EQ(parse(r.body).find("models")->as_array().size(), 1u) << "only the chat model";
  EXPECT_EQ(current_url(), b.base_url());

  const std::size_t on_a = engine.requests().size();
  EXPECT_EQ(call("POST", "/chat", R"({"model":"coder:1b","messages":[{"role":"user","content":"hi"}],"stream":false})").status,
            200);
  EXPECT_EQ(call("POST", "/embed", R"({"text":"hello"})").status, 200);
  const std::size_t ps_before = requests_to(b, "/api/ps");
  EXPECT_EQ(get("/api/ps").status, 200);
  EXPECT_EQ(requests_to(b, "/api/ps"), ps_before + 1);
  EXPECT_EQ(get("/recommend-model").status, 200);
  EXPECT_EQ(get("/disk-space").status, 200);
  // The engine stand-in, like the engine, has no /api/tokenize unless a test scripts one.
  b.on("/api/tokenize", Reply::json(200, R"({"tokens":[1,2],"model":"coder:1b"})"));
  EXPECT_EQ(call("POST", "/tokenize", R"({"model":"coder:1b","text":"a b"})").status, 200);
  EXPECT_EQ(engine.requests().size(), on_a) << "nothing reaches the old endpoint";
  EXPECT_EQ(requests_to(b, "/api/chat"), 1u);
  EXPECT_EQ(requests_to(b, "/api/embed"), 1u);
  EXPECT_EQ(requests_to(b, "/api/tokenize"), 1u);
  EXPECT_GE(requests_to(b, "/api/tags"), 3u) << "the switch, the new detection and the disk route list models";
}

TEST_F(OllamaUrlRoute, TheCachesAreEmptiedOnAChangeOnly) {
  debug_log();
  const std::string a = engine.base_url();
  const std::string remote = remote_url(engine);

  // A remote endpoint set through the route: its models and their recommendation.
  logging::Capture capture;
  HttpResponse r = set_url(remote);
  ASSERT_EQ(r.status, 200);
  const JsonValue reply = parse(r.body);
  EXPECT_EQ(compact(*reply.find("is_remote")), "true");
  EXPECT_EQ(compact(*reply.find("recommended_model")), "\"qwen2.5-coder:7b\"");
  EXPECT_EQ(capture.count("[ollama-url] process-global Ollama endpoint changed (remote=true, force=false)"), 1u);
  EXPECT_EQ(capture.count("Remote recommendation: qwen2.5-coder:7b - Selected qwen2.5-coder:7b from 1"), 1u);

  // What is learnt about it: a proven capability statement, a plan, the local profile.
  test_support::Statement s;
  s.endpoint = remote;
  s.expires_at_ms = kNow + 60000;
  const std::string text = s.text();
  r = call("POST", "/runtime/remote-handshake",
           test_support::handshake_body(text, test_support::hmac_sha256_hex(kSecret, text)));
  ASSERT_EQ(r.status, 200) << r.body;
  r = call("POST", "/runtime/plan", R"({"model":"qwen2.5-coder:7b"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string plan_id = parse(r.body).find("plan")->find("plan_id")->as_string();
  (void)test_support::run_async(hardware::detect_local_hardware(*backend.services().engine.hardware_cache, backend.endpoints()));
  auto learnt = [&] {
    return backend.services().engine.hardware_cache->filled() && snapshots().cached() != nullptr &&
           handshakes().current(remote).has_value();
  };
  ASSERT_TRUE(learnt());

  // The same endpoint with a trailing "/": no change, nothing emptied, the text stored as received.
  capture.clear();
  r = set_url(remote + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(compact(*parse(r.body).find("ok")), "true");
  EXPECT_EQ(current_url(), remote + "/");
  EXPECT_EQ(capture.count("Ollama URL unchanged (remote: true)", logging::Level::Debug), 1u);
  EXPECT_EQ(capture.count("[hardware] cache cleared"), 0u);
  EXPECT_TRUE(learnt());

  // Another endpoint: all three are emptied, and the plan made before is stale.
  capture.clear();
  r = set_url(a);
  EXPECT_EQ(compact(*parse(r.body).find("is_remote")), "false");
  EXPECT_EQ(capture.count("[ollama-url] process-global Ollama endpoint changed (remote=false, force=false)"), 1u);
  EXPECT_EQ(capture.count("[hardware] cache cleared"), 1u);
  EXPECT_FALSE(backend.services().engine.hardware_cache->filled());
  EXPECT_EQ(snapshots().cached(), nullptr);
  r = call("POST", "/runtime/admit", R"({"model":"qwen2.5-coder:7b","plan_id":")" + plan_id + "\"}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(compact(*parse(r.body).find("code")), "\"STALE_RESOURCE_PLAN\"");

  // Back to the remote endpoint: its statement was forgotten, so it must prove itself again.
  r = set_url(remote);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(handshakes().current(remote).has_value());

  // A text that differs only in letter case is a change.
  capture.clear();
  std::string upper = remote;
  upper.replace(0, 4, "HTTP");
  EXPECT_EQ(set_url(upper).status, 200);
  EXPECT_EQ(capture.count("[ollama-url] process-global Ollama endpoint changed (remote=true, force=false)"), 1u);
}

TEST_F(OllamaUrlRoute, EngineUrlsAreBuiltFromTheStoredTextWithoutTrailingBlanksAndSlashes) {
  EngineStandin b;
  b.set_strict_paths(true);
  b.set_models({standin_model("coder:1b")});
  debug_log();
  const std::string stored = b.base_url() + "/ \t";
  HttpResponse r = set_url(stored);
  EXPECT_EQ(r.body, accepted(true, listed_models(b.base_url()), false));
  EXPECT_EQ(current_url(), stored);
  EXPECT_EQ(get("/api/ps").status, 200);
  b.on("/api/tokenize", Reply::json(200, R"({"tokens":[1],"model":"coder:1b"})"));
  EXPECT_EQ(call("POST", "/tokenize", R"({"model":"coder:1b","text":"x"})").status, 200);
  EXPECT_EQ(call("DELETE", "/delete", R"({"model":"coder:1b"})").status, 200);
  for (const auto& req : b.requests()) EXPECT_EQ(req.target.find("//"), std::string::npos) << req.target;

  // Only the requested text is trimmed before the comparison, never the endpoint in force: the same
  // endpoint without the trailing blanks is a change, and with them again it is not.
  logging::Capture capture;
  EXPECT_EQ(set_url(b.base_url()).status, 200);
  EXPECT_EQ(capture.count("[ollama-url] process-global Ollama endpoint changed (remote=false, force=false)"), 1u);
  EXPECT_EQ(set_url(b.base_url() + "// \t").status, 200);
  EXPECT_EQ(capture.count("Ollama URL unchanged (remote: false)", logging::Level::Debug), 1u);
}

TEST_F(OllamaUrlRoute, AChangeWhileWorkIsInFlightIsRefusedUnlessForced) {
  EngineStandin b;
  const std::string a = engine.base_url();
  constexpr std::string_view kBusy =
      R"({"code":"OLLAMA_URL_BUSY","error":"cannot change Ollama URL while generative work is in flight; retry when idle or pass ?force=true"})";

  // A chat that streams until the test lets it end.
  std::atomic<bool> release{false};
  Reply held = Reply::ndjson({test_support::chat_line("Hel"), test_support::chat_line("lo", {}, true)});
  held.answer_when = [&] { return release.load(); };
  held.hold_deadline = 20s;
  engine.on("/api/chat", held);
  test_support::Http1Connection chat(backend.port());
  chat.send_request("POST", "/chat", headers(),
                    R"({"model":"qwen2.5-coder:7b","messages":[{"role":"user","content":"hi"}],"stream":true})");
  ASSERT_TRUE(test_support::eventually([&] { return engine.in_flight("/api/chat") == 1; }));

  logging::Capture capture;
  HttpResponse r = set_url(b.base_url());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, kBusy);
  EXPECT_EQ(capture.count("[ollama-url] refused endpoint change while generative work is in flight (pass "
                          "?force=true to override)",
                          logging::Level::Warn),
            1u);
  EXPECT_EQ(set_url("", "?force=false").body, kBusy) << "a blank URL counts as a change";
  EXPECT_EQ(set_url("ftp://x").body, kBusy) << "the in-flight test comes before the URL check";
  EXPECT_EQ(current_url(), a);
  // An unchanged endpoint is not refused.
  EXPECT_EQ(set_url(a + "/").status, 200);

  r = set_url(b.base_url(), "?force=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(current_url(), b.base_url());
  EXPECT_EQ(capture.count("[ollama-url] forcing endpoint change while generative work is in flight"), 1u);
  EXPECT_EQ(capture.count("[ollama-url] process-global Ollama endpoint changed (remote=false, force=true)"), 1u);

  // The chat in flight is not stopped: it ends normally on the old endpoint.
  release = true;
  auto rest = chat.read_response();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200);
  EXPECT_NE(rest->body.find("lo"), std::string::npos);

  // An embedding holding the engine permit counts as work in flight too.
  {
    auto permit = backend.scheduling().engine_semaphore()->try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(set_url(a).status, 409);
  }
  EXPECT_TRUE(test_support::eventually([this] { return !backend.scheduling().generation_in_flight(); }));
  // Idle again: the blank URL is refused by the URL rules instead.
  EXPECT_EQ(set_url("  ").body, refused("empty URL"));
}

TEST_F(OllamaUrlRoute, UnreachableAndUnlistableEndpointsAreSetAllTheSame) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  EXPECT_EQ(set_url(closed).body, accepted(false, "[]", false));
  EXPECT_EQ(current_url(), closed);

  EngineStandin b;
  b.on("/api/tags", Reply::json(500, R"({"error":"boom"})"));
  logging::Capture capture;
  EXPECT_EQ(set_url(b.base_url()).body, accepted(true, "[]", false));
  EXPECT_EQ(capture.count("Failed to list models with details: Ollama returned HTTP 500 Internal Server Error",
                          logging::Level::Warn),
            1u);

  // A remote endpoint without models carries no recommendation; a local one never does.
  b.unscript("/api/tags");
  b.set_models({});
  EXPECT_EQ(set_url(remote_url(b)).body, accepted(true, "[]", true));
  b.set_models({standin_model("coder:1b")});
  EXPECT_EQ(set_url(b.base_url()).body, accepted(true, listed_models(b.base_url()), false));
}

TEST_F(OllamaUrlRoute, RequestsThatDoNotDecodeNeverReachTheHandler) {
  const std::string other = "http://127.0.0.1:1";
  struct Case {
    std::string query;
    std::string body;
    int status;
    std::string starts;
  } cases[] = {
      {"?force=yes", "{\"url\":\"" + other + "\"}", 400, "Failed to deserialize query string: "},
      {"?force=true&force=false", "{\"url\":\"" + other + "\"}", 400, "Failed to deserialize query string: "},
      {"", R"({"url":"x","allow_private":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"", R"({"allow_private":true})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `url`"},
      {"", R"({"url":"a","url":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `url`"},
      {"", R"({"url":1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"", "{\"url\":\"\xff\"}", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    const HttpResponse r = call("POST", "/ollama-url" + c.query, c.body, false);
    EXPECT_EQ(r.status, c.status) << c.query << c.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
  // A body that decodes meets the mutate guard first; the array form decodes too.
  EXPECT_EQ(call("POST", "/ollama-url", "[\"" + other + "\"]", false).body, kNoConfirmation);
  EXPECT_EQ(call("POST", "/ollama-url", "[\"" + engine.base_url() + "/\",false]").status, 200);
  EXPECT_EQ(current_url(), engine.base_url() + "/");
}

// The client leaves while the switch waits for a hardware detection in progress to end. The endpoint
// is replaced by then, so what was learnt about the old one must go all the same (else a plan or a
// capability statement of the old endpoint would pass for the new one); the request ends after that,
// before the probe.
TEST(OllamaUrlSwitch, AClientLeavingWhileTheCachesAreEmptiedLeavesNoneOfThemBehind) {
  namespace asio = boost::asio;
  struct Case {
    const char* when;
    bool leave;
    std::vector<std::string> steps;
  } cases[] = {
      {"client stays", false, {"set", "hardware", "snapshot", "handshake", "probe"}},
      {"client leaves", true, {"set", "hardware", "snapshot", "handshake"}},
  };
  for (const auto& c : cases) {
    static asio::io_context& ctx = *new asio::io_context(1);
    ctx.restart();
    asio::cancellation_signal client_left;
    std::string in_force = "http://127.0.0.1:1";
    std::vector<std::string> steps;
    routes::ollama::EndpointSwitch s;
    s.get_ollama_url = [&]() -> asio::awaitable<std::string> { co_return in_force; };
    s.set_ollama_url = [&](std::string url, bool) {
      in_force = std::move(url);
      steps.push_back("set");
    };
    s.generation_in_flight = [] { return false; };
    s.clear_hardware_cache = [&]() -> asio::awaitable<void> {
      // A detection in progress is awaited, and the client leaves meanwhile.
      if (c.leave) client_left.emit(asio::cancellation_type::terminal);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      steps.push_back("hardware");
    };
    s.clear_capability_snapshot = [&] { steps.push_back("snapshot"); };
    s.clear_accepted_handshake = [&] { steps.push_back("handshake"); };
    s.probe_connection = [&]() -> asio::awaitable<bool> {
      steps.push_back("probe");
      co_return false;
    };

    http::Request request;
    request.headers.add("x-corvanti-confirm", "1");
    bool ended = false;
    std::exception_ptr failure;
    asio::co_spawn(ctx,
                   routes::ollama::set_ollama_url(s, request, wire_types::ForceQuery{},
                                                  wire_types::SetOllamaUrlRequest{"http://127.0.0.1:2", false}),
                   asio::bind_cancellation_slot(client_left.slot(), [&](std::exception_ptr e, http::Response) {
                     ended = true;
                     failure = e;
                   }));
    ctx.run();
    EXPECT_TRUE(ended) << c.when;
    EXPECT_EQ(test_support::is_aborted(failure), c.leave) << c.when;
    EXPECT_EQ(steps, c.steps) << c.when;
    EXPECT_EQ(in_force, "http://127.0.0.1:2") << c.when;
  }
}

}  // namespace
