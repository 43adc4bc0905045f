/*
 * Builds the capability snapshot of the configured engine endpoint and keeps the latest one in a
 * single-entry cache. collect derives the endpoint fingerprint from the URL and returns a live
 * cached snapshot when one matches. Otherwise it takes the one-permit build semaphore, checks the
 * cache again, notes the epoch and calls build_snapshot. It stores the result only if clear() has
 * not bumped the epoch in the meantime. build_snapshot picks the endpoint kind, takes hardware
 * from the local profile or an accepted handshake, and lists installed models, falling back to the
 * handshake's or the catalog's models. It then attaches three evidence entries.
 */
#include "resource_planning/resource_plan_snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "common/async_semaphore.hpp"
#include "common/saturating.hpp"
#include "hardware/hardware.hpp"
#include "model_catalog/model_catalog.hpp"
#include "ollama/client.hpp"
#include "resource_planning/remote_handshake.hpp"

namespace resource_plan {

namespace asio = boost::asio;

namespace {

// The lifetime in milliseconds of a snapshot and of its observed evidence.
constexpr std::uint64_t kSnapshotLifetimeMs = 60000;
// The largest MB figure that can be shifted left by 20 bits.
constexpr std::uint64_t kMaxShiftableMb = std::numeric_limits<std::uint64_t>::max() >> 20;

std::vector<ModelCapability> build_catalog_capabilities() {
  std::vector<ModelCapability> out;
  for (const model_catalog::ManualModel& entry : model_catalog::models()) {
    // A catalog entry supports chat only when "chat" is among its tags.
    const bool chat = std::find(entry.tags.begin(), entry.tags.end(), "chat") != entry.tags.end();
    for (const auto& [tag, mb] : entry.variants) {
      ModelCapability m;
      m.name = entry.name + ":" + tag;
      // MB becomes bytes by a 20-bit shift, so 4096 MB gives 4294967296 bytes; a figure above
      // kMaxShiftableMb would lose its high bits, so it saturates to the largest uint64 instead.
      m.size_bytes = mb > kMaxShiftableMb ? std::numeric_limits<std::uint64_t>::max() : mb << 20;
      // The catalog states no context window, so 0 stands for none.
      m.context_window = 0;
      m.supports_tools = entry.tools;
      m.supports_vision = entry.vision;
      m.supports_chat = chat;
      m.supports_thinking = entry.thinking;
      m.family = entry.name;
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Steps 5 to 11 of a collection: the endpoint kind, hardware, models and evidence of `url`.
asio::awaitable<CapabilitySnapshot> build_snapshot(remote_handshake::HandshakeRecord& handshakes,
                                                   const ollama::client::Endpoints& endpoints,
                                                   hardware::HardwareProfileCache& hardware_cache, std::string url,
                                                   std::string fingerprint) {
  const remote_handshake::Clock& clock = handshakes.clock();
  const bool remote = ollama::client::is_remote_url(url);
  std::optional<HandshakePayload> handshake;
  // A handshake is looked up only for remote URLs, so a local endpoint is never RemoteHandshake.
  if (remote) handshake = handshakes.current(url);

  // The local profile is always read, then replaced wholesale by the handshake's hardware when a
  // handshake was accepted.
  hardware::HardwareInfo profile = co_await hardware::inference_profile(hardware_cache, endpoints);
  if (handshake) profile = remote_handshake::hardware_from_handshake(*handshake);

  // With a handshake the kind is RemoteHandshake; without one, a remote URL is RemoteOpaque and
  // any other URL is Local.
  const EndpointKind kind =
      handshake ? EndpointKind::RemoteHandshake : remote ? EndpointKind::RemoteOpaque : EndpointKind::Local;

  CapabilitySnapshot snapshot;
  auto listing = co_await ollama::capabilities::list_installed_models(endpoints);
  Evidence inventory;
  if (listing) {
    const auto& installed = listing.value();
    snapshot.models.reserve(installed.size());
    for (const auto& model : installed) snapshot.models.push_back(installed_capability(model));
    // The expiry is read before the capture time, as the evidence's own clock reading comes last.
    const std::uint64_t expires = saturating::add(clock(), kSnapshotLifetimeMs);
    inventory = Evidence::observed("ollama.model_inventory", JsonValue::object({{"count", installed.size()}}), expires,
                                   clock());
  } else {
    // When the listing fails, a handshake's stated models are used if there is one; otherwise the
    // built-in catalog is used, for local endpoints too.
    snapshot.models = handshake ? handshake_capabilities(*handshake) : catalog_capabilities();
    inventory =
        Evidence::unknown("ollama.model_inventory", "inventory unavailable: " + listing.error().message, clock());
  }

  // The clock is read once here so that generated_at_ms and expires_at_ms come from the same
  // instant.
  const std::uint64_t now = clock();
  snapshot.generated_at_ms = now;
  snapshot.expires_at_ms = saturating::add(now, kSnapshotLifetimeMs);
  // An earlier handshake expiry caps the snapshot's lifetime: at now = 1000 the default is 61000,
  // but a handshake expiring at 11000 makes it 11000.
  if (handshake) snapshot.expires_at_ms = std::min(snapshot.expires_at_ms, handshake->expires_at_ms);

  // The evidence always has three entries in this order: endpoint, model inventory, then the one
  // that depends on the kind.
  snapshot.evidence.reserve(3);
  const std::uint64_t endpoint_expires = saturating::add(clock(), kSnapshotLifetimeMs);
  snapshot.evidence.push_back(Evidence::observed(
      "ollama.endpoint", JsonValue::object({{"kind", json_text(kind)}, {"remote", kind != EndpointKind::Local}}),
      endpoint_expires, clock()));
  snapshot.evidence.push_back(std::move(inventory));
  switch (kind) {
    case EndpointKind::RemoteHandshake:
      // The handshake evidence expires with the snapshot, which is capped by the handshake's own
      // expiry.
      snapshot.evidence.push_back(Evidence::observed("remote.capability_handshake",
                                                     JsonValue::object({{"authenticated", true}}),
                                                     snapshot.expires_at_ms, clock()));
      break;
    case EndpointKind::Local:
      snapshot.evidence.push_back(
          Evidence::derived("runtime.endpoint", JsonValue::object({{"local", true}}), clock()));
      break;
    case EndpointKind::RemoteOpaque:
      snapshot.evidence.push_back(Evidence::unknown("remote.capability_handshake",
                                                    "REMOTE_OPAQUE: authenticated capability proof is absent",
                                                    clock()));
      break;
  }

  snapshot.endpoint_kind = kind;
  snapshot.endpoint_fingerprint = std::move(fingerprint);
  snapshot.hardware = std::move(profile);
  snapshot.remote_handshake = std::move(handshake);
  co_return snapshot;
}

}  // namespace

// The semaphore starts with one permit, so at most one snapshot build runs at a time.
CapabilitySnapshotCache::CapabilitySnapshotCache(remote_handshake::HandshakeRecord& handshakes,
                                                 const ollama::client::Endpoints& endpoints,
                                                 hardware::HardwareProfileCache& hardware)
    : handshakes_(handshakes), endpoints_(endpoints), hardware_(hardware), build_semaphore_(async_semaphore::Semaphore::create(1)) {}

CapabilitySnapshotCache::~CapabilitySnapshotCache() = default;

SnapshotPtr CapabilitySnapshotCache::cached_for(const std::string& fingerprint, std::uint64_t now) const {
  std::lock_guard lock(mutex_);
  // A hit needs the same fingerprint and an expiry strictly after now; a snapshot whose expiry
  // equals now is treated as expired.
  if (snapshot_ && snapshot_->endpoint_fingerprint == fingerprint && snapshot_->expires_at_ms > now) return snapshot_;
  return nullptr;
}

std::uint64_t CapabilitySnapshotCache::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void CapabilitySnapshotCache::store(SnapshotPtr snapshot, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  // An epoch that differs means clear() ran after the build began, so the built snapshot is
  // dropped rather than put back.
  if (epoch_ == epoch) snapshot_ = std::move(snapshot);
}

asio::awaitable<SnapshotPtr> CapabilitySnapshotCache::collect(bool force_refresh) {
  std::string url = co_await endpoints_.get_ollama_url();
  std::string fingerprint = remote_handshake::endpoint_fingerprint(url);
  if (!force_refresh) {
    // This fast path needs no permit; a refresh that is forced skips it and always builds.
    if (SnapshotPtr hit = cached_for(fingerprint, clock()())) co_return hit;
  }

  // Held until the new snapshot is stored; given back on every path, cancellation included.
  async_semaphore::OwnedPermit permit = co_await build_semaphore_->acquire();
  if (!force_refresh) {
    // The cache is checked again under the permit, so callers that queued behind a build reuse its
    // result and a burst of misses probes the engine once.
    if (SnapshotPtr hit = cached_for(fingerprint, clock()())) co_return hit;
  }
  // The epoch is read before building, so an emptying of the cache during the build is detected by
  // store().
  const std::uint64_t started = epoch();
  auto built = std::make_shared<const CapabilitySnapshot>(
      co_await build_snapshot(handshakes_, endpoints_, hardware_, std::move(url), std::move(fingerprint)));
  // store() may discard the snapshot, but this caller still receives what it built.
  store(built, started);
  co_return built;
}

void CapabilitySnapshotCache::clear() {
  std::lock_guard lock(mutex_);
  snapshot_.reset();
  // Bumping the epoch makes every build that is already running skip its store.
  ++epoch_;
}

SnapshotPtr CapabilitySnapshotCache::cached() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

const std::vector<ModelCapability>& catalog_capabilities() {
  // The catalog list is built once, on the first call, in a function-local static whose
  // initialisation is thread-safe.
  static const std::vector<ModelCapability> models = build_catalog_capabilities();
  return models;
}

std::vector<ModelCapability> handshake_capabilities(const HandshakePayload& payload) {
  std::vector<ModelCapability> out;
  out.reserve(payload.models.size());
  for (const auto& offered : payload.models) {
    ModelCapability m;
    m.name = offered.name;
    m.digest = offered.digest;
    // Sizes and windows that are absent become 0; only the chat flag is set, and the other support
    // flags keep their defaults.
    m.size_bytes = offered.size_bytes.value_or(0);
    m.context_window = offered.context_window.value_or(0);
    m.supports_chat = true;
    out.push_back(std::move(m));
  }
  return out;
}

ModelCapability installed_capability(const ollama::capabilities::InstalledModel& model) {
  ModelCapability m;
  m.name = model.name;
  m.digest = model.digest;
  m.size_bytes = model.size_bytes;
  m.context_window = model.context_window;
  m.supports_tools = model.supports_tools;
  m.supports_vision = model.supports_vision;
  m.supports_chat = model.supports_chat;
  m.supports_thinking = model.supports_thinking;
  m.family = model.family;
  m.quantization = model.quantization;
  return m;
}

}  // namespace resource_plan
