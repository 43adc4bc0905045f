// The capability snapshot against the engine stand-in: reuse within its lifetime and per endpoint,
// force_refresh, the expiry shortened by a handshake, the catalog's models when the engine is down,
// the evidence of each endpoint kind, one build for 50 concurrent callers, and builds that are
// cancelled or overtaken by an emptying of the cache.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async_run.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace resource_plan;
using ollama::client::EndpointSource;
using test_support::Reply;

// Returns v as compact JSON text; value() assumes the conversion succeeded.
std::string snapshot_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// Puts every evidence entry into one JSON array, in order, so a test can compare the whole list as
// a single text.
std::string evidence_json(const CapabilitySnapshot& s) {
  JsonValue list = JsonValue::array();
  for (const auto& e : s.evidence) list.push_back(evidence_to_value(e));
  return snapshot_compact(list);
}

class Snapshot : public test_support::PlanningFixture {
 protected:
  // Waits for the asynchronous collect and returns its snapshot; force asks for a new build even
  // while a cached one is valid.
  SnapshotPtr collect(bool force = false) { return test_support::run_async(snapshots().collect(force)); }
  // Fills the fixture's hardware cache before a collect; the test that follows expects
  // probe_source "local_backend" and 16384 MB of RAM.
  void warm_hardware() { (void)test_support::run_async(hardware::detect_local_hardware(hardware_cache(), endpoints())); }
  // Signs a statement expiring at expires_at_ms with kSecret and stores it for the engine's remote
  // URL. The ASSERT stops the test if verification fails.
  void accept_handshake(std::uint64_t expires_at_ms) {
    test_support::Statement s = statement();
    s.expires_at_ms = expires_at_ms;
    const std::string text = s.text();
    ASSERT_TRUE(handshakes().verify_and_store({text, test_support::hmac_sha256_hex(kSecret, text)},
                                              engine.remote_base_url()));
  }
};

TEST_F(Snapshot, ReusedWithinItsLifetimeForTheSameEndpoint) {
  warm_hardware();
  const std::size_t before = listings();
  const SnapshotPtr first = collect();
  EXPECT_EQ(listings(), before + 1);
  EXPECT_EQ(first->endpoint_kind, EndpointKind::Local);
  EXPECT_EQ(first->endpoint_fingerprint, remote_handshake::endpoint_fingerprint(engine.base_url()));
  EXPECT_EQ(first->generated_at_ms, kNow);
  // Without a handshake, the lifetime is 60000 ms from generation.
  EXPECT_EQ(first->expires_at_ms, kNow + 60000);
  ASSERT_EQ(first->models.size(), 1u);
  EXPECT_EQ(snapshot_compact(model_capability_to_value(first->models[0])),
            R"({"context_window":32768,"digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
            R"("family":"llama","name":"qwen2.5-coder:7b","quantization":"Q8_0","size_bytes":1000000,"supports_chat":true,)"
            R"("supports_thinking":false,"supports_tools":false,"supports_vision":false})");
  EXPECT_EQ(first->hardware.probe_source, "local_backend");
  EXPECT_EQ(first->hardware.total_ram_mb, 16384u);

  // At kNow + 59999 the clock is 1 ms short of the expiry, so the cached pointer is returned and
  // no listing happens.
  set_clock(kNow + 59999);
  const SnapshotPtr second = collect();
  EXPECT_EQ(second, first) << "the same snapshot, without a listing";
  EXPECT_EQ(listings(), before + 1);

  // The same engine under another text of the endpoint: another fingerprint, a new snapshot.
  endpoints().set_ollama_url(engine.base_url() + "/x", EndpointSource::configured());
  const SnapshotPtr other = collect();
  EXPECT_NE(other->endpoint_fingerprint, first->endpoint_fingerprint);
  EXPECT_EQ(listings(), before + 2);
  // A trailing "/" is the same endpoint.
  endpoints().set_ollama_url(engine.base_url() + "/x//", EndpointSource::configured());
  // The trailing slashes make the same fingerprint, so the snapshot built for "/x" is reused
  // without a listing.
  EXPECT_EQ(collect(), other);

  // Expired: rebuilt.
  set_clock(kNow + 60000 + 59999 + 1);
  // other was built at kNow + 59999 and expires at kNow + 119999. The clock is now 1 ms past that,
  // so a third listing builds a new snapshot.
  EXPECT_NE(collect(), other);
  EXPECT_EQ(listings(), before + 3);
}

