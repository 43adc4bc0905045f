// The policy's administrative routes end to end on the real server, in the policy's route group: the status object, qualify (its
// replies, refusals in order, the stored file, body refusals and parallel posts), invalidate (guard,
// deletion, the republished record), and the dogfood status, export and reset routes, with unwritable
// folders and racing writers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/json_body.hpp"
#include "policy/dogfood_snapshot.hpp"
#include "policy/policy_4gb.hpp"
#include "policy/policy_dogfood.hpp"
#include "policy/policy_qualification_doc.hpp"
#include "policy/policy_services.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "routes/model_selection.hpp"
#include "support/backend.hpp"
#include "support/http_client.hpp"
#include "support/read_only_dir.hpp"
#include "support/rejections.hpp"
#include "support/scoped_env.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::HttpResponse;

const fs::path kGolden = fs::path(CORVANTI_SOURCE_DIR) / "tests" / "policy" / "golden" / "4gb-policy.json";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The golden file's document with `edit` applied to its compact text (a textual replacement).
std::string document(const std::string& from = {}, const std::string& to = {}) {
  std::string doc = wire_types::to_compact(wire_types::read_policy_qualification(read_file(kGolden)).value()).value();
  if (!from.empty()) {
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
  }
  return doc;
}

std::string artifacts(int n) {
  std::string out = "\"artifacts\":[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "{\"model_ref\":\"m" + std::to_string(i) + "\"}";
  return out + "]";
}

const std::string kDesign =
    R"({"automatic_execution":false,"explicit_harness":"corvanti-model-eval --policy-qualify --persist-qualification",)"
    R"("flag_default":"off","lifecycle_retired":true,"mode_unchanged_by_qualify":true,"policy_mode":"MODE",)"
    R"("steps":["verify models","warm core @4096","synthetic probes","residency check","measure FIM","restore",)"
    R"j("emit stable_qualified|rejected","persist summary (optional)"]})j";

std::string design(const std::string& mode = "off") {
  std::string d = kDesign;
  d.replace(d.find("MODE"), 4, mode);
  return d;
}

std::string saved_reply(const std::string& gate, const std::string& mode = "off") {
  return R"({"design":)" + design(mode) + R"(,"gate":")" + gate +
         R"(","mode_unchanged":true,"ok":true,"persisted":true,"policy_mode":")" + mode + "\"}";
}

std::string mutate_refusal() {
  return R"({"code":"MUTATE_CONFIRM_REQUIRED","error":"Client 'anonymous' cannot mutate without confirmation; send )"
         R"j(header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: trusted for trusted clients)","retryable":true})j";
}

std::string status_body(const std::string& mode, const std::string& reason, const std::string& qualification,
                        const std::string& source, const std::string& dogfood) {
  return R"({"agent_model":"qwen2.5-coder:1.5b","core_model":"qwen2.5-coder:1.5b","core_num_ctx":4096,"dogfood":)" +
         dogfood + R"(,"fim_blocked":false,"last_error":null,"lifecycle_retired":true,"mode":")" + mode +
         R"(","non_application_reason":")" + reason +
         R"(","owns_core_warmup":false,"plan_applicable":false,"policy_applied":false,"policy_version":"2e.1",)"
         R"("qualification_state":")" +
         qualification + R"(","selection_source":")" + source +
         R"(","session_id":null,"state":"disabled","store_path_kind":"app_data_policy_qualifications"})";
}

const std::string kFreshSummary =
    R"({"agent_transitions":0,"dogfood_mode":"off","evictions":0,"failures":0,"fim_ttfc_avg_ms":0.0,"fim_ttfc_count":0,)"
    R"("fim_unavailable":0,"readiness":"insufficient_data","recording":false,"reloads":0,"restores_fail":0,)"
    R"("restores_ok":0,"sessions":0})";

// The policy's objects, made before the backend that serves their route group and gone after it.
using Policy = policy_4gb::PolicyServices;

// What the route group's evaluations read: the engine endpoints and a hardware cache.
struct Sources {
  ollama::client::Endpoints endpoints;
  hardware::HardwareProfileCache hardware;
};

