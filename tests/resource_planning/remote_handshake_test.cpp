// The remote capability handshake: the endpoint fingerprint, the clock reading, the secret, the signature
// check, the strict statement reader, the nine checks in their order, the nonce record (replays,
// pruning, a race between two statements with one nonce), the accepted statement bound to its endpoint
// and the proven host's profile.

#include "resource_planning/remote_handshake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "support/digest.hpp"
#include "support/handshake_statement.hpp"
#include "support/scoped_env.hpp"

namespace {

using remote_handshake::RemoteHandshakePayload;
using test_support::Statement;

// Checks the remote capability handshake, first its parts and then the whole check. Fingerprints,
// the millisecond clock, the environment secret, HMAC-SHA-256 signature checking and the strict
// payload reader are tested on their own. The Handshake fixture then drives
// HandshakeRecord::verify_and_store with signed statement text. A record keeps the nonces of
// accepted statements until they expire, plus the last accepted statement, which current() returns
// for a matching endpoint. The fixture sets the secret, builds a default statement for kEndpoint
// expiring 60000 ms ahead, and gives the record a clock read from an atomic, so tests can move
// time and threads can share the record.
constexpr std::uint64_t kHandshakeNow = 1'700'000'000'000;
constexpr std::string_view kEndpoint = "http://gpu-host.example:11434";
constexpr std::string_view kSecret = "shared-secret";

// Signs the exact statement text with the given secret. The hex MAC covers the bytes as written,
// so changing the text after signing breaks the signature.
wire_types::RemoteHandshakeRequest signed_request(const std::string& text, std::string_view secret = kSecret) {
  return {text, test_support::hmac_sha256_hex(secret, text)};
}

class Handshake : public ::testing::Test {
 protected:
  // The secret is set before any check runs, and the default statement expires 60000 ms after
  // kHandshakeNow, inside the allowed window.
  Handshake() {
    env.set(std::string(remote_handshake::kSecretVariable), std::string(kSecret));
    statement.endpoint = std::string(kEndpoint);
    statement.expires_at_ms = kHandshakeNow + 60000;
  }

  corvanti::Result<remote_handshake::HandshakeAcceptance, std::string> verify(const Statement& s,
                                                                              std::string_view configured = kEndpoint) {
    return record.verify_and_store(signed_request(s.text()), configured);
  }
  // Turns a result into its error text, or the marker "(accepted)" on success, so one string
  // comparison covers both outcomes.
  std::string refusal(const Statement& s, std::string_view configured = kEndpoint) {
    auto r = verify(s, configured);
    return r ? std::string("(accepted)") : r.error();
  }

  test_support::ScopedEnv env;
  // The record's clock: kHandshakeNow unless a test moves it.
  std::atomic<std::uint64_t> now{kHandshakeNow};
  const remote_handshake::Clock clock = [this] { return now.load(); };
  // Declared after now and clock because members are built in declaration order, and the record is
  // built with the clock, which reads now.
  remote_handshake::HandshakeRecord record{clock};
  Statement statement;
};

// The fingerprint is 16 hex characters of the SHA-256 of the endpoint after trimming white space,
// Unicode spaces included, and dropping trailing slashes. The scheme's case is kept, so upper-case
// HTTP gives another fingerprint.
TEST(HandshakeBasics, EndpointFingerprint) {
  EXPECT_EQ(remote_handshake::endpoint_fingerprint("http://127.0.0.1:11434"), "b26993598dffd1f1");
  EXPECT_EQ(remote_handshake::endpoint_fingerprint(" http://127.0.0.1:11434//\t"), "b26993598dffd1f1");
  EXPECT_EQ(remote_handshake::endpoint_fingerprint("\u3000http://127.0.0.1:11434/"), "b26993598dffd1f1");
  EXPECT_NE(remote_handshake::endpoint_fingerprint("HTTP://127.0.0.1:11434"), "b26993598dffd1f1");
  // Empty input hashes the empty string. Bytes that are not valid UTF-8 are hashed as they are
  // once the trailing slash is dropped.
  EXPECT_EQ(remote_handshake::endpoint_fingerprint(""), test_support::sha256_hex("").substr(0, 16));
  EXPECT_EQ(remote_handshake::endpoint_fingerprint("\xff/"), test_support::sha256_hex("\xff").substr(0, 16));
}

TEST(HandshakeBasics, ClockReadsMillisecondsAndZeroBeforeTheEpoch) {
  // Microseconds are truncated, not rounded: 1234 ms plus 999 us reads 1234, and any time before
  // the epoch reads 0.
  EXPECT_EQ(remote_handshake::to_epoch_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234) +
                                                                                std::chrono::microseconds(999))),
            1234u);
  EXPECT_EQ(remote_handshake::to_epoch_ms(std::chrono::system_clock::time_point(-std::chrono::milliseconds(5000))), 0u);
  EXPECT_GT(remote_handshake::now_ms(), kHandshakeNow);
  // A record made without a clock reads the wall clock.
  EXPECT_GT(remote_handshake::HandshakeRecord().now_ms(), kHandshakeNow);
}

