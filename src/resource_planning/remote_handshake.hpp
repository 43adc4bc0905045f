#pragma once
// The remote capability handshake: a remote inference host proves its hardware, limits and models
// with a statement signed by HMAC-SHA-256 under the secret shared through
// CORVANTI_REMOTE_HANDSHAKE_SECRET. This module verifies statements, refuses replays and stale or
// over-long validity windows, keeps the last accepted statement for the process (bound to the
// fingerprint of the endpoint it was accepted for), and turns it into the proven host's profile.
//
// State (`HandshakeRecord`, one per process, owned by the process context; in memory only, a restart
// forgets both):
//   AcceptedHandshake   one optional record (statement + endpoint fingerprint) behind a lock held
//                       only to replace, test-and-copy or empty it, never across a wait;
//   nonces_             used nonce text (untrimmed) -> expiry of the statement that used it, behind a
//                       lock of its own. Pruning, the replay check and the insertion happen under one
//                       hold, so of two statements with the same nonce exactly one is accepted.
// The two locks are never held together. The secret is read from the environment at every
// verification and never cached, logged or returned.
//
// An acceptance is logged at INFO under the target "resource_handshake".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "hardware/hardware.hpp"
#include "resource_planning/remote_handshake_payload.hpp"
#include "wire_types/runtime.hpp"

namespace remote_handshake {

inline constexpr std::string_view kSchemaVersion = "remote-capability-v1";
inline constexpr std::string_view kSecretVariable = "CORVANTI_REMOTE_HANDSHAKE_SECRET";
inline constexpr std::uint64_t kMaxTtlMs = 300000;
inline constexpr std::size_t kMinNonceBytes = 16;

// The refusals of verify_and_store, in the order of its checks.
inline constexpr std::string_view kInvalidPayload = "invalid handshake payload";
inline constexpr std::string_view kUnsupportedSchema = "unsupported remote handshake schema";
inline constexpr std::string_view kEndpointNotRemote = "handshake endpoint must be remote";
inline constexpr std::string_view kEndpointMismatch = "handshake endpoint does not match configured Ollama endpoint";
inline constexpr std::string_view kNonceTooShort = "handshake nonce is too short";
inline constexpr std::string_view kExpired = "handshake is expired or exceeds the maximum TTL";
inline constexpr std::string_view kSecretMissing = "remote handshake secret is not configured";
inline constexpr std::string_view kBadSignature = "handshake signature is invalid";
inline constexpr std::string_view kNonceReplayed = "handshake nonce was already used";

// What a successful verification tells the route.
struct HandshakeAcceptance {
  std::string endpoint_fingerprint;
  std::string host_id;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t model_count = 0;
  friend bool operator==(const HandshakeAcceptance&, const HandshakeAcceptance&) = default;
};

// Milliseconds since the Unix epoch of a wall-clock reading (whole seconds times 1000 plus the whole
// milliseconds of the rest); 0 for a reading before the epoch.
std::uint64_t to_epoch_ms(std::chrono::system_clock::time_point t);
// The wall clock now, as to_epoch_ms.
std::uint64_t now_ms();

// Where the handshake record and planning read the time: milliseconds since the epoch (`now_ms` in
// the product; tests give a clock they set).
using Clock = std::function<std::uint64_t()>;

// The endpoint text with surrounding white space trimmed and every trailing "/" removed: endpoints
// that differ only so are the same endpoint.
std::string_view normalized_endpoint(std::string_view endpoint);

// The 16 lower-case hexadecimal characters that identify an endpoint: SHA-256 of the text with
// surrounding white space trimmed and every trailing "/" removed, first 8 digest bytes.
std::string endpoint_fingerprint(std::string_view endpoint);

// The secret exactly as set (surrounding white space included); the error kSecretMissing when the
// variable is unset, not UTF-8, or blank.
corvanti::Result<std::string, std::string> handshake_secret();

// True when `signature` (hexadecimal in either case, surrounding white space ignored) is exactly the
// 32-byte HMAC-SHA-256 of `payload` under `secret`; compared in constant time.
bool verify_signature(std::string_view secret, std::string_view payload, std::string_view signature);

// The accepted statement and the nonce record (AcceptedHandshake and the used nonces), reading the
// time from `clock`.
class HandshakeRecord {
 public:
  explicit HandshakeRecord(Clock clock = &remote_handshake::now_ms);
  HandshakeRecord(const HandshakeRecord&) = delete;
  HandshakeRecord& operator=(const HandshakeRecord&) = delete;

  // The time as this record reads it.
  std::uint64_t now_ms() const { return clock_(); }
  const Clock& clock() const { return clock_; }

  // The nine checks, in order (the first failure is returned, as one of the texts above):
  //   1 the payload reads as a statement; 2 schema_version is "remote-capability-v1" byte for byte;
  //   3 its endpoint is remote; 4 it equals `configured_endpoint` after trimming and removing trailing
  //   "/" (otherwise byte for byte); 5 the trimmed nonce has at least 16 bytes; 6 now < expires_at_ms
  //   <= now + 300000; 7 the secret is configured; 8 the signature matches the payload text exactly as
  //   received; 9 the nonce (untrimmed) has not been used by a statement that is still valid.
  // Then the statement replaces the accepted one, bound to the fingerprint of `configured_endpoint`.
  // A refusal changes no state (step 9 only prunes expired nonces). The caller has established that
  // `configured_endpoint` is remote.
  corvanti::Result<HandshakeAcceptance, std::string> verify_and_store(const wire_types::RemoteHandshakeRequest& request,
                                                                      std::string_view configured_endpoint);

  // A copy of the accepted statement (nonce included) when it was accepted for this endpoint's
  // fingerprint and has not expired; otherwise none, and a stored statement for another endpoint or
  // past its expiry is dropped.
  std::optional<RemoteHandshakePayload> current(std::string_view endpoint);

  // Forgets the accepted statement (the endpoint switch: the new endpoint must prove itself again).
  void clear_accepted();

  // The number of nonces recorded.
  std::size_t nonce_count() const;

 private:
  struct Accepted {
    RemoteHandshakePayload payload;
    std::string endpoint_fingerprint;
  };

  Clock clock_;
  mutable std::mutex accepted_mutex_;
  std::optional<Accepted> accepted_;
  mutable std::mutex nonces_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> nonces_;  // used nonce -> expiry
};

// The hardware profile of a proven host: its RAM (0 when none), GPU name and VRAM as stated, CPU
// cores (0 when none) and architecture ("remote" when none), backend "remote" when it names a GPU,
// inference_remote true, probe_source "remote_handshake", recommended_model_reason
// "remote capability handshake".
hardware::HardwareInfo hardware_from_handshake(const RemoteHandshakePayload& payload);

}  // namespace remote_handshake