test_support::TestBackend::Options serving(Policy& p, Sources& sources) {
  auto options = test_support::never_rate_limited();
  options.extra_routes = routes::model_selection::router(p, {sources.endpoints, sources.hardware});
  return options;
}

class PolicyAdminRoutes : public ::testing::Test {
 protected:
  PolicyAdminRoutes() : policy_(policy_4gb::PolicyMode::Off, policy_dogfood::DogfoodMode::Off), backend_(serving(policy_, sources_)) {}

  void SetUp() override {
    env_.unset("CORVANTI_MUTATE_CLIENTS");
    env_.set(std::string(policy_4gb::kQualificationDirVariable), qual_dir().string());
    env_.set(std::string(policy_dogfood::kDirVariable), dogfood_dir().string());
    // As the start-up sequence does with the mode off.
    policy_.state.set_current_policy(policy_4gb::mode_off_record());
  }

  fs::path qual_dir() const { return backend_.home() / "qual"; }
  fs::path qual_file() const { return qual_dir() / "4gb-policy.json"; }
  fs::path dogfood_dir() const { return backend_.home() / "dogfood"; }

  std::optional<HttpResponse> get(const std::string& path) {
    Http1Connection c(backend_.port());
    return c.request("GET", path, {backend_.token_header()});
  }
  std::optional<HttpResponse> post(const std::string& path, const std::string& body, HeaderList extra = {},
                                   bool json = true) {
    HeaderList h{backend_.token_header()};
    if (json) h.emplace_back("content-type", "application/json");
    h.insert(h.end(), extra.begin(), extra.end());
    Http1Connection c(backend_.port());
    return c.request("POST", path, h, body);
  }
  std::optional<HttpResponse> qualify(const std::string& body) { return post("/policy-4gb/qualify", body); }
  std::optional<HttpResponse> confirmed(const std::string& path) { return post(path, "", {{"x-corvanti-confirm", "1"}}, false); }

  void expect_reply(const std::optional<HttpResponse>& r, int status, const std::string& body) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
    if (status != 415) {
      EXPECT_EQ(r->header("content-type"), "application/json");
    }
  }

  test_support::ScopedEnv env_;
  Policy policy_;
  Sources sources_;
  test_support::TestBackend backend_;
};

TEST_F(PolicyAdminRoutes, StatusAnswersItsEighteenKeys) {
  auto r = get("/policy-4gb/status");
  expect_reply(r, 200, status_body("off", "mode_off", "missing", "legacy_fallback", kFreshSummary));
  auto value = wire_types::decode_document<wire_types::JsonValue>(r->body);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_object().size(), 18u);
}

TEST(PolicyAdminShadow, StatusBeforeAndAfterTheShadowRecord) {
  test_support::ScopedEnv env;
  Policy policy(policy_4gb::PolicyMode::Shadow, policy_dogfood::DogfoodMode::Off);
  Sources sources;
  test_support::TestBackend backend(serving(policy, sources));
  auto status = [&] { return test_support::http1_request(backend.port(), "GET", "/policy-4gb/status", {backend.token_header()}); };
  // Before the start-up task has published: the default record under the shadow mode.
  auto before = status();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, status_body("shadow", "mode_off", "missing", "legacy_fallback", kFreshSummary));
  policy.state.set_current_policy(policy_4gb::shadow_record("blocked:ollama_not_local"));
  auto after = status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, status_body("shadow", "mode_shadow", "missing", "automatic_recommendation", kFreshSummary));
  // The design names the mode.
  auto q = test_support::http1_request(backend.port(), "POST", "/policy-4gb/qualify",
                                       {backend.token_header(), {"content-type", "application/json"}}, "{}");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, R"({"design":)" + design("shadow") + R"(,"ok":true})");
}