// The secret is kept byte for byte. Unset and blank values give kSecretMissing, invalid bytes give
// some error, and spaces around a real value stay part of it.
TEST(HandshakeBasics, SecretFromTheEnvironment) {
  test_support::ScopedEnv env;
  const std::string var(remote_handshake::kSecretVariable);
  env.unset(var);
  EXPECT_EQ(remote_handshake::handshake_secret().error(), remote_handshake::kSecretMissing);
  for (const char* blank : {"", " \t\n", "\xc2\xa0"}) {
    env.set(var, blank);
    EXPECT_EQ(remote_handshake::handshake_secret().error(), remote_handshake::kSecretMissing) << blank;
  }
  // Only failure is checked here, not which error text comes back.
  env.set(var, "\xff\xfe");
  EXPECT_FALSE(remote_handshake::handshake_secret());
  env.set(var, "  spaced secret ");
  EXPECT_EQ(remote_handshake::handshake_secret().value(), "  spaced secret ");
}

// Signature hex ignores case and surrounding white space. Any other length, a non-hex digit, an
// inner space or one changed digit fails.
TEST(HandshakeBasics, Signature) {
  // RFC 4231, test case 2.
  EXPECT_TRUE(remote_handshake::verify_signature("Jefe", "what do ya want for nothing?",
                                                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  const std::string payload = R"({"a":1})";
  const std::string mac = test_support::hmac_sha256_hex("k", payload);
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = mac;
  // Index 10 becomes 1 if it was 0 and 0 otherwise, so it always differs from the original digit.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    std::string signature;
    bool valid;
  } cases[] = {
      {mac, true},
      {upper, true},
      {" " + mac + "\r\n", true},
      {mac.substr(0, 63), false},
      {mac + "00", false},
      {mac + "0", false},
      {mac.substr(0, 62) + "zz", false},
      {flipped, false},
      {"", false},
      {mac.substr(0, 31) + " " + mac.substr(32), false},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_handshake::verify_signature("k", payload, c.signature), c.valid) << c.signature;
  EXPECT_FALSE(remote_handshake::verify_signature("k", payload + " ", mac)) << "a byte more is another message";
  // The key is compared byte for byte, so its case matters.
  EXPECT_FALSE(remote_handshake::verify_signature("K", payload, mac));
  // A key longer than the 64-byte block is hashed first, as HMAC defines.
  const std::string long_key(200, 'x');
  EXPECT_TRUE(remote_handshake::verify_signature(long_key, payload, test_support::hmac_sha256_hex(long_key, payload)));

  // An empty key is padded with zero bytes like any short key: the MAC is
  // SHA-256((64 x 0x5c) || SHA-256((64 x 0x36) || message)), the same as under the key "\0".
  auto raw = [](const std::string& hex) {
    std::string out;
    // Converts hex pairs to raw bytes, because the outer hash takes the inner digest as bytes, not
    // as hex text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  const std::string inner = raw(test_support::sha256_hex(std::string(64, '\x36') + payload));
  const std::string empty_key_mac = test_support::sha256_hex(std::string(64, '\x5c') + inner);
  EXPECT_TRUE(remote_handshake::verify_signature("", payload, empty_key_mac));
  // One zero byte pads to the same 64 zero bytes and gives the same MAC; two 0x01 bytes pad to
  // something else.
  EXPECT_TRUE(remote_handshake::verify_signature(std::string(1, '\0'), payload, empty_key_mac));
  EXPECT_FALSE(remote_handshake::verify_signature(std::string(2, '\x01'), payload, empty_key_mac));
}

// The strict reader accepts an object with each required key exactly once, or a positional array
// of at least 15 items. Trailing white space, null optional fields and unknown keys with any value
// are allowed.
TEST(HandshakeBasics, StrictStatementReader) {
  Statement s;
  s.endpoint = "http://h:1";
  s.expires_at_ms = 5;
  // head holds the required fields up to host_id and flags holds the two capability booleans, so
  // head + flags + "}" is the smallest object accepted.
  const std::string head = R"({"schema_version":"remote-capability-v1","endpoint":"http://h:1","nonce":"n","expires_at_ms":5,"host_id":"h",)";
  const std::string flags = R"("can_apply_cpu":true,"can_apply_gpu":false)";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {s.text(), true},
      {head + flags + "}", true},
      {head + flags + R"(,"total_ram_mb":null,"gpu_name":null,"runtime":null,"unknown":[1,{"x":2}]})", true},
      {head + flags + "}  \r\n", true},
      {head + flags + "} x", false},
      {head + flags + "}{}", false},
      {head + flags + R"(,"models":null})", false},
      {head + flags + R"(,"models":[{"digest":"d"}]})", false},
      {head + flags + R"(,"models":[{"name":"m","size_bytes":-1}]})", false},
      {head + flags + R"(,"cpu_cores":4294967296})", false},
      {head + flags + R"(,"cpu_cores":4294967295})", true},
      {head + flags + R"(,"total_ram_mb":1.0})", false},
      {head + flags + R"(,"total_ram_mb":1e3})", false},
      {head + flags + R"(,"gpu_vram_mb":"8192"})", false},
      {head + flags + R"(,"host_id":"again"})", false},
      {R"({"schema_version":"remote-capability-v1","endpoint":"http://h:1","nonce":"n","expires_at_ms":5.5,"host_id":"h",)" + flags + "}", false},
      {R"({"schema_version":"remote-capability-v1","endpoint":"http://h:1","nonce":"n","expires_at_ms":-5,"host_id":"h",)" + flags + "}", false},
      {R"({"schema_version":"remote-capability-v1","endpoint":"http://h:1","nonce":"n","expires_at_ms":18446744073709551616,"host_id":"h",)" + flags + "}", false},
      {R"({"schema_version":"remote-capability-v1","endpoint":"http://h:1","nonce":"\udc00abc","expires_at_ms":5,"host_id":"h",)" + flags + "}", false},
      {head + R"("can_apply_cpu":true})", false},
      {R"(["remote-capability-v1","http://h:1","n",5,"h",null,null,null,null,null,null,null,true,false,null])", true},
      {R"(["remote-capability-v1","http://h:1","n",5,"h",null,null,null,null,null,null,null,true,false,null,[]])", true},
      {R"(["remote-capability-v1","http://h:1","n",5,"h",null,null,null,null,null,null,null,true,false])", false},
      {"", false},
      {"null", false},
      {"[]", false},
  };
  // Refused inputs include trailing text, a second value, null models, a model without a name,
  // negative, float, exponent or quoted integers, a cpu_cores of 4294967296, a repeated key, an
  // expiry of 2^64, a lone low surrogate escape, a missing flag, and empty, null or empty-array
  // input.
  for (const auto& c : cases) EXPECT_EQ(remote_handshake::read_payload(c.text).ok(), c.reads) << c.text;

  // Deep nesting fails (inside a known key) or is skipped (inside an unknown one) without overflowing.
  const std::string deep(16 << 20, '[');
  // 16 << 20 is 16777216 open brackets, none of them closed.
  EXPECT_FALSE(remote_handshake::read_payload(head + flags + R"(,"models":)" + deep));
  EXPECT_FALSE(remote_handshake::read_payload(head + flags + R"(,"other":)" + deep));
}

TEST(HandshakeBasics, JsonFormLeavesOutTheNonceAndWritesNulls) {
  // The JSON form drops the nonce and writes every absent optional field as null, including the
  // fields inside each model.
  auto read = remote_handshake::read_payload(
      R"({"schema_version":"remote-capability-v1","endpoint":"http://h:1","nonce":"secret-nonce","expires_at_ms":5,)"
      R"("host_id":"h","can_apply_cpu":true,"can_apply_gpu":false,"models":[{"name":"m"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(wire_types::to_compact(remote_handshake::payload_to_value(read.value())).value(),
            R"({"can_apply_cpu":true,"can_apply_gpu":false,"cpu_arch":null,"cpu_cores":null,"endpoint":"http://h:1",)"
            R"("expires_at_ms":5,"gpu_name":null,"gpu_vram_mb":null,"host_id":"h","max_concurrent":null,)"
            R"("max_context_tokens":null,"models":[{"context_window":null,"digest":null,"name":"m","size_bytes":null}],)"
            R"("runtime":null,"schema_version":"remote-capability-v1","total_ram_mb":null})");
}

// One acceptance end to end: the returned summary, one log line on the resource_handshake target,
// no secret in any message, the stored statement, then a replay refused.
TEST_F(Handshake, ACorrectlySignedStatementIsAcceptedOnce) {
  logging::Capture capture;
  auto accepted = verify(statement);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->endpoint_fingerprint, remote_handshake::endpoint_fingerprint(kEndpoint));
  // gpu-host-1 and the single model come from the default test statement.
  EXPECT_EQ(accepted->host_id, "gpu-host-1");
  EXPECT_EQ(accepted->expires_at_ms, kHandshakeNow + 60000);
  EXPECT_EQ(accepted->model_count, 1u);
  EXPECT_EQ(capture.count("remote capability handshake accepted endpoint_fingerprint=" + accepted->endpoint_fingerprint +
                          " host_id=gpu-host-1 model_count=1"),
            1u);
  for (const auto& e : capture.events()) {
    if (e.message.find("handshake accepted") != std::string::npos) {
      EXPECT_EQ(e.target, "resource_handshake");
    }
    EXPECT_EQ(e.message.find(kSecret), std::string::npos);
  }

  auto current = record.current(kEndpoint);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->nonce, statement.nonce);
  EXPECT_EQ(current->host_id, "gpu-host-1");

  // The same text sent again is refused as a replay while it is still inside its validity window.
  EXPECT_EQ(refusal(statement), remote_handshake::kNonceReplayed);
  EXPECT_TRUE(record.current(kEndpoint)) << "a refusal leaves the accepted statement";
}

// With the secret unset, every case also fails the secret check, and several also break a later
// check, so the returned text shows which check runs first.
TEST_F(Handshake, EachCheckRefusesWithItsTextInOrder) {
  env.unset(std::string(remote_handshake::kSecretVariable));
  // Each case fails its own check and every later one (no secret), so only the order decides.
  struct Case {
    std::string what;
    std::function<void(Statement&)> change;
    std::string_view configured;
    std::string_view text;
  };
  // The order the cases show: payload shape, schema (exact, so case and padding matter), endpoint
  // not remote, endpoint mismatch (case matters), nonce length, expiry, secret. Signature and
  // replay follow below.
  const std::vector<Case> cases = {
      {"malformed", [](Statement& s) { s.capabilities = R"("can_apply_cpu":1)"; }, kEndpoint, remote_handshake::kInvalidPayload},
      {"schema", [](Statement& s) { s.schema_version = "remote-capability-v2"; s.endpoint = "http://127.0.0.1:1"; },
       kEndpoint, remote_handshake::kUnsupportedSchema},
      {"schema case", [](Statement& s) { s.schema_version = "Remote-Capability-V1"; }, kEndpoint, remote_handshake::kUnsupportedSchema},
      {"schema padded", [](Statement& s) { s.schema_version = " remote-capability-v1"; }, kEndpoint, remote_handshake::kUnsupportedSchema},
      {"local endpoint", [](Statement& s) { s.endpoint = "http://localhost:11434"; s.nonce = "short"; }, kEndpoint,
       remote_handshake::kEndpointNotRemote},
      {"other endpoint", [](Statement& s) { s.endpoint = "http://other-host:11434"; s.nonce = "short"; }, kEndpoint,
       remote_handshake::kEndpointMismatch},
      {"endpoint case", [](Statement& s) { s.endpoint = "http://GPU-host.example:11434"; }, kEndpoint,
       remote_handshake::kEndpointMismatch},
      {"short nonce", [](Statement& s) { s.nonce = "  0123456789abcde  "; s.expires_at_ms = 1; }, kEndpoint,
       remote_handshake::kNonceTooShort},
      {"expired", [](Statement& s) { s.expires_at_ms = kHandshakeNow; }, kEndpoint, remote_handshake::kExpired},
      {"too far", [](Statement& s) { s.expires_at_ms = kHandshakeNow + 300001; }, kEndpoint, remote_handshake::kExpired},
      {"no secret", [](Statement&) {}, kEndpoint, remote_handshake::kSecretMissing},
  };
  for (const auto& c : cases) {
    Statement s = statement;
    c.change(s);
    EXPECT_EQ(refusal(s, c.configured), c.text) << c.what;
  }
  // No refusal stores a statement or a nonce.
  EXPECT_FALSE(record.current(kEndpoint));
  EXPECT_EQ(record.nonce_count(), 0u);

  // With the secret: a bad signature, then a replay.
  env.set(std::string(remote_handshake::kSecretVariable), std::string(kSecret));
  EXPECT_EQ(record.verify_and_store(signed_request(statement.text(), "other secret"), kEndpoint).error(),
            remote_handshake::kBadSignature);
  const std::string text = statement.text();
  // One space added after signing changes the bytes the MAC must cover.
  wire_types::RemoteHandshakeRequest reordered{text + " ", test_support::hmac_sha256_hex(kSecret, text)};
  EXPECT_EQ(record.verify_and_store(reordered, kEndpoint).error(), remote_handshake::kBadSignature)
      << "the signature covers the exact text";
  EXPECT_EQ(record.nonce_count(), 0u) << "a nonce is recorded only once the MAC is valid";
  // With a valid MAC the nonce is recorded, and the same request then fails the last check as a
  // replay.
  ASSERT_TRUE(verify(statement));
  EXPECT_EQ(refusal(statement), remote_handshake::kNonceReplayed);
}

// Expiry must be later than now and at most 300000 ms ahead: now + 1 and now + 300000 pass, now
// and now + 300001 fail. After trimming, the nonce needs at least 16 bytes, so 8 two-byte
// characters pass and 7 do not.
TEST_F(Handshake, ValidityWindowAndNonceLength) {
  struct Case {
    std::uint64_t expires;
    std::string nonce;
    bool accepted;
  } cases[] = {
      {kHandshakeNow + 300000, "nonce-a-0123456789", true},
      {kHandshakeNow + 1, "nonce-b-0123456789", true},
      {kHandshakeNow + 300001, "nonce-c-0123456789", false},
      {kHandshakeNow, "nonce-d-0123456789", false},
      {kHandshakeNow + 1000, " 0123456789abcdef ", true},
      {kHandshakeNow + 1000, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // 8 two-byte characters
      {kHandshakeNow + 1000, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      {kHandshakeNow + 1000, "\t0123456789abcde\n", false},
  };
  for (const auto& c : cases) {
    Statement s = statement;
    s.expires_at_ms = c.expires;
    s.nonce = c.nonce;
    EXPECT_EQ(verify(s).ok(), c.accepted) << c.expires - kHandshakeNow << " " << c.nonce;
  }
}

// Both sides are trimmed and stripped of trailing slashes before comparing, so the record also
// answers for the bare endpoint.
TEST_F(Handshake, EndpointsMatchAfterTrimmingAndTrailingSlashes) {
  Statement s = statement;
  s.endpoint = " http://gpu-host.example:11434/// ";
  auto accepted = verify(s, "http://gpu-host.example:11434/");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->endpoint_fingerprint, remote_handshake::endpoint_fingerprint(kEndpoint));
  EXPECT_TRUE(record.current("http://gpu-host.example:11434"));
}

TEST_F(Handshake, NoncesAreKeptUntilTheirStatementExpires) {
  ASSERT_TRUE(verify(statement));
  // Trimming applies only to the length check; the stored nonce keeps its spaces, so the padded
  // one is a second entry.
  Statement padded = statement;
  padded.nonce = " " + statement.nonce;
  EXPECT_TRUE(verify(padded)) << "surrounding white space makes another nonce";
  EXPECT_EQ(record.nonce_count(), 2u);

  // Past the expiry: the same statement is expired; a fresh one with the same nonce is accepted and
  // the expired entries are pruned.
  now = kHandshakeNow + 60000;
  EXPECT_EQ(refusal(statement), remote_handshake::kExpired);
  Statement again = statement;
  again.expires_at_ms = kHandshakeNow + 120000;
  EXPECT_TRUE(verify(again));
  // Both earlier entries expired at now + 60000 and are gone after this call, leaving only the new
  // statement's nonce.
  EXPECT_EQ(record.nonce_count(), 1u);
}

// Repeats a four-thread race 20 times, each with a fresh record and its own nonce. Threads spin on
// go so their calls overlap, and exactly one acceptance with three replays shows that checking and
// storing a nonce act as one step.
TEST_F(Handshake, OfTwoConcurrentStatementsWithOneNonceExactlyOneIsAccepted) {
  for (int round = 0; round < 20; ++round) {
    remote_handshake::HandshakeRecord fresh{clock};
    Statement s = statement;
    s.nonce = "race-nonce-" + std::to_string(round) + "-0123456789";
    const auto request = signed_request(s.text());
    std::atomic<int> accepted{0};
    std::atomic<int> replayed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        auto r = fresh.verify_and_store(request, kEndpoint);
        if (r) {
          ++accepted;
        } else if (r.error() == remote_handshake::kNonceReplayed) {
          ++replayed;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(replayed.load(), 3);
  }
}

// Checks which stored statement current() returns: the latest accepted, removed when asked for
// another endpoint, removed once found expired, and removed by clear_accepted.
TEST_F(Handshake, TheAcceptedStatementBelongsToItsEndpointUntilItExpires) {
  Statement first = statement;
  first.host_id = "first";
  ASSERT_TRUE(verify(first));
  Statement second = statement;
  second.nonce = "another-nonce-0123456789";
  second.host_id = "second";
  ASSERT_TRUE(verify(second));
  EXPECT_EQ(record.current(kEndpoint)->host_id, "second") << "the later acceptance stays";

  // Asked for another endpoint: none, and the statement is dropped for the first endpoint too.
  EXPECT_FALSE(record.current("http://other-host:11434"));
  EXPECT_FALSE(record.current(kEndpoint));

  Statement third = statement;
  third.nonce = "third-nonce-0123456789";
  ASSERT_TRUE(verify(third));
  now = kHandshakeNow + 60000;
  EXPECT_FALSE(record.current(kEndpoint));
  now = kHandshakeNow;
  EXPECT_FALSE(record.current(kEndpoint)) << "dropped once found expired";

  Statement fourth = statement;
  fourth.nonce = "fourth-nonce-0123456789";
  ASSERT_TRUE(verify(fourth));
  record.clear_accepted();
  EXPECT_FALSE(record.current(kEndpoint));
}

TEST_F(Handshake, ModelsMayBeLeftOut) {
  // A statement with only the two flags is accepted with no models, and its JSON form still writes
  // models as an empty array rather than null.
  Statement s = statement;
  s.capabilities = R"("can_apply_cpu":true,"can_apply_gpu":false)";
  auto accepted = verify(s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->model_count, 0u);
  const auto value = remote_handshake::payload_to_value(*record.current(kEndpoint));
  EXPECT_EQ(wire_types::to_compact(*value.find("models")).value(), "[]");
}

// The proven host's hardware copies totals, GPU and CPU fields from the statement, sets remote
// inference, and names the handshake as probe source and recommendation reason.
TEST(HandshakeBasics, HardwareOfAProvenHost) {
  RemoteHandshakePayload p;
  p.total_ram_mb = 65536;
  p.gpu_name = "NVIDIA RTX 4090";
  p.gpu_vram_mb = 24576;
  p.cpu_cores = 16;
  p.cpu_arch = "aarch64";
  hardware::HardwareInfo hw = remote_handshake::hardware_from_handshake(p);
  EXPECT_EQ(wire_types::to_compact(hw).value(),
            R"({"total_ram_mb":65536,"gpu_name":"NVIDIA RTX 4090","gpu_vram_mb":24576,"recommended_model":"",)"
            R"("recommended_model_reason":"remote capability handshake","cpu_cores":16,"cpu_clock_mhz":null,)"
            R"("cpu_arch":"aarch64","gpu_backend":"remote","gpu_driver_version":null,"disk_free_mb":null,)"
            R"("disk_total_mb":null,"inference_remote":true,"probe_source":"remote_handshake"})");
  // An empty statement gives 0 RAM and 0 cores, cpu_arch remote and a null GPU backend. The keys
  // here appear in a fixed field order, not sorted.
  hw = remote_handshake::hardware_from_handshake(RemoteHandshakePayload{});
  EXPECT_EQ(wire_types::to_compact(hw).value(),
            R"({"total_ram_mb":0,"gpu_name":null,"gpu_vram_mb":null,"recommended_model":"",)"
            R"("recommended_model_reason":"remote capability handshake","cpu_cores":0,"cpu_clock_mhz":null,)"
            R"("cpu_arch":"remote","gpu_backend":null,"gpu_driver_version":null,"disk_free_mb":null,)"
            R"("disk_total_mb":null,"inference_remote":true,"probe_source":"remote_handshake"})");
}

}  // namespace