// A forced build happens while the first snapshot is still valid, and the forced snapshot then
// becomes the cached one.
TEST_F(Snapshot, ForceRefreshBuildsAndReplaces) {
  warm_hardware();
  const SnapshotPtr first = collect();
  set_clock(kNow + 1000);
  const SnapshotPtr forced = collect(true);
  EXPECT_NE(forced, first);
  EXPECT_EQ(forced->generated_at_ms, kNow + 1000);
  EXPECT_EQ(collect(), forced) << "the forced snapshot replaced the cached one";
  EXPECT_EQ(snapshots().cached(), forced);
}

// For a local endpoint, both OBSERVED entries carry the snapshot's expiry (kNow + 60000). The
// DERIVED entry has no expiry.
TEST_F(Snapshot, LocalEvidence) {
  const SnapshotPtr s = collect();
  EXPECT_EQ(evidence_json(*s),
            R"([{"captured_at_ms":1700000000000,"expires_at_ms":1700000060000,"kind":"OBSERVED","source":"ollama.endpoint",)"
            R"("value":{"kind":"LOCAL","remote":false}},)"
            R"({"captured_at_ms":1700000000000,"expires_at_ms":1700000060000,"kind":"OBSERVED","source":"ollama.model_inventory",)"
            R"("value":{"count":1}},)"
            R"({"captured_at_ms":1700000000000,"kind":"DERIVED","source":"runtime.endpoint","value":{"local":true}}])");
  EXPECT_FALSE(s->remote_handshake);
}

TEST_F(Snapshot, TheCatalogStandsInWhenTheEngineIsDown) {
  // A closed port makes the listing fail, so the models come from the catalog. The inventory
  // evidence becomes UNKNOWN, with a note and no expiry.
  use_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  const SnapshotPtr s = collect();
  EXPECT_EQ(s->models, catalog_capabilities());
  ASSERT_EQ(s->evidence.size(), 3u);
  EXPECT_EQ(s->evidence[1].kind, EvidenceKind::Unknown);
  EXPECT_EQ(s->evidence[1].source, "ollama.model_inventory");
  EXPECT_TRUE(s->evidence[1].note->starts_with("inventory unavailable: ")) << *s->evidence[1].note;
  EXPECT_FALSE(s->evidence[1].expires_at_ms);
}

// Without an accepted handshake, a remote endpoint is opaque and its hardware is marked
// "remote_ollama". The serialised snapshot has no remote_handshake key at all.
TEST_F(Snapshot, ARemoteEndpointWithoutProofIsOpaque) {
  use_endpoint(engine.remote_base_url());
  const SnapshotPtr s = collect();
  EXPECT_EQ(s->endpoint_kind, EndpointKind::RemoteOpaque);
  EXPECT_FALSE(s->remote_handshake);
  EXPECT_EQ(s->hardware.probe_source, "remote_ollama");
  EXPECT_EQ(snapshot_compact(s->evidence[0].value), R"({"kind":"REMOTE_OPAQUE","remote":true})");
  EXPECT_EQ(snapshot_compact(evidence_to_value(s->evidence[2])),
            R"({"captured_at_ms":1700000000000,"kind":"UNKNOWN","note":"REMOTE_OPAQUE: authenticated capability proof is absent",)"
            R"("source":"remote.capability_handshake","value":null})");
  EXPECT_EQ(snapshot_compact(snapshot_to_value(*s)).find("remote_handshake"), std::string::npos);
}

TEST_F(Snapshot, AnAcceptedHandshakeProvesTheEndpointUntilItExpires) {
  use_endpoint(engine.remote_base_url());
  // The statement expires at kNow + 10000, earlier than the usual 60000 ms lifetime, so it
  // shortens the snapshot's expiry.
  accept_handshake(kNow + 10000);
  const SnapshotPtr s = collect();
  EXPECT_EQ(s->endpoint_kind, EndpointKind::RemoteHandshake);
  ASSERT_TRUE(s->remote_handshake);
  EXPECT_EQ(s->remote_handshake->host_id, "gpu-host-1");
  EXPECT_EQ(s->hardware, remote_handshake::hardware_from_handshake(*s->remote_handshake));
  EXPECT_EQ(s->expires_at_ms, kNow + 10000) << "the statement's expiry, not 60 s";
  EXPECT_EQ(s->models.size(), 1u) << "the engine's listing";
  EXPECT_EQ(snapshot_compact(evidence_to_value(s->evidence[2])),
            R"({"captured_at_ms":1700000000000,"expires_at_ms":1700000010000,"kind":"OBSERVED",)"
            R"("source":"remote.capability_handshake","value":{"authenticated":true}})");
  EXPECT_EQ(snapshot_compact(s->evidence[0].value), R"({"kind":"REMOTE_HANDSHAKE","remote":true})");

  // Once it expired: rebuilt, and opaque.
  set_clock(kNow + 10000);
  // A clock equal to expires_at_ms already counts as expired. Without the stored statement's
  // proof, the rebuilt snapshot is opaque again.
  EXPECT_EQ(collect()->endpoint_kind, EndpointKind::RemoteOpaque);
}

