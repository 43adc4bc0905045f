// The policy's administrative routes: GET /policy-4gb/dogfood/status, POST /policy-4gb/dogfood/export
// (four report files) and POST /policy-4gb/qualify with a summary to store, each end to end on one
// kept-alive connection to the in-process backend, and the same work without HTTP.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "backend_support.hpp"
#include "policy/dogfood_report.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "policy/policy_services.hpp"
#include "routes/model_selection.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace fs = std::filesystem;

std::string golden_document() {
  std::ifstream in(fs::path(CORVANTI_SOURCE_DIR) / "tests" / "policy" / "golden" / "4gb-policy.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The policy's objects and a backend serving their route group, with both state folders in its home.
struct PolicyServer {
  policy_4gb::PolicyServices policy{policy_4gb::PolicyMode::Shadow, policy_dogfood::DogfoodMode::Record};
  policy_dogfood::DogfoodRecorder& dogfood = policy.dogfood;
  policy_4gb::QualificationStore& store = policy.qualification;
  test_support::ScopedEnv env;
  ollama::client::Endpoints endpoints;
  hardware::HardwareProfileCache hardware_cache;
  test_support::TestBackend backend;

  static test_support::TestBackend::Options options(PolicyServer& self) {
    auto o = bench_support::unlimited();
    o.extra_routes = routes::model_selection::router(self.policy, {self.endpoints, self.hardware_cache});
    return o;
  }
  PolicyServer() : backend(options(*this)) {
    logging::install();
    env.set(std::string(policy_4gb::kQualificationDirVariable), (backend.home() / "qual").string());
    env.set(std::string(policy_dogfood::kDirVariable), (backend.home() / "dogfood").string());
    dogfood.init_from_env();
  }
};

PolicyServer& server() {
  static PolicyServer* s = new PolicyServer;
  return *s;
}

void expect_ok(const std::optional<test_support::HttpResponse>& r) {
  if (!r || r->status != 200) throw std::runtime_error("unexpected reply: " + (r ? r->body : std::string("none")));
}

void BM_DogfoodStatusRoute(benchmark::State& st) {
  auto& s = server();
  test_support::Http1Connection c(s.backend.port());
  for (auto _ : st) {
    auto r = c.request("GET", "/policy-4gb/dogfood/status", {s.backend.token_header()});
    expect_ok(r);
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_DogfoodStatusRoute)->Unit(benchmark::kMicrosecond);

void BM_DogfoodExportRoute(benchmark::State& st) {
  auto& s = server();
  test_support::Http1Connection c(s.backend.port());
  for (auto _ : st) {
    auto r = c.request("POST", "/policy-4gb/dogfood/export", {s.backend.token_header()});
    expect_ok(r);
  }
}
BENCHMARK(BM_DogfoodExportRoute)->Unit(benchmark::kMicrosecond);

void BM_QualifyRoute(benchmark::State& st) {
  auto& s = server();
  const std::string body = "{\"persist\":" + golden_document() + "}";
  test_support::Http1Connection c(s.backend.port());
  for (auto _ : st) {
    auto r = c.request("POST", "/policy-4gb/qualify", {s.backend.token_header(), {"content-type", "application/json"}}, body);
    expect_ok(r);
  }
}
BENCHMARK(BM_QualifyRoute)->Unit(benchmark::kMicrosecond);

// Without HTTP: the status object, the export's files, and the save of a qualification.
void BM_DogfoodCurrentStatus(benchmark::State& st) {
  auto& s = server();
  for (auto _ : st) benchmark::DoNotOptimize(wire_types::to_compact(s.dogfood.current_status()));
}
BENCHMARK(BM_DogfoodCurrentStatus)->Unit(benchmark::kMicrosecond);

void BM_ExportReport(benchmark::State& st) {
  auto& s = server();
  for (auto _ : st) {
    auto r = s.policy.reports.export_report(s.dogfood);
    if (!r) throw std::runtime_error(r.error());
  }
}
BENCHMARK(BM_ExportReport)->Unit(benchmark::kMicrosecond);

void BM_SaveQualification(benchmark::State& st) {
  auto& s = server();
  const auto doc = wire_types::read_policy_qualification(golden_document()).value();
  for (auto _ : st) {
    auto r = s.store.save_qualification(doc);
    if (!r) throw std::runtime_error(r.error());
  }
}
BENCHMARK(BM_SaveQualification)->Unit(benchmark::kMicrosecond);

}  // namespace
