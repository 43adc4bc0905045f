// POST /runtime/remote-handshake end to end: a local endpoint refused before the statement is read,
// a correctly signed statement accepted once (and the next plan showing the proven host), each
// refusal with its text in the order of the checks, two concurrent statements with one nonce giving
// exactly one success, an endpoint change forgetting the statement, and hostile bodies.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/rejections.hpp"
#include "support/runtime_fixture.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpResponse;
using test_support::Statement;
using wire_types::JsonValue;

// Unwraps the decode result with value(), so this helper only suits reply bodies that the test
// expects to be valid JSON.
JsonValue handshake_parse(const std::string& body) { return wire_types::decode_document<JsonValue>(body).value(); }
// Compact re-encoding gives one canonical text for a value, so a nested field can be compared as a
// string against an exact literal such as "\"REMOTE_OPAQUE\"".
std::string handshake_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// Builds the exact refusal body for a handshake, with the reason text spliced in as it is, so
// callers pass only reason texts that need no JSON escaping.
std::string rejected(std::string_view text) {
  return R"({"code":"remote_handshake_rejected","error":")" + std::string(text) + R"("})";
}

// Each test here starts with the configured endpoint set to the engine's remote-looking URL,
// because the route refuses any handshake against a local endpoint before any other check.
class HandshakeRoute : public test_support::RuntimeRoutes {
 protected:
  HandshakeRoute() { use_endpoint(engine.remote_base_url()); }
};

TEST_F(HandshakeRoute, ALocalEndpointIsRefusedBeforeTheStatementIsRead) {
  // Pointing the configured endpoint at the local base URL makes the endpoint local; the
  // statement's own endpoint is set to match, so only the configured endpoint can explain the
  // refusal.
  use_endpoint(engine.base_url());
  Statement s = statement();
  s.endpoint = engine.base_url();
  // "not json" gets the same 400 text as a well-formed statement, which shows the locality check
  // runs before the body is parsed.
  for (const std::string& text : {s.text(), std::string("not json")}) {
    const HttpResponse r = handshake(text);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"code":"remote_handshake_not_remote","error":"remote capability handshakes require a remote Ollama endpoint"})");
  }
  // Neither request reached the replay check, so no nonce was stored.
  EXPECT_EQ(handshakes().nonce_count(), 0u);
}

TEST_F(HandshakeRoute, ASignedStatementIsAcceptedOnceAndProvesTheEndpoint) {
  // A plan before: opaque, and its snapshot cached.
  EXPECT_EQ(handshake_compact(*handshake_parse(plan().body).find("snapshot")->find("endpoint_kind")), "\"REMOTE_OPAQUE\"");
  ASSERT_TRUE(snapshots().cached());

  const std::string text = statement().text();
  const HttpResponse r = handshake(text);
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply echoes the statement's host, model count and expiry (60000 ms after kNow), plus the
  // fingerprint of the configured remote URL that the proof is bound to.
  EXPECT_EQ(r.body, R"({"endpoint_fingerprint":")" + remote_handshake::endpoint_fingerprint(engine.remote_base_url()) +
                        R"(","expires_at_ms":1700000060000,"host_id":"gpu-host-1","model_count":1,"ok":true})");
  // Without this, the next plan could reuse the cached opaque snapshot instead of one built from
  // the statement.
  EXPECT_FALSE(snapshots().cached()) << "an acceptance empties the snapshot cache";

  // The next plan rests on the proven host.
  const JsonValue reply = handshake_parse(plan(R"({"model":"qwen2.5-coder:7b","execution_preference":"GPU_ONLY"})").body);
  const JsonValue& snapshot = *reply.find("snapshot");
  EXPECT_EQ(handshake_compact(*snapshot.find("endpoint_kind")), "\"REMOTE_HANDSHAKE\"");
  EXPECT_EQ(handshake_compact(*snapshot.find("hardware")),
            R"({"cpu_arch":"x86_64","cpu_clock_mhz":null,"cpu_cores":16,"disk_free_mb":null,"disk_total_mb":null,)"
            R"("gpu_backend":"remote","gpu_driver_version":null,"gpu_name":"NVIDIA RTX 4090","gpu_vram_mb":24576,)"
            R"("inference_remote":true,"probe_source":"remote_handshake","recommended_model":"",)"
            R"("recommended_model_reason":"remote capability handshake","total_ram_mb":65536})");
  // The stored statement is echoed in full, endpoint included, so a plan shows which endpoint it
  // was proven for.
  EXPECT_EQ(handshake_compact(*snapshot.find("remote_handshake")),
            R"({"can_apply_cpu":true,"can_apply_gpu":true,"cpu_arch":"x86_64","cpu_cores":16,"endpoint":")" +
                engine.remote_base_url() +
                R"(","expires_at_ms":1700000060000,"gpu_name":"NVIDIA RTX 4090","gpu_vram_mb":24576,"host_id":"gpu-host-1",)"
                R"("max_concurrent":4,"max_context_tokens":16384,"models":[{"context_window":32768,"digest":"sha256:abc",)"
                R"("name":"qwen2.5-coder:7b","size_bytes":4683000000}],"runtime":"ollama 0.6",)"
                R"("schema_version":"remote-capability-v1","total_ram_mb":65536})");
  const JsonValue& p = *reply.find("plan");
  // The plan takes its limits from the statement: maximum_context_tokens 16384 and queue_slots 4
  // match max_context_tokens and max_concurrent above.
  EXPECT_EQ(handshake_compact(*p.find("target")), "\"GPU\"");
  EXPECT_EQ(handshake_compact(*p.find("maximum_context_tokens")), "16384");
  EXPECT_EQ(handshake_compact(*p.find("queue_slots")), "4");
  EXPECT_EQ(handshake_compact(*p.find("reason")), "\"authenticated remote capability handshake\"");
  EXPECT_EQ(handshake_compact(*reply.find("admission")->find("admitted")), "true");

  // The same statement again.
  const HttpResponse replay = handshake(text);
  EXPECT_EQ(replay.status, 400);
  // The statement and its signature are still valid; the only reason for refusal is that the first
  // acceptance consumed its nonce.
  EXPECT_EQ(replay.body, rejected("handshake nonce was already used"));
}

