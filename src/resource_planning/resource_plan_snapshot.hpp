#pragma once
// The capability snapshot: one consistent picture of the engine endpoint (its kind, fingerprint, the
// hardware plans are sized against, the models on offer and the evidence for each), kept in a cache
// (one per process, owned by the process context) so that requests within a minute of each other
// against the same endpoint reuse it instead of probing the engine again.
//
// The cache holds at most one snapshot, for whichever endpoint was planned last; its
// fingerprint and expires_at_ms are its key and lifetime (60 s, or the accepted handshake's expiry
// when that is earlier). Its lock is held only to test, store or empty it. The build semaphore
// (one permit) is taken before the second test of the cache and kept until the new snapshot is
// stored, so a burst of misses probes the engine once and the waiters find the new snapshot. A build
// abandoned part-way (its coroutine cancelled) gives the permit back and leaves the cache as it was.
// A build that was running while the cache was emptied (an accepted handshake, an endpoint switch)
// answers its own caller but is not kept, since it may predate what emptied the cache.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hardware/hardware.hpp"
#include "ollama/capabilities.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_records.hpp"

namespace async_semaphore {
class Semaphore;
}

namespace resource_plan {

// A snapshot shared by the cache and its readers; it never changes once built.
using SnapshotPtr = std::shared_ptr<const CapabilitySnapshot>;

// The snapshot cache and its build semaphore. A snapshot of a remote endpoint carries the
// statement `handshakes` holds for it; the times are read from the record's clock.
class CapabilitySnapshotCache {
 public:
  // The snapshots are of the engine endpoint of `endpoints`, a local one with the profile of
  // `hardware`; the references outlive the cache.
  CapabilitySnapshotCache(remote_handshake::HandshakeRecord& handshakes, const ollama::client::Endpoints& endpoints,
                          hardware::HardwareProfileCache& hardware);
  ~CapabilitySnapshotCache();
  CapabilitySnapshotCache(const CapabilitySnapshotCache&) = delete;
  CapabilitySnapshotCache& operator=(const CapabilitySnapshotCache&) = delete;

  // The snapshot of the configured engine endpoint: the cached one while it is for this endpoint and
  // has not expired (unless `force_refresh`), else a new one, which replaces the cached one. Never
  // fails: a failed model listing is recorded as unknown evidence and the handshake's or the
  // catalog's models are used instead.
  boost::asio::awaitable<SnapshotPtr> collect(bool force_refresh);

  // Empties the cache, so that the next request builds afresh.
  void clear();

  // The cached snapshot, fresh or not; null when empty.
  SnapshotPtr cached() const;

  // The accepted statements the snapshots are built with, and planning's clock.
  remote_handshake::HandshakeRecord& handshakes() const { return handshakes_; }
  const remote_handshake::Clock& clock() const { return handshakes_.clock(); }
  // The engine and embedding endpoints the snapshots are of.
  const ollama::client::Endpoints& endpoints() const { return endpoints_; }
  // The local hardware profile (`hardware::HardwareProfileCache`) of the snapshots and of admission.
  hardware::HardwareProfileCache& hardware() const { return hardware_; }

 private:
  SnapshotPtr cached_for(const std::string& fingerprint, std::uint64_t now) const;
  std::uint64_t epoch() const;
  void store(SnapshotPtr snapshot, std::uint64_t epoch);

  remote_handshake::HandshakeRecord& handshakes_;
  const ollama::client::Endpoints& endpoints_;
  hardware::HardwareProfileCache& hardware_;
  mutable std::mutex mutex_;
  SnapshotPtr snapshot_;
  // The times the cache was emptied, so that a build that began before an emptying does not put its
  // (possibly stale) snapshot back.
  std::uint64_t epoch_ = 0;
  // The build semaphore (one permit).
  std::shared_ptr<async_semaphore::Semaphore> build_semaphore_;
};

// The models of the built-in catalog, one per entry and variant in catalog order: "<entry>:<tag>",
// no digest, the variant's MB times 2^20 (saturating), window 0, the entry's tool, vision and
// thinking flags, chat when its tags include "chat", family the entry's name.
const std::vector<ModelCapability>& catalog_capabilities();
// The models of a capability statement: digest as stated, size and window 0 when absent, chat only.
std::vector<ModelCapability> handshake_capabilities(const HandshakePayload& payload);
// One installed model (its parameter size is not carried over).
ModelCapability installed_capability(const ollama::capabilities::InstalledModel& model);

}  // namespace resource_plan