TEST_F(PolicyAdminRoutes, QualifyWithoutASummaryStoresNothing) {
  expect_reply(qualify("{}"), 200, R"({"design":)" + design() + R"(,"ok":true})");
  expect_reply(qualify(R"({"run":false,"other":[1]})"), 200, R"({"design":)" + design() + R"(,"ok":true})");
  expect_reply(qualify(R"({"run":true,"persist":null})"), 200,
               R"({"design":)" + design() +
                   R"(,"detail":"Run the explicit harness; this route never activates the policy or pulls models.",)"
                   R"("error":"server_side_auto_qualify_disabled","ok":false,"qualified":null})");
  EXPECT_FALSE(fs::exists(qual_dir()));
}

TEST_F(PolicyAdminRoutes, QualifyStoresTheGoldenFileAndRefusesInOrder) {
  // Refusals, in the order of the checks; nothing is stored by any of them.
  struct Case {
    std::string persist;
    std::string reply;
  };
  const std::vector<Case> refusals = {
      {document("\"schema_version\":1,\"policy_id\":\"experimental", "\"schema_version\":2,\"policy_id\":\"Experimental"),
       R"({"error":"unsupported_schema","ok":false})"},
      {document("\"policy_id\":\"experimental", "\"policy_id\":\"Experimental"), R"({"error":"policy_id_mismatch","ok":false})"},
      {document("\"policy_id\":\"experimental-4gb-fixed-ctx-exclusive-agent\"",
                "\"policy_id\":\" experimental-4gb-fixed-ctx-exclusive-agent\""),
       R"({"error":"policy_id_mismatch","ok":false})"},
      {document("\"gate\":\"stable_qualified\"", "\"gate\":\"stable_qualified \""),
       R"({"error":"inconclusive_not_persisted","gate":"stable_qualified ","ok":false})"},
      {document("\"gate\":\"stable_qualified\"", "\"gate\":\"inconclusive\""),
       R"({"error":"inconclusive_not_persisted","gate":"inconclusive","ok":false})"},
      {document("\"artifacts\":[", artifacts(9) + ",\"ignored\":["), R"({"error":"artifacts_too_many","ok":false})"},
  };
  for (const Case& c : refusals) expect_reply(qualify(R"({"persist":)" + c.persist + "}"), 400, c.reply);
  EXPECT_FALSE(fs::exists(qual_file()));

  // A valid summary is stored byte for byte as the golden file (the posted checksum is ignored), also
  // when `run` asks for a server-side run.
  expect_reply(qualify(R"({"run":true,"persist":)" + document("\"checksum\":\"", "\"checksum\":\"ff") + "}"), 200,
               saved_reply("stable_qualified"));
  EXPECT_EQ(read_file(qual_file()), read_file(kGolden));
  expect_reply(qualify(R"({"persist":)" + document() + "}"), 200, saved_reply("stable_qualified"));
  EXPECT_EQ(read_file(qual_file()), read_file(kGolden));

  // The gate keeps its letter case, stored and echoed; a rejected run is stored like a stable one; eight
  // artifacts are allowed.
  expect_reply(qualify(R"({"persist":)" + document("\"gate\":\"stable_qualified\"", "\"gate\":\"Stable_Qualified\"") + "}"),
               200, saved_reply("Stable_Qualified"));
  EXPECT_NE(read_file(qual_file()).find("\"gate\": \"Stable_Qualified\""), std::string::npos);
  expect_reply(qualify(R"({"persist":)" + document("\"gate\":\"stable_qualified\"", "\"gate\":\"REJECTED\"") + "}"), 200,
               saved_reply("REJECTED"));
  expect_reply(qualify(R"({"persist":)" + document("\"artifacts\":[", artifacts(8) + ",\"ignored\":[") + "}"), 200,
               saved_reply("stable_qualified"));
  // The mode and the record are untouched.
  expect_reply(get("/policy-4gb/status"), 200, status_body("off", "mode_off", "missing", "legacy_fallback", kFreshSummary));
}