TEST_F(HandshakeRoute, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    std::string what;
    // Each case changes one field of an otherwise valid, signed statement, so the expected text
    // shows which check rejected it.
    std::function<void(Statement&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"malformed", [](Statement& s) { s.capabilities = R"("can_apply_cpu":true,"can_apply_gpu":false,"models":null)"; },
       "invalid handshake payload"},
      {"fraction", [](Statement& s) { s.capabilities = R"("can_apply_cpu":true,"can_apply_gpu":false,"cpu_cores":1.5)"; },
       "invalid handshake payload"},
      {"wrong schema", [](Statement& s) { s.schema_version = "remote-capability-v0"; }, "unsupported remote handshake schema"},
      {"local endpoint", [](Statement& s) { s.endpoint = "http://127.0.0.1:11434"; }, "handshake endpoint must be remote"},
      {"wrong endpoint", [](Statement& s) { s.endpoint = "http://gpu-host.example:11434"; },
       "handshake endpoint does not match configured Ollama endpoint"},
      {"short nonce", [](Statement& s) { s.nonce = "0123456789abcde"; }, "handshake nonce is too short"},
      {"expired", [](Statement& s) { s.expires_at_ms = kNow - 1; }, "handshake is expired or exceeds the maximum TTL"},
      {"too distant", [](Statement& s) { s.expires_at_ms = kNow + 300001; }, "handshake is expired or exceeds the maximum TTL"},
  };
  for (const auto& c : cases) {
    Statement s = statement();
    c.change(s);
    const HttpResponse r = handshake(s.text());
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, rejected(c.text)) << c.what;
  }

  // Signatures.
  const std::string text = statement().text();
  // The correct HMAC-SHA-256 of the text under the fixture secret, as 64 hex digits.
  const std::string mac = test_support::hmac_sha256_hex(kSecret, text);
  // A wrong key, one or two missing leading digits, non-hex last digits and an empty string must
  // all produce the same text, so a length or character error cannot be told apart from a wrong
  // key.
  for (const std::string& signature : {test_support::hmac_sha256_hex("other", text), mac.substr(1), mac.substr(2),
                                       mac.substr(0, 62) + "xy", std::string()}) {
    // A raw post is used so that the chosen signature is sent instead of the correct one.
    const HttpResponse r = post("/runtime/remote-handshake", test_support::handshake_body(text, signature));
    EXPECT_EQ(r.body, rejected("handshake signature is invalid")) << signature;
  }

  // Without the secret: an expired statement still gets the expiry text; a valid one the secret's.
  env.set(std::string(remote_handshake::kSecretVariable), "   ");
  Statement expired = statement();
  expired.expires_at_ms = kNow;
  // An expiry equal to now already counts as expired, and the expiry check runs before the secret
  // is looked up.
  EXPECT_EQ(handshake(expired.text()).body, rejected("handshake is expired or exceeds the maximum TTL"));
  // This is the untouched valid statement, so the missing secret is the only failure left.
  EXPECT_EQ(handshake(text).body, rejected("remote handshake secret is not configured"));

  // Every request here was refused, so no nonce was stored and the next plan stays opaque.
  EXPECT_EQ(handshakes().nonce_count(), 0u);
  EXPECT_EQ(handshake_compact(*handshake_parse(plan().body).find("snapshot")->find("endpoint_kind")), "\"REMOTE_OPAQUE\"")
      << "nothing was accepted";
}