TEST_F(Snapshot, AProvenHostsModelsStandInWhenTheListingFails) {
  use_endpoint(engine.remote_base_url());
  accept_handshake(kNow + 60000);
  // With the listing answering 503, the models come from the handshake, with empty family and
  // quantization. The inventory note carries the HTTP status text.
  engine.on("/api/tags", Reply::json(503, R"({"error":"busy"})"));
  const SnapshotPtr s = collect();
  EXPECT_EQ(s->endpoint_kind, EndpointKind::RemoteHandshake);
  EXPECT_EQ(s->models, handshake_capabilities(*s->remote_handshake));
  EXPECT_EQ(snapshot_compact(model_capability_to_value(s->models.at(0))),
            R"({"context_window":32768,"digest":"sha256:abc","family":"","name":"qwen2.5-coder:7b","quantization":"",)"
            R"("size_bytes":4683000000,"supports_chat":true,"supports_thinking":false,"supports_tools":false,"supports_vision":false})");
  EXPECT_EQ(*s->evidence[1].note, "inventory unavailable: Ollama returned HTTP 503 Service Unavailable");
}

TEST_F(Snapshot, FiftyConcurrentCallersOnAColdCacheMakeOneListing) {
  warm_hardware();
  const std::size_t before = listings();
  // The 200 ms delay before the reply keeps the single listing in flight while all callers arrive
  // on the cold cache.
  Reply slow = Reply::json(200, R"({"models":[]})");
  slow.head_delay = 200ms;
  engine.once("/api/tags", slow);
  std::atomic<int> same{0};
  std::mutex mutex;
  SnapshotPtr seen;
  // Under the mutex, the first snapshot seen is recorded and each caller whose pointer matches it
  // is counted. 50 matches and one extra listing show that all callers shared one build.
  const auto run = test_support::run_on_strands(50, 4, [&](int) -> boost::asio::awaitable<void> {
    SnapshotPtr s = co_await snapshots().collect(false);
    std::lock_guard lock(mutex);
    if (!seen) seen = s;
    if (seen == s) ++same;
  });
  EXPECT_TRUE(run.all_ended);
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(same.load(), 50);
  EXPECT_EQ(listings(), before + 1);
}

TEST_F(Snapshot, ACancelledBuildLeavesTheCacheAndGivesThePermitBack) {
  warm_hardware();
  Reply silent;
  silent.never_answer = true;
  // The listing is never answered, so the build can only end by cancellation.
  engine.once("/api/tags", silent);
  const std::size_t before = listings();
  // Cancels the collect once its listing has started, waiting up to 10 s for that.
  auto outcome = test_support::run_cancelled(snapshots().collect(false), [&] {
    (void)test_support::wait_for([&] { return listings() == before + 1; }, 10s);
  });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_FALSE(snapshots().cached());
  // If the cancelled build had kept the permit, this collect would wait behind it. Instead it
  // finishes with the engine's normal one-model listing.
  const SnapshotPtr s = collect();  // the permit came back: this build is not stuck behind the first
  EXPECT_EQ(s->models.size(), 1u);
}

TEST_F(Snapshot, ABuildOvertakenByAnEmptyingIsNotKept) {
  warm_hardware();
  // The listing is answered only once the cache has been emptied: the build is overtaken every time.
  std::atomic<bool> emptied{false};
  Reply slow = Reply::json(200, R"({"models":[]})");
  // The reply is held until emptied is true, bounded by the 60 s deadline, so the build always
  // finishes after the clear.
  slow.answer_when = [&] { return emptied.load(); };
  slow.hold_deadline = 60s;
  engine.once("/api/tags", slow);
  const std::size_t before = listings();
  boost::asio::io_context io(1);
  SnapshotPtr built;
  // The build runs on its own io_context and thread, so this thread can clear the cache while the
  // listing is held. The handler ignores the exception and keeps the snapshot.
  boost::asio::co_spawn(io, snapshots().collect(false), [&](std::exception_ptr, SnapshotPtr s) { built = s; });
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(test_support::wait_for([&] { return listings() == before + 1; }, 10s));
  // The clear must come before emptied is set; otherwise the reply could be released before the
  // emptying.
  snapshots().clear();
  emptied = true;
  runner.join();
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->models.empty()) << "the caller gets its snapshot";
  EXPECT_FALSE(snapshots().cached()) << "but it may predate what emptied the cache";
  // The next collect lists again and gets the engine's usual single model.
  EXPECT_EQ(collect()->models.size(), 1u);
}

}  // namespace
