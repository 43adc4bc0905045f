// Costs of resource planning and of the handshake's signature check:
//   SnapshotHit         CapabilitySnapshotCache::collect served from a warm cache: one endpoint read, one
//                       SHA-256, one lock (target < 20 us);
//   PlanAndDecision     build_execution_plan plus admission_decision over a snapshot of the catalog's
//                       models on a local GPU (target < 50 us);
//   PlanJson            the plan and its decision turned into JSON and written (the route's share);
//   VerifySignature/N   verify_signature of an N-byte statement (targets: 4 KiB < 50 us, 16 MiB < 100 ms).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"

namespace {

namespace asio = boost::asio;
using namespace resource_plan;

template <class F>
void run_coroutine(F body) {
  asio::io_context io(1);
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// The engine endpoints of the snapshots.
ollama::client::Endpoints& endpoints() {
  static auto* e = new ollama::client::Endpoints;
  return *e;
}

void quiet_setup() {
  static const bool done = [] {
    // Nothing listens there: the one build lists nothing and plans with the catalog's models.
    endpoints().set_ollama_url("http://127.0.0.1:1", ollama::client::EndpointSource::configured());
    logging::apply(logging::Filter::parse("off").value(), false);
    return true;
  }();
  (void)done;
}

void BM_SnapshotHit(benchmark::State& state) {
  quiet_setup();
  remote_handshake::HandshakeRecord handshakes;
  hardware::HardwareProfileCache hardware_cache;
  CapabilitySnapshotCache snapshots(handshakes, endpoints(), hardware_cache);
  run_coroutine([&]() -> asio::awaitable<void> {
    co_await snapshots.collect(false);  // fills the cache
    for (auto _ : state) benchmark::DoNotOptimize(co_await snapshots.collect(false));
  });
}
BENCHMARK(BM_SnapshotHit);

CapabilitySnapshot gpu_snapshot() {
  CapabilitySnapshot s;
  s.endpoint_kind = EndpointKind::Local;
  s.endpoint_fingerprint = remote_handshake::endpoint_fingerprint("http://127.0.0.1:11434");
  s.hardware.total_ram_mb = 32768;
  s.hardware.gpu_name = "NVIDIA GeForce RTX 3060";
  s.hardware.gpu_vram_mb = 12288;
  s.models = catalog_capabilities();
  s.generated_at_ms = remote_handshake::now_ms();
  s.expires_at_ms = s.generated_at_ms + 60000;
  return s;
}

void BM_PlanAndDecision(benchmark::State& state) {
  const CapabilitySnapshot snapshot = gpu_snapshot();
  PlanInput in;
  in.model = snapshot.models.back().name;  // the last of the list: the longest name search
  in.requested_context_tokens = 8192;
  for (auto _ : state) {
    AdmissionDecision d = admission_decision(build_execution_plan(snapshot, in, remote_handshake::now_ms), in);
    benchmark::DoNotOptimize(d);
  }
  state.counters["models"] = static_cast<double>(snapshot.models.size());
}
BENCHMARK(BM_PlanAndDecision);

void BM_PlanJson(benchmark::State& state) {
  const CapabilitySnapshot snapshot = gpu_snapshot();
  PlanInput in;
  in.model = snapshot.models.front().name;
  const AdmissionDecision d = admission_decision(build_execution_plan(snapshot, in, remote_handshake::now_ms), in);
  for (auto _ : state) {
    std::string text = wire_types::to_compact(decision_to_value(d)).value();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PlanJson);

void BM_VerifySignature(benchmark::State& state) {
  const std::string secret = "a shared secret of some length";
  std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  // A signature that decodes but does not match: the whole MAC and the comparison still run.
  const std::string signature(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(remote_handshake::verify_signature(secret, payload, signature));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifySignature)->Arg(4096)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