TEST_F(HandshakeRoute, OfTwoConcurrentHandshakesWithOneNonceExactlyOneSucceeds) {
  // The race is repeated over five rounds to raise the chance that an interleaving where both
  // requests pass the nonce check would show up.
  for (int round = 0; round < 5; ++round) {
    // A nonce of its own for each round: the backend keeps the nonces it has seen.
    Statement raced = statement();
    // The fixed suffix keeps each round's nonce above the minimum length.
    raced.nonce = "race-nonce-" + std::to_string(round) + "-0123456789";
    const std::string text = raced.text();
    const std::string body = test_support::handshake_body(text, test_support::hmac_sha256_hex(kSecret, text));
    // Both requests go out as streams on one HTTP/2 connection, so the server handles them
    // concurrently rather than one after the other.
    test_support::Http2Connection h2(backend.port());
    std::vector<std::int32_t> streams;
    for (int i = 0; i < 2; ++i) {
      streams.push_back(h2.submit("POST", "/runtime/remote-handshake",
                                  {backend.token_header(), {"content-type", "application/json"}}, body));
    }
    // Counting the replay refusal as well as the successes checks that the losing request failed
    // on its nonce and not for some other reason.
    int ok = 0;
    int replayed = 0;
    for (auto s : streams) {
      auto r = h2.wait_response(s, 20s);
      ASSERT_TRUE(r);
      if (r->status == 200) ++ok;
      if (r->body == rejected("handshake nonce was already used")) ++replayed;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(replayed, 1);
  }
}

TEST_F(HandshakeRoute, AnotherStatementReplacesTheFirstAndAnEndpointChangeForgetsIt) {
  Statement first = statement();
  first.host_id = "first";
  ASSERT_EQ(handshake(first.text()).status, 200);
  // Posts a fresh plan and returns the stored statement's host_id as compact JSON, or "none" when
  // the snapshot carries no remote_handshake block.
  auto host = [&] {
    const JsonValue snapshot = *handshake_parse(plan().body).find("snapshot");
    const JsonValue* h = snapshot.find("remote_handshake");
    return h ? handshake_compact(*h->find("host_id")) : std::string("none");
  };
  EXPECT_EQ(host(), "\"first\"");
  Statement second = statement();
  second.host_id = "second";
  // A new nonce is needed, because reusing the first one would be refused as a replay.
  second.nonce = "another-nonce-0123456789";
  ASSERT_EQ(handshake(second.text()).status, 200);
  // The second acceptance replaces the first statement rather than sitting beside it.
  EXPECT_EQ(host(), "\"second\"");

  // Another remote endpoint text for the same engine: the statement is not for it, and is dropped.
  use_endpoint("http://[::ffff:127.0.0.1]:" + std::to_string(engine.port()));
  EXPECT_EQ(host(), "none");
  use_endpoint(engine.remote_base_url());
  // Returning to the original URL does not restore the statement, so the endpoint change discarded
  // it rather than hiding it.
  EXPECT_EQ(host(), "none") << "the statement was forgotten";
}

TEST_F(HandshakeRoute, HostileBodies) {
  // Nesting far past the reader's depth inside the statement, and a statement that is not JSON text.
  const std::string deep = R"({"schema_version":"remote-capability-v1","x":)" + std::string(15 << 20, '[');
  EXPECT_EQ(handshake(deep).body, rejected("invalid handshake payload"));
  // One trailing byte after a complete document makes the statement invalid.
  EXPECT_EQ(handshake(statement().text() + "x").body, rejected("invalid handshake payload"));
  // A nonce that is not UTF-8 (a lone surrogate escape), in an otherwise valid, correctly signed statement.
  std::string lone = statement().text();
  const std::string nonce = R"("nonce":"nonce-0123456789abcdef")";
  lone.replace(lone.find(nonce), nonce.size(), R"("nonce":"\udc00nonce-0123456789abcdef")");
  EXPECT_EQ(handshake(lone).body, rejected("invalid handshake payload"));

  // These bodies fail the outer envelope decode before any handshake check, and get 422 with the
  // decoder's own message and position.
  test_support::expect_rejections(
      backend.port(), backend.token_header(),
      {{"/runtime/remote-handshake", "application/json", R"({"payload":"{}"})", 422,
        std::string(test_support::kJsonData) + "missing field `signature` at line 1 column 16"},
       {"/runtime/remote-handshake", "application/json", R"({"payload":"{}","signature":"a","payload":"{}"})", 422,
        std::string(test_support::kJsonData) + "duplicate field `payload` at line 1 column 41"},
       {"/runtime/remote-handshake", "application/json", R"({"payload":{},"signature":"a"})", 422,
        std::string(test_support::kJsonData) + "payload: invalid type: map, expected a string at line 1 column 11"}});
  // None of these bodies stored a nonce.
  EXPECT_EQ(handshakes().nonce_count(), 0u);
}

}  // namespace