TEST_F(PolicyAdminRoutes, QualifyBodiesRefusedBeforeTheHandler) {
  const std::string syntax(test_support::kJsonSyntax);
  const std::string data(test_support::kJsonData);
  auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The body is level 1 and the summary level 2: an unknown member of the summary may nest 125 more.
  const std::string deep_ok = document("\"artifacts\":", "\"x\":" + nest(125) + ",\"artifacts\":");
  expect_reply(qualify(R"({"persist":)" + deep_ok + "}"), 200, saved_reply("stable_qualified"));
  fs::remove(qual_file());
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{}", 415, std::string(test_support::kExpectJson)},
      {"text/plain", "{}", 415, std::string(test_support::kExpectJson)},
      {"application/json", "{", 400, syntax + "EOF while parsing an object"},
      {"application/json", R"({"persist":)" + document("\"artifacts\":", "\"x\":" + nest(126) + ",\"artifacts\":") + "}", 400,
       syntax + "persist.x: recursion limit exceeded"},
      {"application/json", R"({"persist":)" + document("\"artifacts\":", "\"x\":" + nest(10000) + ",\"artifacts\":") + "}",
       400, syntax + "persist.x: recursion limit exceeded"},
      {"application/json", R"({"persist":)" + document("\"memory_kind\":\"dedicated\"", "\"memory_kind\":1") + "}", 400,
       syntax + "persist.hardware.memory_kind: expected value"},
      {"application/json", R"({"persist":)" + document("\"memory_kind\":\"dedicated\"", "\"memory_kind\":\"Shared\"") + "}",
       422, data + "persist.hardware.memory_kind.Shared: unknown variant `Shared`"},
      {"application/json", R"({"persist":)" + document("\"num_ctx\":4096", "\"num_ctx\":4096.0") + "}", 422,
       data + "persist.runtime.num_ctx: invalid type: floating point `4096.0`, expected u32"},
      {"application/json", R"({"persist":)" + document() + R"(,"persist":null})", 422, data + "duplicate field `persist`"},
      {"application/json", R"({"persist":)" + document("\"gate\":", "\"gate\":\"a\",\"gate\":") + "}", 422,
       data + "persist.result: duplicate field `gate`"},
      {"application/json", R"({"persist":)" + document("\"restore_p95_ms\":null", "\"restore_p95_ms\":1e400") + "}", 400,
       syntax + "persist.result.restore_p95_ms: number out of range"},
      {"application/json", R"({"persist":)" + document("\"os\":\"linux\"", "\"os\":\"\\udead\"") + "}", 400,
       syntax + "persist.hardware.os: lone leading surrogate in hex escape"},
  };
  for (const Case& c : cases) {
    HeaderList h{backend_.token_header()};
    if (c.content_type) h.emplace_back("content-type", *c.content_type);
    Http1Connection conn(backend_.port());
    auto r = conn.request("POST", "/policy-4gb/qualify", h, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 120);
    EXPECT_EQ(r->body.substr(0, c.text_start.size()), c.text_start) << r->body.substr(0, 300);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  }
  test_support::expect_oversized_body_refused(backend_.port(), backend_.token_header(), "/policy-4gb/qualify");
  EXPECT_FALSE(fs::exists(qual_file()));
}

TEST_F(PolicyAdminRoutes, ASummaryOverTheFileLimitIsNotStored) {
  // A body of almost 16 MiB reads, and its summary is far over the 65536 bytes of the file.
  const std::string doc = document();
  const std::string filler(16 * 1024 * 1024 - doc.size() - 64, 'r');
  const std::string body = R"({"persist":)" + document("\"source_run_id\":\"", "\"source_run_id\":\"" + filler) + "}";
  ASSERT_LE(body.size(), std::size_t{16} << 20);
  expect_reply(qualify(body), 500, R"({"detail":"payload_too_large","error":"persist_failed","ok":false})");
  EXPECT_FALSE(fs::exists(qual_file()));
  EXPECT_TRUE(fs::is_empty(qual_dir()));
}

