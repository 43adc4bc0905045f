#include "resource_planning/remote_handshake.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/logging.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "ollama/url.hpp"
#include "common/env.hpp"

namespace remote_handshake {

namespace {

const std::shared_ptr<spdlog::logger>& handshake_log() {
  static const auto logger = logging::get_target("resource_handshake");
  return logger;
}

}  // namespace

std::uint64_t to_epoch_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return to_epoch_ms(std::chrono::system_clock::now()); }

HandshakeRecord::HandshakeRecord(Clock clock) : clock_(std::move(clock)) {}

corvanti::Result<std::string, std::string> handshake_secret() {
  env::Value value = env::get_utf8(kSecretVariable);
  if (!value.is_text() || text::is_blank(value.bytes)) return corvanti::err(std::string(kSecretMissing));
  return std::move(value.bytes);
}

corvanti::Result<HandshakeAcceptance, std::string> HandshakeRecord::verify_and_store(
    const wire_types::RemoteHandshakeRequest& request, std::string_view configured_endpoint) {
  auto refuse = [](std::string_view text) { return corvanti::err(std::string(text)); };

  auto read = read_payload(request.payload);
  if (!read) return refuse(kInvalidPayload);
  RemoteHandshakePayload payload = std::move(read).value();
  if (payload.schema_version != kSchemaVersion) return refuse(kUnsupportedSchema);
  if (!ollama::client::is_remote_url(payload.endpoint)) return refuse(kEndpointNotRemote);
  if (normalized_endpoint(payload.endpoint) != normalized_endpoint(configured_endpoint)) return refuse(kEndpointMismatch);
  if (text::trim(payload.nonce).size() < kMinNonceBytes) return refuse(kNonceTooShort);
  const std::uint64_t now = now_ms();
  if (!(now < payload.expires_at_ms && payload.expires_at_ms <= saturating::add(now, kMaxTtlMs))) return refuse(kExpired);
  auto secret = handshake_secret();
  if (!secret) return refuse(secret.error());
  if (!verify_signature(secret.value(), request.payload, request.signature)) return refuse(kBadSignature);

  {
    std::lock_guard lock(nonces_mutex_);
    std::erase_if(nonces_, [now](const auto& entry) { return entry.second <= now; });
    if (nonces_.contains(payload.nonce)) return refuse(kNonceReplayed);
    nonces_.emplace(payload.nonce, payload.expires_at_ms);
  }

  HandshakeAcceptance acceptance;
  acceptance.endpoint_fingerprint = endpoint_fingerprint(configured_endpoint);
  acceptance.host_id = payload.host_id;
  acceptance.expires_at_ms = payload.expires_at_ms;
  acceptance.model_count = payload.models.size();
  {
    Accepted record{std::move(payload), acceptance.endpoint_fingerprint};
    std::lock_guard lock(accepted_mutex_);
    accepted_ = std::move(record);
  }
  handshake_log()->info("remote capability handshake accepted endpoint_fingerprint={} host_id={} model_count={}",
                        acceptance.endpoint_fingerprint, text::loggable(acceptance.host_id), acceptance.model_count);
  return acceptance;
}

std::optional<RemoteHandshakePayload> HandshakeRecord::current(std::string_view endpoint) {
  const std::string fingerprint = endpoint_fingerprint(endpoint);
  const std::uint64_t now = now_ms();
  std::lock_guard lock(accepted_mutex_);
  if (!accepted_) return std::nullopt;
  if (accepted_->endpoint_fingerprint != fingerprint || accepted_->payload.expires_at_ms <= now) {
    accepted_.reset();
    return std::nullopt;
  }
  return accepted_->payload;
}

void HandshakeRecord::clear_accepted() {
  std::lock_guard lock(accepted_mutex_);
  accepted_.reset();
}

std::size_t HandshakeRecord::nonce_count() const {
  std::lock_guard lock(nonces_mutex_);
  return nonces_.size();
}

hardware::HardwareInfo hardware_from_handshake(const RemoteHandshakePayload& payload) {
  hardware::HardwareInfo info;
  info.total_ram_mb = payload.total_ram_mb.value_or(0);
  info.gpu_name = payload.gpu_name;
  info.gpu_vram_mb = payload.gpu_vram_mb;
  info.recommended_model = "";
  info.recommended_model_reason = "remote capability handshake";
  info.cpu_cores = payload.cpu_cores.value_or(0);
  info.cpu_clock_mhz = std::nullopt;
  info.cpu_arch = payload.cpu_arch.value_or("remote");
  if (payload.gpu_name) info.gpu_backend = "remote";
  info.inference_remote = true;
  info.probe_source = "remote_handshake";
  return info;
}

}  // namespace remote_handshake