TEST_F(PolicyAdminRoutes, InvalidateIsGuardedDeletesAndRepublishes) {
  expect_reply(qualify(R"({"persist":)" + document() + "}"), 200, saved_reply("stable_qualified"));
  expect_reply(post("/policy-4gb/invalidate", "", {}, false), 403, mutate_refusal());
  EXPECT_TRUE(fs::exists(qual_file()));

  const std::string done = R"({"invalidated":true,"manual_config_unchanged":true,"mode_unchanged":true,"ok":true})";
  expect_reply(confirmed("/policy-4gb/invalidate"), 200, done);
  EXPECT_FALSE(fs::exists(qual_file()));
  expect_reply(get("/policy-4gb/status"), 200,
               status_body("off", "qualification_missing", "missing", "legacy_fallback", kFreshSummary));
  const auto record = policy_.state.current_policy();
  EXPECT_EQ(record.status, "invalidated");
  EXPECT_EQ(record.mode, policy_4gb::PolicyMode::Off);
  // Nothing stored: the same success, the record published again.
  policy_.state.set_current_policy(policy_4gb::mode_off_record());
  expect_reply(confirmed("/policy-4gb/invalidate"), 200, done);
  EXPECT_EQ(policy_.state.current_policy().status, "invalidated");
}

TEST_F(PolicyAdminRoutes, UnwritableQualificationFolder) {
  expect_reply(qualify(R"({"persist":)" + document() + "}"), 200, saved_reply("stable_qualified"));
  const std::string kept = read_file(qual_file());
  {
    test_support::ReadOnlyDir frozen(qual_dir());
    if (!frozen.active()) GTEST_SKIP() << frozen.why_not();
    auto r = qualify(R"({"persist":)" + document("\"gate\":\"stable_qualified\"", "\"gate\":\"rejected\"") + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.rfind(R"({"detail":"create_tmp:)", 0), 0u) << r->body;
    EXPECT_NE(r->body.find(R"(","error":"persist_failed","ok":false})"), std::string::npos) << r->body;
    auto removed = confirmed("/policy-4gb/invalidate");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200);
    EXPECT_EQ(removed->body.rfind(R"({"error":"remove:)", 0), 0u) << removed->body;
    EXPECT_EQ(policy_.state.current_policy().status, "mode_off");
  }
  EXPECT_EQ(read_file(qual_file()), kept);
  // A folder that is a file.
  env_.set(std::string(policy_4gb::kQualificationDirVariable), qual_file().string());
  expect_reply(qualify(R"({"persist":)" + document() + "}"), 500,
               R"({"detail":"mkdir:Not a directory","error":"persist_failed","ok":false})");
}

TEST_F(PolicyAdminRoutes, ParallelQualifyPostsLeaveOneWholeFile) {
  constexpr int kPosts = 20;
  std::vector<std::string> docs;
  for (int i = 0; i < kPosts; ++i) docs.push_back(document("\"source_run_id\":\"", "\"source_run_id\":\"" + std::to_string(i) + "-"));
  test_support::Http2Connection h2(backend_.port());
  std::vector<std::int32_t> streams;
  for (const auto& d : docs) {
    streams.push_back(h2.submit("POST", "/policy-4gb/qualify", {backend_.token_header(), {"content-type", "application/json"}},
                                R"({"persist":)" + d + "}"));
  }
  for (auto s : streams) {
    auto r = h2.wait_response(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  const std::string stored = read_file(qual_file());
  auto read = wire_types::read_policy_qualification(stored);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->checksum, policy_4gb::qualification_checksum(*read).value());
  int equal = 0;
  for (const auto& d : docs) {
    auto posted = wire_types::read_policy_qualification(d).value();
    posted.checksum = read->checksum;
    equal += posted == read.value() ? 1 : 0;
  }
  EXPECT_EQ(equal, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(qual_dir()), fs::directory_iterator()), 1);
}

TEST_F(PolicyAdminRoutes, DogfoodStatusExportAndReset) {
  auto status = get("/policy-4gb/dogfood/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, wire_types::to_compact(policy_.dogfood.current_status()).value());

  // Any body, or none, and no confirmation needed.
  const std::string exported =
      R"({"export_dir_kind":"app_data_dogfood_exports","json_basename":"dogfood-report.json",)"
      R"("md_basename":"dogfood-report.md","ok":true,"readiness":"insufficient_data"})";
  expect_reply(post("/policy-4gb/dogfood/export", "", {}, false), 200, exported);
  expect_reply(post("/policy-4gb/dogfood/export", "not json at all", {{"content-type", "text/plain"}}, false), 200, exported);
  const fs::path exports = dogfood_dir() / "exports";
  EXPECT_TRUE(fs::exists(exports / "dogfood-report.json"));
  EXPECT_TRUE(fs::exists(exports / "dogfood-report.md"));
  EXPECT_TRUE(wire_types::decode_document<wire_types::JsonValue>(read_file(exports / "dogfood-report.json")));
  std::size_t stamped = 0;
  for (const auto& e : fs::directory_iterator(exports)) stamped += e.path().filename().string().size() > 20 ? 1 : 0;
  EXPECT_GE(stamped, 2u);

  // Reset: refused without confirmation (nothing written), then a zeroed tally in the file, in off mode too.
  expect_reply(post("/policy-4gb/dogfood/reset", "", {}, false), 403, mutate_refusal());
  EXPECT_FALSE(fs::exists(dogfood_dir() / std::string(policy_dogfood::kSnapshotFileName)));
  expect_reply(confirmed("/policy-4gb/dogfood/reset"), 200,
               R"({"mode_unchanged":true,"ok":true,"qualification_unchanged":true,"reset":true})");
  auto stored = policy_dogfood::parse_snapshot(read_file(dogfood_dir() / std::string(policy_dogfood::kSnapshotFileName)));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->startups, 0u);
  EXPECT_EQ(stored->policy_version, "2e.1");
  EXPECT_FALSE(stored->inactive_reason.has_value());
}

TEST_F(PolicyAdminRoutes, UnwritableDogfoodFolder) {
  fs::create_directories(dogfood_dir());
  test_support::ReadOnlyDir frozen(dogfood_dir());
  if (!frozen.active()) GTEST_SKIP() << frozen.why_not();
  auto reset = confirmed("/policy-4gb/dogfood/reset");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  EXPECT_EQ(reset->body.rfind(R"({"error":"create_tmp:)", 0), 0u) << reset->body;
  EXPECT_NE(reset->body.find(R"(","ok":false})"), std::string::npos);
  auto exported = post("/policy-4gb/dogfood/export", "", {}, false);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 500);
  EXPECT_EQ(exported->body.rfind(R"({"error":"mkdir:)", 0), 0u) << exported->body;
}

TEST(PolicyAdminRecording, InterleavedResetsAndExportsKeepTheSnapshotFileWhole) {
  test_support::ScopedEnv env;
  env.unset("CORVANTI_MUTATE_CLIENTS");
  Policy policy(policy_4gb::PolicyMode::Off, policy_dogfood::DogfoodMode::Record);
  Sources sources;
  test_support::TestBackend backend(serving(policy, sources));
  env.set(std::string(policy_dogfood::kDirVariable), (backend.home() / "dogfood").string());
  policy.dogfood.init_from_env();
  const fs::path file = backend.home() / "dogfood" / std::string(policy_dogfood::kSnapshotFileName);

  // A reader that checks every version of the file it sees while the writers run.
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, broken{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      const std::string text = read_file(file);
      if (text.empty()) continue;  // the file was replaced between the check and the read
      ++seen;
      if (!policy_dogfood::parse_snapshot(text)) ++broken;
    }
  });
  test_support::Http2Connection h2(backend.port());
  std::vector<std::int32_t> streams;
  for (int i = 0; i < 50; ++i) {
    const bool reset = i % 2 == 0;
    HeaderList h{backend.token_header()};
    if (reset) h.emplace_back("x-corvanti-confirm", "1");
    streams.push_back(h2.submit("POST", reset ? "/policy-4gb/dogfood/reset" : "/policy-4gb/dogfood/export", h));
  }
  for (auto s : streams) {
    auto r = h2.wait_response(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("\"ok\":true"), std::string::npos) << r->body;
  }
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0) << seen.load() << " versions read";
  auto final_tally = policy_dogfood::parse_snapshot(read_file(file));
  ASSERT_TRUE(final_tally) << final_tally.error();
  EXPECT_EQ(final_tally->startups, 0u);
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(backend.home() / "dogfood")) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 1u);  // no temporary file left behind
}

}  // namespace
